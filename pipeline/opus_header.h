// The two Ogg Opus header packets (RFC 7845 5.1 and 5.2): the identification header's
// record and the byte layouts of both packets. The encode pipeline builds the packets;
// the reader (decode/ogg_opus_reader.h) parses identification headers into the same
// record.
//
// "OpusHead":
//   0        8   9   10      12              16      18  19  20  21
//   +--------+---+---+-------+---------------+-------+---+---+---+-----------------+
//   |OpusHead|ver|chn|preskip| input rate    | gain  |fam|str|cpl| mapping[chn]    |
//   +--------+---+---+-------+---------------+-------+---+---+---+-----------------+
//   little-endian; bytes 19.. only when the mapping family is not 0
//
// "OpusTags":
//   0        8       12          12+v     16+v
//   +--------+-------+-----------+--------+--------------------------------------+
//   |OpusTags|  v    | vendor[v] |   n    | n x (32-bit length, "NAME=value")    |
//   +--------+-------+-----------+--------+--------------------------------------+
//   lengths little-endian 32-bit, texts UTF-8 without terminator
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

// Each field is written as its low bits (see the layout above).
struct OpusHeader {
  int32_t version = 0;           // 1 for the streams we write
  int32_t channelCount = 0;      // output channels, 1..255
  int32_t preSkip = 0;           // 48 kHz samples to drop at the start (the encoder's delay)
  uint32_t inputSampleRate = 0;  // Hz: the source's rate before coding, which decoding restores;
                                 // 0: not given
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
[[nodiscard]] int32_t BuildOpusHeadPacket(const OpusHeader& header, unsigned char* buffer);

// Builds the comment header: the vendor text, then the entries of `tags` in their order as
// "NAME=value" with the name upper-case (`tags` may be null or empty: none, the 16 +
// vendor-byte packet of an untagged file). This is the only writer of comment headers.
// Gives the packet length in bytes (16 + vendor bytes + 4 + bytes of each "NAME=value"),
// COMMENTS_BAD_ENTRY for an entry that breaks the rules of tags/tag_list.h,
// COMMENTS_TOO_LARGE above kMaxCommentHeaderBytes, or -1 when it does not fit `capacity`
// bytes (nothing is relied on in the buffer then). With buffer == nullptr only the length
// (or the refusal) is returned.
[[nodiscard]] int32_t BuildOpusTagsPacket(std::string_view vendor, const TagList* tags,
                                          unsigned char* buffer, uint32_t capacity);
// The same into `packet` (replacing its contents; empty on a refusal); COMMENTS_TOO_LARGE
// also when the packet cannot be allocated.
int32_t BuildOpusTagsPacket(std::string_view vendor, const TagList& tags,
                            std::vector<unsigned char>& packet);

}  // namespace tonmerle
