// What opusinfo, an independent reader of Ogg Opus files, says about the first Opus stream
// of a file we wrote: its packet durations, its header's original rate and output gain, and
// its bit rate, and whether the bit rate is constant; and the user comments it lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tonmerle::test {

struct OpusInfo {
  bool ok = false;  // opusinfo ran, took the file and printed every field below
  double longestPacketMs = 0, shortestPacketMs = 0;
  uint32_t originalRate = 0;        // Hz, from the identification header
  double kbitsWithoutOverhead = 0;  // the average bit rate of the packets alone
  bool hardCbr = false;             // every packet of the stream has the same size
};

OpusInfo ReadOpusInfo(const std::filesystem::path& opus);

// The user comments opusinfo lists for the file, in its order, every one (NAME, value);
// `ok` is false when opusinfo fails on the file.
struct OpusComments {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> list;
};
OpusComments ReadOpusComments(const std::filesystem::path& opus);

}  // namespace tonmerle::test
