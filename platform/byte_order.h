// Byte order: reading and writing little-endian 16-, 32- and 64-bit values at a byte
// address (RIFF/WAVE, Wave64, Ogg Opus headers, INFO and "bext" fields), reading the
// big-endian ones of AIFF, CAF, FLAC and the picture formats, ID3v2's sync-safe integers
// (seven bits a byte, big-endian), appending values to a growing byte string, and
// ByteWriter, a bounds-checked cursor for building a packet or header in a fixed buffer.
// The values are assembled byte by byte, so the host's own order and the address's
// alignment do not matter.
//
// Header-only, so that every layer uses it without linking anything: no module keeps byte
// order helpers of its own.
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

inline uint16_t GetBe16(const unsigned char* p) {
  return static_cast<uint16_t>((static_cast<uint32_t>(p[0]) << 8) | p[1]);
}

inline uint32_t GetBe24(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

inline uint32_t GetBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline uint64_t GetBe64(const unsigned char* p) {
  return (static_cast<uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4);
}

// An ID3v2 sync-safe integer: four bytes of seven bits each, the high bit of each ignored.
inline uint32_t GetSyncSafe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0] & 0x7F) << 21) | (static_cast<uint32_t>(p[1] & 0x7F) << 14) |
         (static_cast<uint32_t>(p[2] & 0x7F) << 7) | (p[3] & 0x7Fu);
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

// Appending to a growing std::string or std::vector<unsigned char>.
template <typename Bytes>
void AppendLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<typename Bytes::value_type>(value >> (8 * i)));
}

template <typename Bytes>
void AppendBe32(Bytes& out, uint32_t value) {
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<typename Bytes::value_type>(value >> (8 * i)));
}

// The low 28 bits of `value` as an ID3v2 sync-safe integer.
template <typename Bytes>
void AppendSyncSafe32(Bytes& out, uint32_t value) {
  for (int shift = 21; shift >= 0; shift -= 7) {
    out.push_back(static_cast<typename Bytes::value_type>((value >> shift) & 0x7F));
  }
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
