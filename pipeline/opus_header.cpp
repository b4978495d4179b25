/*
 * Both packet builders compute the exact length first, answer with it when there is no buffer, and
 * otherwise write front to back through a ByteWriter whose failures carry along in `ok`. The
 * vector overload of BuildOpusTagsPacket calls the pointer one twice, once to measure and once to
 * fill. Negative results are refusals, so callers must test the sign before using a result as a
 * size.
 */
#include "pipeline/opus_header.h"

#include <new>
#include <string>

#include "platform/byte_order.h"

namespace tonmerle {
int32_t BuildOpusHeadPacket(const OpusHeader& header, unsigned char* buffer) {
  // Only the low byte of the family is written, so it alone decides: a family of 256 is stored as
  // 0 and gets the 19-byte form.
  const bool hasMapping = (header.mappingFamily & 0xFF) != 0;
  const int32_t mapped = header.channelCount > 0 ? header.channelCount : 0;
  const int64_t length = hasMapping ? 21 + static_cast<int64_t>(mapped) : 19;
  if (buffer == nullptr) return static_cast<int32_t>(length);
  // 235 channels give 21 + 235 = 256 bytes and just fit; this also keeps the copy below inside
  // channelMapping's 255 entries.
  if (length > kOpusHeaderBufferBytes) return -1;

  ByteWriter out(buffer, kOpusHeaderBufferBytes);
  bool ok = out.PutBytes("OpusHead", 8);
  ok = ok && out.PutU8(static_cast<uint32_t>(header.version));
  ok = ok && out.PutU8(static_cast<uint32_t>(header.channelCount));
  ok = ok && out.PutLe16(static_cast<uint32_t>(header.preSkip));
  ok = ok && out.PutLe32(header.inputSampleRate);
  ok = ok && out.PutLe16(static_cast<uint32_t>(header.outputGain));
  ok = ok && out.PutU8(static_cast<uint32_t>(header.mappingFamily));
  if (hasMapping) {
    ok = ok && out.PutU8(static_cast<uint32_t>(header.streamCount));
    ok = ok && out.PutU8(static_cast<uint32_t>(header.coupledCount));
    ok = ok && out.PutBytes(header.channelMapping, static_cast<uint32_t>(mapped));
  }
  if (!ok) return -1;  // unreachable after the length check; kept as the cursor's contract
  return static_cast<int32_t>(out.position());
}

int32_t BuildOpusTagsPacket(std::string_view vendor, const TagList* tags, unsigned char* buffer,
                            uint32_t capacity) {
  const size_t count = tags != nullptr ? tags->entries.size() : 0;
  // The 16 covers the 8-byte signature and the two 32-bit fields, vendor length and entry count.
  uint64_t length = 16 + uint64_t{vendor.size()};
  for (size_t i = 0; i < count; ++i) {
    const TagEntry& entry = tags->entries[i];
    if (!IsValidTagName(entry.name) || !IsValidUtf8(entry.value)) return COMMENTS_BAD_ENTRY;
    // Length field, name, '=' and value: ARTIST with "Bob" adds 4 + 6 + 1 + 3 = 14.
    length += 4 + uint64_t{entry.name.size()} + 1 + entry.value.size();
    if (length > kMaxCommentHeaderBytes) return COMMENTS_TOO_LARGE;
  }
  // Catches an oversized vendor text when there are no entries to run the check in the loop.
  if (length > kMaxCommentHeaderBytes) return COMMENTS_TOO_LARGE;
  if (buffer == nullptr) return static_cast<int32_t>(length);
  if (length > capacity) return -1;

  ByteWriter out(buffer, capacity);
  bool ok = out.PutBytes("OpusTags", 8);
  ok = ok && out.PutLe32(static_cast<uint32_t>(vendor.size()));
  ok = ok && out.PutBytes(vendor.data(), static_cast<uint32_t>(vendor.size()));
  ok = ok && out.PutLe32(static_cast<uint32_t>(count));
  for (size_t i = 0; ok && i < count; ++i) {
    const TagEntry& entry = tags->entries[i];
    // The length above counted the name as given, so upper-casing must keep its byte count.
    const std::string name = UpperTagName(entry.name);
    const auto nameBytes = static_cast<uint32_t>(name.size());
    const auto valueBytes = static_cast<uint32_t>(entry.value.size());
    // The stored length leaves out its own four bytes: 10 for ARTIST=Bob.
    ok = out.PutLe32(nameBytes + 1 + valueBytes) && out.PutBytes(name.data(), nameBytes) &&
         out.PutU8('=') && out.PutBytes(entry.value.data(), valueBytes);
  }
  if (!ok) return -1;  // unreachable after the length check
  return static_cast<int32_t>(out.position());
}

int32_t BuildOpusTagsPacket(std::string_view vendor, const TagList& tags,
                            std::vector<unsigned char>& packet) {
  packet.clear();
  const int32_t length = BuildOpusTagsPacket(vendor, &tags, nullptr, 0);
  if (length < 0) return length;
  try {
    packet.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    packet.clear();
    return COMMENTS_TOO_LARGE;
  }
  return BuildOpusTagsPacket(vendor, &tags, packet.data(), static_cast<uint32_t>(length));
}

}  // namespace tonmerle
