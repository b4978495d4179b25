/*
 * Edits the comment header of an Ogg Opus file without moving any audio. ReadCommentHeaderLayout
 * gathers the packet and its pages, an edit changes the packet in memory at constant length and
 * records the changed range, and RewriteCommentPages writes back the pages touching that range.
 * The copy functions run these in that order, with a plain copy of the whole file between the edit
 * and the rewrite. The layout carries everything from one step to the next, so a rewrite is
 * meaningful only after an edit that gave PADDING_FILLED.
 */
#include "pipeline/comment_padding.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {
namespace {

// The page header up to and including byte 26, the segment count; that many lacing values follow
// it.
constexpr uint32_t kPageHeaderFixedBytes = 27;

// The end of the comment list of a comment header (the first byte after the last
// comment) and its count; false when a length runs past the packet.
bool FindCommentsEnd(const std::vector<unsigned char>& packet, uint32_t* count, size_t* end) {
  // 16 bytes are the least a header can have: 8 of magic, 4 of vendor length and 4 of comment
  // count.
  if (packet.size() < 16 || std::memcmp(packet.data(), "OpusTags", 8) != 0) return false;
  size_t at = 8;
  const uint32_t vendor = GetLe32(packet.data() + at);
  at += 4;
  // Lengths are compared with what remains rather than added to at, so a huge value cannot wrap
  // round. The second subtraction is reached only once vendor is known to fit.
  if (vendor > packet.size() - at || packet.size() - at - vendor < 4) return false;
  at += vendor;
  *count = GetLe32(packet.data() + at);
  at += 4;
  // The count comes from the file, but each round needs at least 4 more bytes, so an inflated one
  // soon runs out of packet and fails.
  for (uint32_t i = 0; i < *count; ++i) {
    if (packet.size() - at < 4) return false;
    const uint32_t length = GetLe32(packet.data() + at);
    at += 4;
    if (length > packet.size() - at) return false;
    at += length;
  }
  *end = at;
  return true;
}

// Reads one page header (fixed part and lacing values) at the file's position.
bool ReadPageHeader(File& file, std::vector<unsigned char>& header, uint32_t* bodyBytes) {
  header.resize(kPageHeaderFixedBytes);
  if (file.Read(header.data(), kPageHeaderFixedBytes) != kPageHeaderFixedBytes) return false;
  if (std::memcmp(header.data(), "OggS", 4) != 0 || header[4] != 0) return false;
  const uint32_t segments = header[26];
  header.resize(kPageHeaderFixedBytes + segments);
  if (file.Read(header.data() + kPageHeaderFixedBytes, segments) != segments) return false;
  *bodyBytes = 0;
  // Lacing values sum to the body size, at most 255 * 255 = 65025 bytes. The file is now
  // positioned at the body.
  for (uint32_t i = 0; i < segments; ++i) *bodyBytes += header[kPageHeaderFixedBytes + i];
  return true;
}

// Whether the page's last lacing value ends a packet.
bool EndsPacket(const std::vector<unsigned char>& header) {
  const uint32_t segments = header[26];
  // A value of 255 means the packet goes on; a packet whose length is a multiple of 255 ends with
  // a lacing value of 0.
  return segments > 0 && header[kPageHeaderFixedBytes + segments - 1] < 255;
}

}  // namespace

int32_t FillCommentPadding(CommentHeaderLayout& layout, std::span<const TagEntry> entries) {
  std::vector<unsigned char>& packet = layout.packet;
  uint32_t count = 0;
  size_t end = 0;
  if (!FindCommentsEnd(packet, &count, &end)) return PADDING_MALFORMED;
  size_t need = 0;
  for (const TagEntry& entry : entries) {
    if (!IsValidTagName(entry.name) || !IsValidUtf8(entry.value)) return PADDING_BAD_ENTRY;
    // Length field, name, '=' and value: R128_TRACK_GAIN with -32768 needs 4 + 15 + 1 + 6 = 26.
    // Every entry is checked before the first write, so a refusal leaves the packet as it was.
    need += 4 + entry.name.size() + 1 + entry.value.size();
  }
  if (packet.size() - end < need) return PADDING_NO_ROOM;
  for (size_t i = end; i < end + need; ++i) {
    if (packet[i] != 0) return PADDING_NO_ROOM;  // not padding of ours
  }
  size_t at = end;
  for (const TagEntry& entry : entries) {
    // The room was reckoned from entry.name, so the upper-cased name must have the same length.
    const std::string text = UpperTagName(entry.name) + "=" + entry.value;
    PutLe32(packet.data() + at, static_cast<uint32_t>(text.size()));
    std::memcpy(packet.data() + at + 4, text.data(), text.size());
    at += 4 + text.size();
  }
  // The count follows the magic, the vendor length and the vendor text: a 10-byte vendor puts it
  // at 22.
  const size_t countAt = 12 + GetLe32(packet.data() + 8);
  PutLe32(packet.data() + countAt, count + static_cast<uint32_t>(entries.size()));
  // One range spans from the count to the last new byte, taking in the untouched comments between
  // them.
  layout.firstChanged = static_cast<uint32_t>(countAt);
  layout.endChanged = static_cast<uint32_t>(at);
  return PADDING_FILLED;
}

