// Test-side Ogg Opus construction with libogg and libopus: hand-made identification and
// comment headers, real Opus packets of a sine, and logical streams split into pages
// that the tests multiplex, chain, cut or damage byte by byte.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <vector>

namespace tonmerle::test {

using Bytes = std::vector<unsigned char>;

// One logical stream; every finished page is appended to `pages` as its raw bytes.
class OggBuilder {
 public:
  explicit OggBuilder(int serial);
  ~OggBuilder();
  OggBuilder(const OggBuilder&) = delete;
  OggBuilder& operator=(const OggBuilder&) = delete;

  // Adds a packet with the given granule position; `flush` ends the page after it.
  void Add(const Bytes& packet, int64_t granule, bool eos = false, bool flush = false);
  void Flush();

  std::vector<Bytes> pages;

 private:
  ogg_stream_state stream_{};
  int64_t packetNumber_ = 0;
};

// An "OpusHead" packet laid out by hand (family 0 when `mapping` is empty).
Bytes OpusHeadPacket(int channels, uint32_t rate, int preSkip = 0, int family = 0, int streams = 0,
                     int coupled = 0, const Bytes& mapping = {}, int version = 1);
// An "OpusTags" packet with a vendor string and no comments.
Bytes OpusTagsPacket();

// `count` Opus packets of `frameSize` frames (at 48 kHz) of a sine, mono or stereo.
std::vector<Bytes> SinePackets(int channels, int count, int frameSize = 960);

struct StreamSpec {
  int serial = 1234;
  int channels = 2;
  int packets = 50;
  int packetsPerPage = 10;
  int preSkip = 0;
  int frameSize = 960;  // 48 kHz frames per packet
  uint32_t rate = 48000;
  bool tags = true;
  bool eos = true;
  // Granule of the last page lowered by this many samples (end trimming).
  int endTrim = 0;
  int outputGain = 0;  // Q7.8 dB
  Bytes tagsPacket;    // the comment header; empty: OpusTagsPacket()
};
// A complete Ogg Opus logical stream as pages: OpusHead page, OpusTags page, audio pages.
std::vector<Bytes> OpusStreamPages(const StreamSpec& spec);

// The pages of an Ogg file as they lie in it, each whole; what follows the last whole page
// (a page cut short) is left out.
std::vector<Bytes> SplitPages(const Bytes& file);
// Gives a page a new granule position, and the checksum to match.
void SetGranule(Bytes& page, int64_t granule);
// A page's granule position.
int64_t GranuleOf(const Bytes& page);
// Sets the input sample rate of the OpusHead on a first page of one packet, checksum
// included.
void SetHeaderRate(Bytes& page, uint32_t rate);

// All pages one after another.
Bytes Join(const std::vector<Bytes>& pages);
Bytes Join(std::initializer_list<Bytes> parts);

}  // namespace tonmerle::test
