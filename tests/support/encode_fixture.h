// Ogg Opus fixtures made by our own encoder, for tests of the parts that read them (the
// job's probe, the manager, the command line). Kept apart from test_support so that the
// tests of the audio and encode layers do not link the encoder through their helpers.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tonmerle::test {

// Writes (creating its folder) a 48 kHz 16-bit stereo sine of `frames` frames and encodes it with
// the default options into `path` (the WAV is removed again). False when any step fails.
bool MakeOpusFile(const std::filesystem::path& path, uint32_t frames);

}  // namespace tonmerle::test
