// Which kind of sound file a file is, told by its first bytes rather than by its name: a
// RIFF or RF64 WAVE file, a FLAC stream (also behind an ID3v2 tag that some taggers put in
// front of it), an AIFF or AIFC file, a Wave64 file, a CAF file. The source reader and the
// tag readers both ask, so that a FLAC file named ".wav" or a WAV file named ".flac" is
// read as what it is.
//
// Offsets and counts are bytes. Header-only, as chunk_walk.h, so that every layer uses it
// without linking anything.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace tonmerle {

enum ContainerKind : int32_t {
  CONTAINER_NONE = 0,    // none of the kinds below, or too short to tell
  CONTAINER_WAVE = 1,    // "RIFF" or "RF64", then "WAVE" at 8
  CONTAINER_FLAC = 2,    // "fLaC" at 0, or right after an ID3v2 tag at 0
  CONTAINER_AIFF = 3,    // "FORM", then "AIFF" or "AIFC" at 8
  CONTAINER_WAVE64 = 4,  // the "riff" GUID, then the "wave" GUID at 24
  CONTAINER_CAF = 5,     // "caff" at 0
};

// Where the FLAC stream starts behind an ID3v2 tag whose 10-byte header is `head`: the
// tag's size, its header and its footer. 0 when `head` is no ID3v2 tag header.
inline uint64_t Id3v2TagEnd(const unsigned char* head) {
  if (std::memcmp(head, "ID3", 3) != 0) return 0;
  uint64_t end = 10 + uint64_t{GetSyncSafe32(head + 6)};
  if ((head[5] & 0x10) != 0) end += 10;  // a footer
  return end;
}

// The kind of the file whose bytes `read(offset, buffer, count)` gives (false when they
// cannot all be read).
template <typename Read>
ContainerKind ProbeContainer(Read&& read) {
  unsigned char head[40] = {};
  if (!read(0, head, 12)) return CONTAINER_NONE;
  if ((std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
      std::memcmp(head + 8, "WAVE", 4) == 0) {
    return CONTAINER_WAVE;
  }
  if (std::memcmp(head, "FORM", 4) == 0 &&
      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    return CONTAINER_AIFF;
  }
  if (std::memcmp(head, "caff", 4) == 0) return CONTAINER_CAF;
  if (std::memcmp(head, "fLaC", 4) == 0) return CONTAINER_FLAC;
  if (const uint64_t flac = Id3v2TagEnd(head); flac != 0) {
    unsigned char marker[4];
    return read(flac, marker, 4) && std::memcmp(marker, "fLaC", 4) == 0 ? CONTAINER_FLAC
                                                                        : CONTAINER_NONE;
  }
  static const unsigned char kRiff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                          0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  static const unsigned char kWave[16] = {'w',  'a',  'v',  'e',  0xF3, 0xAC, 0xD3, 0x11,
                                          0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  if (std::memcmp(head, kRiff, 12) == 0 && read(0, head, 40) && std::memcmp(head, kRiff, 16) == 0 &&
      std::memcmp(head + 24, kWave, 16) == 0) {
    return CONTAINER_WAVE64;
  }
  return CONTAINER_NONE;
}

}  // namespace tonmerle
