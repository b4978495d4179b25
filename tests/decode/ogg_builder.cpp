#include "tests/decode/ogg_builder.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tonmerle::test {

OggBuilder::OggBuilder(int serial) { ogg_stream_init(&stream_, serial); }

OggBuilder::~OggBuilder() { ogg_stream_clear(&stream_); }

namespace {

Bytes PageBytes(const ogg_page& page) {
  Bytes out(page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
  return out;
}

void Put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void Put32(Bytes& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

void OggBuilder::Add(const Bytes& packet, int64_t granule, bool eos, bool flush) {
  ogg_packet op{};
  op.packet = const_cast<unsigned char*>(packet.data());
  op.bytes = static_cast<long>(packet.size());
  op.b_o_s = packetNumber_ == 0;
  op.e_o_s = eos;
  op.granulepos = granule;
  op.packetno = packetNumber_++;
  ogg_stream_packetin(&stream_, &op);
  ogg_page page;
  if (flush || eos) {
    Flush();
  } else {
    while (ogg_stream_pageout(&stream_, &page) != 0) pages.push_back(PageBytes(page));
  }
}

void OggBuilder::Flush() {
  ogg_page page;
  while (ogg_stream_flush(&stream_, &page) != 0) pages.push_back(PageBytes(page));
}

Bytes OpusHeadPacket(int channels, uint32_t rate, int preSkip, int family, int streams, int coupled,
                     const Bytes& mapping, int version) {
  Bytes out = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  out.push_back(static_cast<unsigned char>(version));
  out.push_back(static_cast<unsigned char>(channels));
  Put16(out, static_cast<uint32_t>(preSkip));
  Put32(out, rate);
  Put16(out, 0);
  out.push_back(static_cast<unsigned char>(family));
  if (family != 0) {
    out.push_back(static_cast<unsigned char>(streams));
    out.push_back(static_cast<unsigned char>(coupled));
    out.insert(out.end(), mapping.begin(), mapping.end());
  }
  return out;
}

Bytes OpusTagsPacket() {
  Bytes out = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  const char vendor[] = "decode test";
  Put32(out, sizeof vendor - 1);
  out.insert(out.end(), vendor, vendor + sizeof vendor - 1);
  Put32(out, 0);
  return out;
}

std::vector<Bytes> SinePackets(int channels, int count, int frameSize) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) std::abort();
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(1));
  std::vector<float> pcm(static_cast<size_t>(frameSize) * channels);
  std::vector<Bytes> packets;
  unsigned char buffer[4000];
  int64_t t = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < frameSize; ++i, ++t) {
      for (int c = 0; c < channels; ++c) {
        pcm[static_cast<size_t>(i) * channels + c] =
            0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (c + 1) * t / 48000.0));
      }
    }
    const int bytes = opus_encode_float(encoder, pcm.data(), frameSize, buffer, sizeof buffer);
    if (bytes < 0) std::abort();
    packets.emplace_back(buffer, buffer + bytes);
  }
  opus_encoder_destroy(encoder);
  return packets;
}

std::vector<Bytes> OpusStreamPages(const StreamSpec& spec) {
  OggBuilder builder(spec.serial);
  builder.Add(OpusHeadPacket(spec.channels, spec.rate, spec.preSkip), 0, false, true);
  if (spec.tags) builder.Add(OpusTagsPacket(), 0, false, true);
  const std::vector<Bytes> packets = SinePackets(spec.channels, spec.packets, spec.frameSize);
  int64_t granule = 0;
  for (int p = 0; p < spec.packets; ++p) {
    granule += spec.frameSize;
    const bool last = p + 1 == spec.packets;
    const bool pageEnd = (p + 1) % spec.packetsPerPage == 0;
    builder.Add(packets[static_cast<size_t>(p)], last ? granule - spec.endTrim : granule,
                last && spec.eos, pageEnd || last);
  }
  return builder.pages;
}

Bytes Join(const std::vector<Bytes>& pages) {
  Bytes out;
  for (const Bytes& page : pages) out.insert(out.end(), page.begin(), page.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tonmerle::test
