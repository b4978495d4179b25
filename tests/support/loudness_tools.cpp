/*
 * Runs ffmpeg and opusinfo as child processes and turns what they print or return into values a
 * test can compare. A failed measurement becomes NaN, which compares equal to nothing, so it
 * cannot pass for a loudness.
 */
#include "tests/support/loudness_tools.h"

#include <cmath>
#include <limits>

#include "tests/support/opus_info.h"
#include "tests/support/test_support.h"

namespace tonmerle::test {

double FfmpegLoudness(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> command = {FFMPEG_PATH, "-nostats", "-hide_banner"};
  for (const auto& file : files) command.insert(command.end(), {"-i", file.string()});
  // The filter's metadata carries the integrated loudness with three decimals (its summary
  // only one); the last frame's value is the whole input's.
  std::string filter;
  // Each input's audio is named by its index, so two files give "[0:a][1:a]concat=n=2:v=0:a=1,..."
  // and the meter sees one continuous signal.
  for (size_t i = 0; i < files.size(); ++i) filter += "[" + std::to_string(i) + ":a]";
  filter += "concat=n=" + std::to_string(files.size()) +
            ":v=0:a=1,ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I";
  command.insert(command.end(), {"-filter_complex", filter, "-f", "null", "-"});
  const CommandResult run = RunCommand(command);
  if (run.exitStatus != 0) return std::numeric_limits<double>::quiet_NaN();
  const std::string key = "lavfi.r128.I=";
  const size_t at = run.output.rfind(key);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  // stod stops at the first character that cannot belong to the number, so whatever ffmpeg printed
  // after it does no harm.
  return std::stod(run.output.substr(at + key.size()));
}

std::map<std::string, std::string> OpusinfoComments(const std::filesystem::path& opus) {
  std::map<std::string, std::string> comments;
  // emplace leaves a name that is already there alone, which is how the first value wins.
  for (auto& [name, value] : ReadOpusComments(opus).list) comments.emplace(name, value);
  return comments;
}

bool RunFfmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {FFMPEG_PATH, "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunCommand(command).exitStatus == 0;
}

}  // namespace tonmerle::test
