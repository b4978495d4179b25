#include "pipeline/opus_header.h"

#include <cstring>
#include <limits>

namespace tonmerle {
namespace {

// A bounds-checked little-endian cursor: every put reports whether it fitted, so a
// layout can never run past the end of its buffer.
class ByteCursor {
 public:
  ByteCursor(unsigned char* data, uint32_t size) : data_(data), size_(size) {}

  bool PutBytes(const void* bytes, uint32_t count) {
    if (count > size_ - position_) return false;
    if (count == 0) return true;  // an empty view may have no data pointer
    std::memcpy(data_ + position_, bytes, count);
    position_ += count;
    return true;
  }
  bool PutU8(uint32_t value) {
    const unsigned char byte = static_cast<unsigned char>(value & 0xFFu);
    return PutBytes(&byte, 1);
  }
  bool PutU16(uint32_t value) { return PutU8(value) && PutU8(value >> 8); }
  bool PutU32(uint32_t value) { return PutU16(value) && PutU16(value >> 16); }
  uint32_t position() const { return position_; }

 private:
  unsigned char* data_;
  uint32_t size_;
  uint32_t position_ = 0;
};

}  // namespace

int32_t BuildOpusHeadPacket(const OpusHeader& header, unsigned char* buffer) {
  const bool hasMapping = (header.mappingFamily & 0xFF) != 0;
  const int32_t mapped = header.channelCount > 0 ? header.channelCount : 0;
  const int64_t length = hasMapping ? 21 + static_cast<int64_t>(mapped) : 19;
  if (buffer == nullptr) return static_cast<int32_t>(length);
  if (length > kOpusHeaderBufferBytes) return -1;

  ByteCursor out(buffer, kOpusHeaderBufferBytes);
  bool ok = out.PutBytes("OpusHead", 8);
  ok = ok && out.PutU8(static_cast<uint32_t>(header.version));
  ok = ok && out.PutU8(static_cast<uint32_t>(header.channelCount));
  ok = ok && out.PutU16(static_cast<uint32_t>(header.preSkip));
  ok = ok && out.PutU32(header.inputSampleRate);
  ok = ok && out.PutU16(static_cast<uint32_t>(header.outputGain));
  ok = ok && out.PutU8(static_cast<uint32_t>(header.mappingFamily));
  if (hasMapping) {
    ok = ok && out.PutU8(static_cast<uint32_t>(header.streamCount));
    ok = ok && out.PutU8(static_cast<uint32_t>(header.coupledCount));
    ok = ok && out.PutBytes(header.channelMapping, static_cast<uint32_t>(mapped));
  }
  if (!ok) return -1;  // unreachable after the length check; kept as the cursor's contract
  return static_cast<int32_t>(out.position());
}

int32_t BuildOpusTagsPacket(std::string_view vendor, const std::vector<OpusComment>* comments,
                            unsigned char* buffer, uint32_t capacity) {
  constexpr uint64_t kMaxLength = std::numeric_limits<int32_t>::max();
  const size_t count = comments != nullptr ? comments->size() : 0;
  uint64_t length = 16 + uint64_t{vendor.size()};
  for (size_t i = 0; i < count; ++i) {
    const OpusComment& comment = (*comments)[i];
    length += 4 + uint64_t{comment.first.size()} + 1 + comment.second.size();
    if (length > kMaxLength) return -1;
  }
  if (length > kMaxLength) return -1;
  if (buffer == nullptr) return static_cast<int32_t>(length);
  if (length > capacity) return -1;

  ByteCursor out(buffer, capacity);
  bool ok = out.PutBytes("OpusTags", 8);
  ok = ok && out.PutU32(static_cast<uint32_t>(vendor.size()));
  ok = ok && out.PutBytes(vendor.data(), static_cast<uint32_t>(vendor.size()));
  ok = ok && out.PutU32(static_cast<uint32_t>(count));
  for (size_t i = 0; ok && i < count; ++i) {
    const OpusComment& comment = (*comments)[i];
    const auto nameBytes = static_cast<uint32_t>(comment.first.size());
    const auto valueBytes = static_cast<uint32_t>(comment.second.size());
    ok = out.PutU32(nameBytes + 1 + valueBytes) && out.PutBytes(comment.first.data(), nameBytes) &&
         out.PutU8('=') && out.PutBytes(comment.second.data(), valueBytes);
  }
  if (!ok) return -1;  // unreachable after the length check
  return static_cast<int32_t>(out.position());
}

}  // namespace tonmerle
