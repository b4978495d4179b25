// Independent readers for the loudness tests: ffmpeg's EBU R128 meter (its ebur128 filter)
// over one WAV file or several played one after the other, and the comments opusinfo
// lists for an Ogg Opus file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tonmerle::test {

// The integrated loudness (LUFS) ffmpeg measures over the files in turn; NaN when ffmpeg
// fails or prints no value.
double FfmpegLoudness(const std::vector<std::filesystem::path>& files);

// The user comments opusinfo lists (the first value of each name); empty when it fails.
std::map<std::string, std::string> OpusinfoComments(const std::filesystem::path& opus);

// Runs ffmpeg with the arguments (after "-v error -y"); true when it succeeds.
bool RunFfmpeg(const std::vector<std::string>& arguments);

}  // namespace tonmerle::test
