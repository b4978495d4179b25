/*
 * Feeds a whole file to libogg at once and walks it page by page, noting each page's place and
 * header fields. Pages of the first stream also go through a stream state that joins their
 * segments into packets. A running offset follows both pages and skipped bytes, and at the end it
 * decides whether the file was read completely.
 */
#include "tests/support/ogg_reading.h"

#include <ogg/ogg.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace tonmerle::test {

OggRead ReadOgg(const std::vector<unsigned char>& bytes) {
  OggRead result;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  if (!bytes.empty()) {
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  }
  ogg_stream_state stream;
  bool streamOpen = false;
  size_t at = 0;
  bool skipped = false;
  ogg_page page;
  for (;;) {
    const long seek = ogg_sync_pageseek(&sync, &page);
    if (seek == 0) break;  // nothing more, or a page cut short
    if (seek < 0) {
      // A negative result is the number of bytes passed over in search of a page; adding them
      // keeps later offsets true to the file.
      at += static_cast<size_t>(-seek);
      skipped = true;
      continue;
    }
    OggPageRead info;
    info.offset = at;
    info.headerBytes = static_cast<size_t>(page.header_len);
    info.bodyBytes = static_cast<size_t>(page.body_len);
    info.granule = ogg_page_granulepos(&page);
    info.bos = ogg_page_bos(&page) != 0;
    info.eos = ogg_page_eos(&page) != 0;
    info.continued = ogg_page_continued(&page) != 0;
    info.packets = ogg_page_packets(&page);
    info.serial = ogg_page_serialno(&page);
    result.pages.push_back(info);
    at += static_cast<size_t>(seek);
    if (!streamOpen) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      streamOpen = true;
    }
    // Pages of other logical streams stay in the page list but add no packets.
    if (ogg_page_serialno(&page) != stream.serialno) continue;
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      OggPacketRead read;
      // The packet points into libogg's own memory, which later calls reuse, so the bytes are
      // copied.
      read.bytes.assign(packet.packet, packet.packet + packet.bytes);
      read.granule = packet.granulepos;
      read.number = packet.packetno;
      read.bos = packet.b_o_s != 0;
      read.eos = packet.e_o_s != 0;
      result.packets.push_back(std::move(read));
    }
  }
  if (streamOpen) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  // A page cut short never advances the offset: with 800 bytes of whole pages in a 1000-byte file,
  // it stays at 800.
  result.complete = !bytes.empty() && !skipped && at == bytes.size();
  return result;
}

OggRead ReadOgg(const std::filesystem::path& path) { return ReadOgg(ReadFileBytes(path)); }

}  // namespace tonmerle::test
