/*
 * Recognises a picture by its leading bytes and reads size, depth and palette count at fixed
 * offsets or by walking chunks or segments. ReadImageSize clears the result, then tries one parser
 * per format until one accepts. Each parser checks the length before it reads and writes fields
 * only once its format is confirmed.
 */
#include "tags/image_size.h"

#include <cstring>

#include "platform/byte_order.h"

namespace tonmerle {
namespace {

bool Png(const unsigned char* d, size_t n, ImageSize& s) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the signature (8) plus the whole IHDR chunk: length, type, 13 data bytes and CRC.
  if (n < 33 || std::memcmp(d, kSignature, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0) {
    return false;
  }
  s.width = GetBe32(d + 16);
  s.height = GetBe32(d + 20);
  const uint32_t bits = d[24];
  const unsigned colourType = d[25];
  // Samples per pixel: RGB 3, grey with alpha 2, RGBA 4, grey or palette index 1. 8-bit RGBA gives
  // 8 x 4 = 32.
  const uint32_t samples = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  s.depth = bits * samples;
  if (colourType == 3) {
    // The palette follows the header, after any ancillary chunks.
    for (size_t p = 33; p + 8 <= n;) {
      const uint32_t length = GetBe32(d + p);
      if (std::memcmp(d + p + 4, "PLTE", 4) == 0) {
        // Three bytes per entry, so a length of 768 gives 256 colours.
        s.colors = length / 3;
        break;
      }
      // Testing the length against the bytes left keeps the step below from running far past the
      // end or wrapping.
      if (std::memcmp(d + p + 4, "IDAT", 4) == 0 || length > n - p - 8) break;
      p += 12 + size_t{length};
    }
  }
  s.mimeType = "image/png";
  return true;
}

bool Jpeg(const unsigned char* d, size_t n, ImageSize& s) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  for (size_t p = 2; p + 4 <= n;) {
    if (d[p] != 0xFF) return false;
    const unsigned marker = d[p + 1];
    if (marker == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      p += 2;
      continue;
    }
    const uint32_t length = GetBe16(d + p + 2);
    // C4, C8 and CC lie in the frame header range but carry no picture size.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (p + 10 > n) return false;
      s.height = GetBe16(d + p + 5);
      s.width = GetBe16(d + p + 7);
      s.depth = uint32_t{d[p + 4]} * d[p + 9];
      s.mimeType = "image/jpeg";
      return true;
    }
    // The length counts its own two bytes, so less than 2 is malformed.
    if (marker == 0xD9 || marker == 0xDA || length < 2) return false;
    p += 2 + size_t{length};
  }
  return false;
}

bool Gif(const unsigned char* d, size_t n, ImageSize& s) {
  if (n < 13 || (std::memcmp(d, "GIF87a", 6) != 0 && std::memcmp(d, "GIF89a", 6) != 0)) {
    return false;
  }
  s.width = GetLe16(d + 6);
  s.height = GetLe16(d + 8);
  // Palette entries are 24-bit RGB; the global table holds 2^(n + 1) of them.
  const unsigned packed = d[10];
  s.depth = 24;
  // Packed 0xF7 has the table flag and n = 7: 1 << 8 = 256 colours.
  s.colors = (packed & 0x80u) != 0 ? 1u << ((packed & 7u) + 1) : 0;
  s.mimeType = "image/gif";
  return true;
}

bool Bmp(const unsigned char* d, size_t n, ImageSize& s) {
  if (n < 30 || d[0] != 'B' || d[1] != 'M') return false;
  s.width = GetLe32(d + 18);
  const auto height = static_cast<int32_t>(GetLe32(d + 22));  // negative: top-down rows
  // Widened before negating, as -2147483648 has no positive int32_t.
  s.height = static_cast<uint32_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  s.depth = GetLe16(d + 28);
  s.mimeType = "image/bmp";
  return true;
}

}  // namespace

bool ReadImageSize(const unsigned char* data, size_t length, ImageSize& size) {
  size = ImageSize{};
  if (data == nullptr) return false;
  if (Png(data, length, size) || Jpeg(data, length, size) || Gif(data, length, size) ||
      Bmp(data, length, size)) {
    return true;
  }
  size = ImageSize{};
  return false;
}

}  // namespace tonmerle
