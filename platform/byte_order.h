// Little-endian byte order: reading and writing 16-, 32- and 64-bit values at a byte
// address, and ByteWriter, a bounds-checked cursor for building a packet or header in a
// fixed buffer. Every file layout the program reads or writes (RIFF/WAVE, Ogg Opus
// headers) is little-endian; the values are assembled byte by byte, so the host's own
// order and the address's alignment do not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tonmerle {

inline uint16_t GetLe16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint32_t>(p[1]) << 8));
}

inline uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t GetLe64(const unsigned char* p) {
  return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}

inline void PutLe16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutLe32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void PutLe64(unsigned char* p, uint64_t value) {
  PutLe32(p, static_cast<uint32_t>(value));
  PutLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

// Writes a layout front to back into `size` bytes at `data`. Every put reports whether it
// fitted; one that does not fit writes nothing, so a layout can never run past the end of
// its buffer. Integers are written as their low bits.
class ByteWriter {
 public:
  ByteWriter(unsigned char* data, size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool PutBytes(const void* bytes, size_t count) {
    if (count > size_ - position_) return false;
    if (count == 0) return true;  // an empty view may come without a data pointer
    std::memcpy(data_ + position_, bytes, count);
    position_ += count;
    return true;
  }
  [[nodiscard]] bool PutU8(uint32_t value) {
    const unsigned char byte = static_cast<unsigned char>(value & 0xFFu);
    return PutBytes(&byte, 1);
  }
  [[nodiscard]] bool PutLe16(uint32_t value) {
    if (size_ - position_ < 2) return false;
    tonmerle::PutLe16(data_ + position_, static_cast<uint16_t>(value));
    position_ += 2;
    return true;
  }
  [[nodiscard]] bool PutLe32(uint32_t value) {
    if (size_ - position_ < 4) return false;
    tonmerle::PutLe32(data_ + position_, value);
    position_ += 4;
    return true;
  }
  // Bytes written so far.
  size_t position() const { return position_; }

 private:
  unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace tonmerle