bool RewriteCommentPages(File& file, const CommentHeaderLayout& layout) {
  for (const CommentPage& page : layout.pages) {
    const uint32_t first = page.packetOffset;
    const uint32_t end = page.packetOffset + page.bodyBytes;
    // Pages wholly before or after the half-open changed range keep their bytes and checksum.
    if (end <= layout.firstChanged || first >= layout.endChanged) continue;
    if (end > layout.packet.size() || page.header.size() < kPageHeaderFixedBytes) return false;
    // Setting the checksum writes into the header, and the layout is const, so a copy is used.
    std::vector<unsigned char> header = page.header;
    ogg_page og{};
    og.header = header.data();
    og.header_len = static_cast<long>(header.size());
    // libogg only reads the body while it sums it.
    og.body = const_cast<unsigned char*>(layout.packet.data() + first);
    og.body_len = page.bodyBytes;
    ogg_page_checksum_set(&og);
    if (!file.Seek(static_cast<int64_t>(page.fileOffset), SEEK_SET)) return false;
    if (file.Write(header.data(), static_cast<uint32_t>(header.size())) !=
            static_cast<int64_t>(header.size()) ||
        file.Write(og.body, page.bodyBytes) != page.bodyBytes) {
      return false;
    }
  }
  return file.Seek(0, SEEK_END);
}

