/*
 * Runs opusinfo on a file and picks values out of its printed text, so it depends on the exact
 * wording and layout of that output. Both readers start from a result whose ok flag is false and
 * return it as it is when the program fails.
 */
#include "tests/support/opus_info.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace tonmerle::test {

OpusInfo ReadOpusInfo(const std::filesystem::path& opus) {
  OpusInfo info;
  const CommandResult run = RunCommand({"opusinfo", opus.string()});
  if (run.exitStatus != 0) return info;
  const std::string& text = run.output;
  // All three labels are located before any parsing, because the scans below start at these
  // positions.
  const size_t packet = text.find("Packet duration:");
  const size_t rate = text.find("Original sample rate:");
  const size_t bitrate = text.find("w/o overhead:");
  if (packet == std::string::npos || rate == std::string::npos || bitrate == std::string::npos) {
    return info;
  }
  double average = 0;
  // Each sscanf must fill all its fields, and the first that falls short leaves ok false. The
  // average is read only to get to the shortest duration behind it.
  info.ok =
      std::sscanf(text.c_str() + packet, "Packet duration: %lfms (max), %lfms (avg), %lfms",
                  &info.longestPacketMs, &average, &info.shortestPacketMs) == 3 &&
      std::sscanf(text.c_str() + rate, "Original sample rate: %u", &info.originalRate) == 1 &&
      std::sscanf(text.c_str() + bitrate, "w/o overhead: %lf", &info.kbitsWithoutOverhead) == 1;
  info.hardCbr = text.find("(hard-CBR)", bitrate) != std::string::npos;
  return info;
}

OpusComments ReadOpusComments(const std::filesystem::path& opus) {
  OpusComments comments;
  const CommandResult run = RunCommand({"opusinfo", opus.string()});
  if (run.exitStatus != 0) return comments;
  comments.ok = true;
  std::istringstream lines(run.output);
  bool inComments = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("User comments section follows") != std::string::npos) {
      inComments = true;
      continue;
    }
    if (!inComments) continue;
    // Comment lines are indented with a tab; the first line without one ends the list, so a later
    // stream's comments are not mixed in.
    if (line.empty() || line[0] != '\t') break;
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      // The split is at the first '=', so a value may hold more of them: "\tTITLE=a=b" gives TITLE
      // and "a=b".
      comments.list.emplace_back(line.substr(1, equals - 1), line.substr(equals + 1));
    }
  }
  return comments;
}

}  // namespace tonmerle::test
