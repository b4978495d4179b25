// What opusinfo, an independent reader of Ogg Opus files, says about the first Opus stream
// of a file we wrote: its packet durations, its header's original rate and output gain, and
// its bit rate, and whether the bit rate is constant.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tonmerle::test {

struct OpusInfo {
  bool ok = false;  // opusinfo ran, took the file and printed every field below
  double longestPacketMs = 0, shortestPacketMs = 0;
  uint32_t originalRate = 0;        // Hz, from the identification header
  double kbitsWithoutOverhead = 0;  // the average bit rate of the packets alone
  bool hardCbr = false;             // every packet of the stream has the same size
};

OpusInfo ReadOpusInfo(const std::filesystem::path& opus);

}  // namespace tonmerle::test