bool ReadCommentHeaderLayout(File& file, CommentHeaderLayout& layout) {
  // Starts from an empty layout; after a false return it may hold part of a header and must not be
  // used.
  layout = CommentHeaderLayout{};
  std::vector<unsigned char> header;
  uint32_t bodyBytes = 0;
  // The identification header: a page of its own, beginning the stream.
  if (!ReadPageHeader(file, header, &bodyBytes) || (header[5] & 0x02) == 0 || header[26] != 1 ||
      !EndsPacket(header)) {
    return false;
  }
  const uint32_t serial = GetLe32(header.data() + 14);
  // Offsets are tracked from 0 rather than asked of the file, which is why the file must be at its
  // start on entry.
  uint64_t offset = header.size() + bodyBytes;
  if (!file.Seek(static_cast<int64_t>(offset), SEEK_SET)) return false;
  try {
    for (;;) {
      // A page of another stream between the header's pages is refused, not skipped.
      if (!ReadPageHeader(file, header, &bodyBytes) || GetLe32(header.data() + 14) != serial) {
        return false;
      }
      if (layout.packet.size() + bodyBytes > kMaxCommentHeaderBytes) return false;
      CommentPage page;
      page.fileOffset = offset;
      page.header = header;
      // Page bodies are joined end to end, so this is also the page's index into the packet: after
      // a first body of 65025 bytes the second page has 65025 here.
      page.packetOffset = static_cast<uint32_t>(layout.packet.size());
      page.bodyBytes = bodyBytes;
      layout.packet.resize(layout.packet.size() + bodyBytes);
      if (file.Read(layout.packet.data() + page.packetOffset, bodyBytes) != bodyBytes) {
        return false;
      }
      layout.pages.push_back(std::move(page));
      offset += header.size() + bodyBytes;
      // The comment header must end its last page: another packet after it would share
      // the page's checksum with bytes this layout does not hold.
      const uint32_t segments = header[26];
      for (uint32_t i = 0; i + 1 < segments; ++i) {
        if (header[kPageHeaderFixedBytes + i] < 255) return false;
      }
      if (EndsPacket(header)) break;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return layout.packet.size() >= 8 && std::memcmp(layout.packet.data(), "OpusTags", 8) == 0;
}

int32_t ReplaceCommentsInPadding(CommentHeaderLayout& layout, std::span<const TagEntry> entries) {
  std::vector<unsigned char>& packet = layout.packet;
  uint32_t count = 0;
  size_t end = 0;
  if (!FindCommentsEnd(packet, &count, &end)) return PADDING_MALFORMED;
  const auto named = [&](const std::string& name) {
    for (const TagEntry& entry : entries) {
      if (UpperTagName(entry.name) == name) return true;
    }
    return false;
  };
  const size_t countAt = 12 + GetLe32(packet.data() + 8);
  std::vector<unsigned char> kept;
  std::vector<std::string> taken;  // "NAME=value" of the comments taken out
  uint32_t keptCount = 0;
  for (size_t at = countAt + 4; at < end;) {
    // FindCommentsEnd has already checked these lengths, so the walk needs no bounds tests of its
    // own.
    const uint32_t length = GetLe32(packet.data() + at);
    const std::string text(packet.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           packet.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    const size_t equals = text.find('=');
    // Names match whatever their case. A comment without '=' is compared as a whole, since substr
    // then takes all of it.
    if (named(UpperTagName(text.substr(0, equals)))) {
      taken.push_back(text);
    } else {
      kept.insert(kept.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
                  packet.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      ++keptCount;
    }
    at += 4 + length;
  }
  std::vector<std::string> wanted;
  for (const TagEntry& entry : entries)
    wanted.push_back(UpperTagName(entry.name) + "=" + entry.value);
  // Full texts are compared, so a different order, a duplicate or a lower-case name in the file
  // counts as a change.
  if (taken == wanted) return PADDING_UNCHANGED;
  const std::vector<unsigned char> before = packet;
  // FillCommentPadding reads the packet afresh and adds the entries to this count, so it must
  // cover just the kept comments.
  PutLe32(packet.data() + countAt, keptCount);
  std::memcpy(packet.data() + countAt + 4, kept.data(), kept.size());
  // The freed tail has to be zero, or FillCommentPadding would take the old text for foreign data
  // and refuse.
  std::memset(packet.data() + countAt + 4 + kept.size(), 0, end - (countAt + 4 + kept.size()));
  const int32_t filled = FillCommentPadding(layout, entries);
  if (filled != PADDING_FILLED) {
    packet = before;
    return filled;
  }
  // If the new comments end at 290 and the old ones ended at 300, bytes 290 to 299 were zeroed and
  // their page must be rewritten too.
  layout.endChanged = std::max(layout.endChanged, static_cast<uint32_t>(end));
  return PADDING_FILLED;
}

namespace {

// The copy of CopyWithComments*: the file at `path` into `output` with `edit` applied to
// its comment header.
template <typename Edit>
int32_t CopyWithEditedComments(const std::filesystem::path& path, const std::filesystem::path& root,
                               OutputFile& output, Edit edit) {
  constexpr uint32_t kCopyBlock = 1u << 20;
  File source = File::OpenRead(path);
  CommentHeaderLayout layout;
  if (!source.IsOpen() || !ReadCommentHeaderLayout(source, layout)) return PADDING_READ;
  // The edit runs before the output is created, so a refusal or PADDING_UNCHANGED leaves nothing
  // to discard.
  const int32_t filled = edit(layout);
  if (filled != PADDING_FILLED) return filled;
  std::vector<unsigned char> block;
  try {
    block.resize(kCopyBlock);
  } catch (const std::bad_alloc&) {
    return PADDING_READ;
  }
  // Reading the layout moved the position; the copy must begin at the first byte.
  if (!source.Seek(0, SEEK_SET)) return PADDING_READ;
  if (!output.Create(path, root)) return PADDING_WRITE;
  for (;;) {
    const int64_t got = source.Read(block.data(), kCopyBlock);
    if (got < 0) {
      output.Discard();
      return PADDING_READ;
    }
    if (got == 0) break;
    if (output.file().Write(block.data(), static_cast<uint32_t>(got)) != got) {
      output.Discard();
      return PADDING_WRITE;
    }
  }
  // The copy still holds the old header, so the changed pages are now overwritten in place.
  if (!RewriteCommentPages(output.file(), layout)) {
    output.Discard();
    return PADDING_WRITE;
  }
  return PADDING_FILLED;
}

}  // namespace

int32_t CopyWithCommentsFilled(const std::filesystem::path& path, const std::filesystem::path& root,
                               std::span<const TagEntry> entries, OutputFile& output) {
  return CopyWithEditedComments(path, root, output, [entries](CommentHeaderLayout& layout) {
    return FillCommentPadding(layout, entries);
  });
}

int32_t CopyWithCommentsReplaced(const std::filesystem::path& path,
                                 const std::filesystem::path& root,
                                 std::span<const TagEntry> entries, OutputFile& output) {
  return CopyWithEditedComments(path, root, output, [entries](CommentHeaderLayout& layout) {
    return ReplaceCommentsInPadding(layout, entries);
  });
}

}  // namespace tonmerle
