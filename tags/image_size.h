// The pixel size of a picture read from its own header (PNG, JPEG, GIF, BMP), for the
// width, height, depth and colour fields of a FLAC picture block, and the MIME type that
// the header shows. Only the first bytes of the picture are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tonmerle {

struct ImageSize {
  uint32_t width = 0;    // pixels
  uint32_t height = 0;   // pixels
  uint32_t depth = 0;    // bits per pixel
  uint32_t colors = 0;   // palette entries of an indexed picture, else 0
  std::string mimeType;  // "image/png", ...; empty when the format is not known
};

// True when the bytes begin with the header of a known format whose size could be read;
// `size` then holds it.
bool ReadImageSize(const unsigned char* data, size_t length, ImageSize& size);

}  // namespace tonmerle
