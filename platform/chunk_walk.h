// Walking the chunks of the containers whose chunks follow one another after a file
// header: AIFF and AIFC ("FORM"), CAF ("caff") and Wave64 ("riff" GUID). ChunkWalk reads
// one chunk header after the other through a function the caller gives (so it serves a
// File as well as a stream or bytes in memory) and tells each chunk's id, where its body
// starts, the size its header states and where the next chunk stands by that size. What a
// size past the end of the file means is each caller's to decide: the walk only stops
// where no whole header is left before its end.
//
// Offsets and sizes are bytes from the start of the file. Header-only, as byte_order.h,
// so that every layer uses it without linking anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/byte_order.h"

namespace tonmerle {

enum ChunkContainer : int32_t {
  CHUNKS_AIFF = 0,    // 4-byte id, 4-byte big-endian size; a pad byte after an odd size
  CHUNKS_CAF = 1,     // 4-byte id, 8-byte big-endian size; -1 for audio to the file's end
  CHUNKS_WAVE64 = 2,  // 16-byte GUID, 8-byte little-endian size counting the 24-byte
                      // header; chunks start on 8-byte boundaries
};

struct Chunk {
  char id[4] = {};    // Wave64: the first four bytes of the GUID ("fmt ", "data", "list")
  uint64_t at = 0;    // where the header starts
  uint64_t body = 0;  // where the body starts
  // The body's bytes as the header states them. CAF: ~0 for audio that runs to the end of
  // the file. Wave64: the stated size less the header, 0 when it is less than the header.
  uint64_t size = 0;
  // Where the next header stands by the stated size (computed modulo 2^64, as the file
  // states it: a caller that steps on checks it against its own bounds).
  uint64_t next = 0;
  // The size cannot be stepped over (CAF's -1, a Wave64 size less than its header): the
  // walk ends with this chunk.
  bool last = false;

  // Whether the id is `name` (four characters).
  bool Is(std::string_view name) const {
    return name.size() == 4 && std::memcmp(id, name.data(), 4) == 0;
  }
};

class ChunkWalk {
 public:
  // The chunks from the container's first one (after the file header: AIFF 12, CAF 8,
  // Wave64 40) whose headers end by `end`, `most` of them at the most.
  ChunkWalk(ChunkContainer container, uint64_t end, uint32_t most = UINT32_MAX)
      : container_(container), position_(FirstChunk(container)), end_(end), left_(most) {}

  static uint64_t FirstChunk(ChunkContainer container) {
    return container == CHUNKS_AIFF ? 12 : container == CHUNKS_CAF ? 8 : 40;
  }
  static uint32_t HeaderBytes(ChunkContainer container) {
    return container == CHUNKS_AIFF ? 8 : container == CHUNKS_CAF ? 12 : 24;
  }

  // The next chunk into `chunk`: its header is read with `read(offset, buffer, count)`,
  // which gives false when the bytes cannot be read. False at the end of the walk: no whole
  // header before `end`, `most` chunks given, a header that cannot be read, or the chunk
  // before was `last`. The walk then stays ended.
  template <typename Read>
  bool Next(Read&& read, Chunk& chunk) {
    const uint32_t headerBytes = HeaderBytes(container_);
    if (ended_ || left_ == 0 || position_ + headerBytes > end_) return End();
    unsigned char header[24];
    if (!read(position_, header, headerBytes)) return End();
    --left_;
    chunk = Chunk{};
    std::memcpy(chunk.id, header, 4);
    chunk.at = position_;
    chunk.body = position_ + headerBytes;
    if (container_ == CHUNKS_AIFF) {
      chunk.size = GetBe32(header + 4);
      chunk.next = chunk.body + chunk.size + (chunk.size & 1);
    } else if (container_ == CHUNKS_CAF) {
      chunk.size = GetBe64(header + 4);
      chunk.next = chunk.body + chunk.size;
      chunk.last = chunk.size == ~uint64_t{0};
    } else {
      const uint64_t stated = GetLe64(header + 16);
      chunk.size = stated < headerBytes ? 0 : stated - headerBytes;
      chunk.next = chunk.at + (stated + 7) / 8 * 8;
      chunk.last = stated < headerBytes;
    }
    position_ = chunk.next;
    ended_ = chunk.last;
    return true;
  }

 private:
  bool End() {
    ended_ = true;
    return false;
  }

  ChunkContainer container_;
  uint64_t position_;
  uint64_t end_;
  uint32_t left_;
  bool ended_ = false;
};

}  // namespace tonmerle
