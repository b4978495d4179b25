// The Ogg Opus identification header ("OpusHead", RFC 7845 5.1): the parsed record and
// its byte layout. The encode pipeline builds the packet from the record; the reader
// (decode/ogg_opus_reader.h) parses packets into the same record.
//
//   0        8   9   10      12              16      18  19  20  21
//   +--------+---+---+-------+---------------+-------+---+---+---+-----------------+
//   |OpusHead|ver|chn|preskip| input rate    | gain  |fam|str|cpl| mapping[chn]    |
//   +--------+---+---+-------+---------------+-------+---+---+---+-----------------+
//   little-endian; bytes 19.. only when the mapping family is not 0
#pragma once

#include <cstdint>

namespace tonmerle {

// Each field is written as its low bits (see the layout above).
struct OpusHeader {
  int32_t version = 0;           // 1 for the streams we write
  int32_t channelCount = 0;      // output channels, 1..255
  int32_t preSkip = 0;           // 48 kHz samples to drop at the start (the encoder's delay)
  uint32_t inputSampleRate = 0;  // Hz: the rate the audio was coded at; decoding runs at it
  int32_t outputGain = 0;        // Q7.8 dB
  int32_t mappingFamily = 0;     // 0: 1-2 channels, 1: 3-8 (Vorbis order), 255: any count
  int32_t streamCount = 0;       // Opus streams in each packet
  int32_t coupledCount = 0;      // of which stereo-coupled
  unsigned char channelMapping[255] = {};  // output channel -> decoded stream channel
};

constexpr uint32_t kOpusHeaderBufferBytes = 256;

// Packet length in bytes (19, or 21 + channel count), or -1. With buffer == nullptr only
// the length is returned; with a buffer (256 bytes) a packet longer than 256 bytes is
// refused with -1 and nothing is written.
int32_t BuildOpusHeadPacket(const OpusHeader& header, unsigned char* buffer);

}  // namespace tonmerle
