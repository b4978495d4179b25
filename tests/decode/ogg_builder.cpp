/*
 * Builds Ogg Opus streams in memory and edits finished pages. OpusStreamPages sends a hand-laid
 * identification packet, an optional comment packet and encoded sine packets through an
 * OggBuilder, whose libogg stream state gathers them into pages kept as raw bytes. SplitPages goes
 * the other way, from joined bytes back to pages. SetGranule and SetHeaderRate overwrite header
 * fields in place and then recompute the page checksum, because libogg discards a page whose
 * checksum does not match.
 */
#include "tests/decode/ogg_builder.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tonmerle::test {

OggBuilder::OggBuilder(int serial) { ogg_stream_init(&stream_, serial); }

OggBuilder::~OggBuilder() { ogg_stream_clear(&stream_); }

namespace {

// Copies the page out at once: an ogg_page only points into the stream's own buffers, which later
// libogg calls reuse.
Bytes PageBytes(const ogg_page& page) {
  Bytes out(page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
  return out;
}

void Put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

// Low half first, so the value is little-endian: 48000 (0xBB80) becomes 80 BB 00 00.
void Put32(Bytes& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

// Without `flush` or `eos`, a packet may stay inside the stream until libogg has enough for a
// page, so `pages` can lag behind the packets added.
void OggBuilder::Add(const Bytes& packet, int64_t granule, bool eos, bool flush) {
  ogg_packet op{};
  // The cast is needed only for libogg's non-const field; ogg_stream_packetin copies the bytes.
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

// Loops because one packet can need several pages: a page holds at most 255 segments of 255 bytes,
// so 100000 bytes take two.
void OggBuilder::Flush() {
  ogg_page page;
  while (ogg_stream_flush(&stream_, &page) != 0) pages.push_back(PageBytes(page));
}

// Values are narrowed to their fields unchecked, so refused headers can be built too. `family`
// alone decides the layout: 0 gives 19 bytes and ignores the last three layout arguments, others
// give 21 plus the mapping.
Bytes OpusHeadPacket(int channels, uint32_t rate, int preSkip, int family, int streams, int coupled,
                     const Bytes& mapping, int version) {
  Bytes out = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  out.push_back(static_cast<unsigned char>(version));
  out.push_back(static_cast<unsigned char>(channels));
  Put16(out, static_cast<uint32_t>(preSkip));
  Put32(out, rate);
  // Output gain, at bytes 16 and 17; OpusStreamPages overwrites it there.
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
  // The length leaves out the terminating NUL: 11 for this string.
  Put32(out, sizeof vendor - 1);
  out.insert(out.end(), vendor, vendor + sizeof vendor - 1);
  Put32(out, 0);
  return out;
}

// Encoder and phase start afresh on each call, so tests can call this again to get the packets
// they expect. A frame size the encoder rejects aborts.
std::vector<Bytes> SinePackets(int channels, int count, int frameSize) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) std::abort();
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(1));
  std::vector<float> pcm(static_cast<size_t>(frameSize) * channels);
  std::vector<Bytes> packets;
  unsigned char buffer[4000];
  // Runs on across packets, keeping the sine continuous at packet borders.
  int64_t t = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < frameSize; ++i, ++t) {
      for (int c = 0; c < channels; ++c) {
        // Each channel gets its own pitch: 440 Hz for the first, 880 Hz for the second.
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
  Bytes head = OpusHeadPacket(spec.channels, spec.rate, spec.preSkip);
  head[16] = static_cast<unsigned char>(spec.outputGain & 0xFF);
  head[17] = static_cast<unsigned char>((spec.outputGain >> 8) & 0xFF);
  builder.Add(head, 0, false, true);
  if (spec.tags) {
    builder.Add(spec.tagsPacket.empty() ? OpusTagsPacket() : spec.tagsPacket, 0, false, true);
  }
  const std::vector<Bytes> packets = SinePackets(spec.channels, spec.packets, spec.frameSize);
  int64_t granule = 0;
  for (int p = 0; p < spec.packets; ++p) {
    granule += spec.frameSize;
    const bool last = p + 1 == spec.packets;
    // `packetsPerPage` must not be 0. Twelve packets at 5 per page end pages after packets 5, 10
    // and 12, the last by `last`.
    const bool pageEnd = (p + 1) % spec.packetsPerPage == 0;
    // Only the final granule is trimmed: 50 packets of 960 with an `endTrim` of 100 end at 47900,
    // not 48000.
    builder.Add(packets[static_cast<size_t>(p)], last ? granule - spec.endTrim : granule,
                last && spec.eos, pageEnd || last);
  }
  return builder.pages;
}

// Page size comes from the segment table: lengths 255, 255 and 10 give 27 + 3 + 520 = 550 bytes.
// Checksums are not looked at, and splitting stops at the first place without a capture pattern.
std::vector<Bytes> SplitPages(const Bytes& file) {
  std::vector<Bytes> pages;
  size_t at = 0;
  while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
    const size_t segments = file[at + 26];
    if (at + 27 + segments > file.size()) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += file[at + 27 + i];
    const size_t size = 27 + segments + body;
    if (at + size > file.size()) break;
    pages.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return pages;
}

namespace {

// The view points into `page`, so libogg writes the checksum straight into its bytes.
void FixChecksum(Bytes& page) {
  ogg_page view{};
  const size_t header = 27 + size_t{page[26]};
  view.header = page.data();
  view.header_len = static_cast<long>(header);
  view.body = page.data() + header;
  view.body_len = static_cast<long>(page.size() - header);
  ogg_page_checksum_set(&view);
}

}  // namespace

void SetGranule(Bytes& page, int64_t granule) {
  for (int i = 0; i < 8; ++i) {
    page[6 + static_cast<size_t>(i)] =
        static_cast<unsigned char>(static_cast<uint64_t>(granule) >> (8 * i));
  }
  FixChecksum(page);
}

int64_t GranuleOf(const Bytes& page) {
  uint64_t granule = 0;
  for (int i = 7; i >= 0; --i) granule = granule << 8 | page[6 + static_cast<size_t>(i)];
  return static_cast<int64_t>(granule);
}

// A 19-byte OpusHead has one segment, so the packet starts at byte 28 and its rate at byte 40.
void SetHeaderRate(Bytes& page, uint32_t rate) {
  const size_t packet = 27 + size_t{page[26]};
  for (int i = 0; i < 4; ++i) {
    page[packet + 12 + static_cast<size_t>(i)] = static_cast<unsigned char>(rate >> (8 * i));
  }
  FixChecksum(page);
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
