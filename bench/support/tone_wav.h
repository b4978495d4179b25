// Source files for the benchmarks: WAV files of a tone that differs from file to file,
// with a little noise, so that no two files encode alike.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tonmerle::bench {

// Writes `frames` frames of 16-bit stereo at `rate` Hz to `path`, the tone chosen by
// `index`. False when the file cannot be written.
bool WriteToneWav(const std::filesystem::path& path, uint32_t index, uint32_t frames,
                  uint32_t rate);

}  // namespace tonmerle::bench
