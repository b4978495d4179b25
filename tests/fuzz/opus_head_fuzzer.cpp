// ParseOpusHead on arbitrary packets. An accepted header must describe itself
// consistently and survive a round trip through BuildOpusHeadPacket byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/ogg_opus_reader.h"
#include "pipeline/opus_header.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 65535 bytes are skipped, which also keeps the cast of `size` to 32 bits below
  // exact.
  if (size > 0xFFFF) return 0;
  OpusHeader header;
  const int32_t parsed = ParseOpusHead(header, data, static_cast<uint32_t>(size));
  Require(parsed >= -1, "result below -1");
  // Neither 0 nor -1 is an accepted header, so its fields are not looked at; a positive result is
  // the header's length in bytes.
  if (parsed <= 0) return 0;

  Require(static_cast<size_t>(parsed) <= size, "header longer than the packet");
  Require(header.channelCount >= 1 && header.channelCount <= 255, "channel count out of range");
  // An input rate of 0 is "not given" (RFC 7845) and accepted: such a file decodes at 48 kHz.
  Require(header.version >= 0 && header.version < 16, "accepted a version of 16 or more");
  // Family 0 has no mapping table: one stream, coupled only for stereo. Mono gives 0 coupled
  // streams, stereo gives 1.
  if (header.mappingFamily == 0) {
    Require(parsed == 19 && header.channelCount <= 2, "family 0 misdescribed");
    Require(header.streamCount == 1 && header.coupledCount == header.channelCount - 1,
            "family 0 stream counts");
  } else {
    // The 19 fixed bytes, two stream counts and one mapping byte for each channel: 6 channels make
    // 27 bytes.
    Require(parsed == 21 + header.channelCount, "length is not 21 + channels");
    Require(header.coupledCount <= header.streamCount, "more coupled than streams");
    // Decoded channels are numbered from 0, so a sum of at most 255 leaves entry 255 free to mean
    // a silent channel.
    Require(header.streamCount + header.coupledCount <= 255, "too many streams");
    for (int i = 0; i < header.channelCount; ++i) {
      const int entry = header.channelMapping[i];
      Require(entry == 255 || entry < header.streamCount + header.coupledCount,
              "mapping entry out of range");
    }
  }
  // Versions 2 to 15 may carry bytes behind the known fields, so there `parsed` may be less than
  // `size`.
  if (header.version <= 1) Require(static_cast<size_t>(parsed) == size, "trailing bytes");

  unsigned char rebuilt[kOpusHeaderBufferBytes];
  // Without a buffer the builder only reports the length, even for a header that `rebuilt` could
  // not hold.
  const int32_t length = BuildOpusHeadPacket(header, nullptr);
  Require(length == parsed, "builder length differs from parsed length");
  const int32_t written = BuildOpusHeadPacket(header, rebuilt);
  // With a mapping table, 235 channels still fit (21 + 235 = 256); 236 need 257 bytes and must be
  // refused.
  if (parsed > static_cast<int32_t>(kOpusHeaderBufferBytes)) {
    Require(written == -1, "builder wrote more than 256 bytes");
    return 0;
  }
  Require(written == parsed, "builder wrote a different length");
  // Compares only the parsed bytes, since a later version's trailing bytes are not rebuilt.
  Require(std::memcmp(rebuilt, data, static_cast<size_t>(parsed)) == 0,
          "rebuilt header differs from the parsed bytes");
  OpusHeader again;
  Require(ParseOpusHead(again, rebuilt, static_cast<uint32_t>(written)) == parsed,
          "rebuilt header not accepted");
  return 0;
}
