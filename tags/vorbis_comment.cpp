// Comment header layout (little-endian lengths):
//
//   0       8        12           12+V     16+V        20+V
//   +-------+--------+------------+--------+-----------+------------+-- ... --+
//   |OpusTags|vendor |vendor text | count  | length 1  | NAME=value | ...     |
//   |        |len V  | (V bytes)  | N      | L1        | (L1 bytes) |         |
//   +-------+--------+------------+--------+-----------+------------+-- ... --+
//
// FLAC picture block (big-endian 32-bit fields): type, MIME length, MIME, description
// length, description, width, height, depth, colours, data length, data.
#include "tags/vorbis_comment.h"

#include <taglib/tbytevector.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/byte_order.h"

namespace tonmerle {

namespace {

constexpr char kMagic[8] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};

// Reads fields from a byte range; every read says whether it fitted, and a failed read
// moves nothing.
class Cursor {
 public:
  Cursor(const unsigned char* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  bool Le32(uint32_t& value) {
    if (left_ < 4) return false;
    value = GetLe32(p_);
    Skip(4);
    return true;
  }
  bool Be32(uint32_t& value) {
    if (left_ < 4) return false;
    value = GetBe32(p_);
    Skip(4);
    return true;
  }
  bool Text(uint32_t length, std::string_view& text) {
    if (left_ < length) return false;
    text = std::string_view(reinterpret_cast<const char*>(p_), length);
    Skip(length);
    return true;
  }

 private:
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const unsigned char* p_;
  size_t left_;
};

void PutText(std::vector<unsigned char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// What a comment header cut at the cap leaves out: the entry `index`, which runs past the
// cut (`length` bytes, of which `in` holds the start; 0 when even its length was cut),
// and those after it. The entry is named when its start shows its name.
void NoteCutEntries(Cursor& in, uint32_t length, uint32_t index, uint32_t count, TagBudget& budget,
                    TagWork& work) {
  std::string_view start;
  in.Text(static_cast<uint32_t>(std::min<size_t>(in.left(), length)), start);
  const size_t equals = start.find('=');
  uint32_t unread = index;  // the first entry no note names
  if (length != 0 && equals != std::string_view::npos && IsValidTagName(start.substr(0, equals))) {
    const std::string name = UpperTagName(start.substr(0, equals));
    const bool picture = name == kPictureTagName;
    const uint64_t valueBytes = length - equals - 1;
    const auto what = [&] {
      return picture ? PictureSubject(PictureCommentType(start.substr(equals + 1)))
                     : NoteSubject{.about = ABOUT_TAG, .name = name};
    };
    if (budget.Admit(picture, picture ? valueBytes / 4 * 3 : valueBytes, work, what)) {
      work.AddNote(
          {.kind = NOTE_HEADER_OVER_CAP, .subject = what(), .cap = kMaxCommentHeaderBytes});
    }
    unread = index + 1;
  }
  if (unread >= count) return;
  work.AddNote({.kind = NOTE_HEADER_OVER_CAP,
                .subject = {.about = unread == 0 ? ABOUT_TAGS : ABOUT_TAGS_AFTER, .number = unread},
                .cap = kMaxCommentHeaderBytes});
}

}  // namespace

uint32_t PictureCommentType(std::string_view text) {
  unsigned char start[6];
  if (text.size() < 8 || !DecodeBase64(text.substr(0, 8), start)) return 0;
  return GetBe32(start);
}

int32_t ParseOpusComments(const unsigned char* data, size_t length, OpusComments& comments,
                          TagWork* work, bool cut) {
  comments = OpusComments{};
  if (data == nullptr || length < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return COMMENTS_NOT_TAGS;
  }
  if (length > kMaxCommentHeaderBytes) return COMMENTS_TOO_LARGE;
  Cursor in(data + sizeof kMagic, length - sizeof kMagic);
  uint32_t vendorLength = 0;
  std::string_view vendor;
  uint32_t count = 0;
  if (!in.Le32(vendorLength) || !in.Text(vendorLength, vendor) || !in.Le32(count)) {
    return COMMENTS_MALFORMED;
  }
  // Each comment takes at least its 4-byte length: a count beyond that cannot be true.
  if (!cut && count > in.left() / 4) return COMMENTS_MALFORMED;

  OpusComments parsed;
  TagWork quiet;
  TagWork& doing = work != nullptr ? *work : quiet;
  // Notes are kept apart until the whole header proved sound: a malformed one gives none.
  std::vector<Note> notes;
  TagWork noting = doing;
  noting.notes = &notes;
  TagBudget budget;
  try {
    parsed.vendor = std::string(vendor);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t entryLength = 0;
      std::string_view entry;
      const bool whole = in.Le32(entryLength) && in.Text(entryLength, entry);
      if (!whole && !cut) return COMMENTS_MALFORMED;
      if (!whole) {
        NoteCutEntries(in, entryLength, i, count, budget, noting);
        break;
      }
      const size_t equals = entry.find('=');
      if (equals == std::string_view::npos || budget.full()) continue;
      const std::string_view name = entry.substr(0, equals);
      const std::string_view value = entry.substr(equals + 1);
      // Refused entries (a bad name, a value that is not UTF-8) are dropped one by one,
      // so that one broken comment does not cost the others.
      if (!IsValidTagName(name)) continue;
      const bool picture = UpperTagName(name) == kPictureTagName;
      // A picture's file is three quarters of its base64 text.
      const uint64_t bytes = picture ? value.size() / 4 * 3 : value.size();
      const auto what = [&] {
        return picture ? PictureSubject(PictureCommentType(value))
                       : NoteSubject{.about = ABOUT_TAG, .name = UpperTagName(name)};
      };
      if (!budget.Admit(picture, bytes, noting, what)) continue;
      AddTag(parsed.tags, name, value);
    }
  } catch (const std::bad_alloc&) {
    return COMMENTS_TOO_LARGE;
  }
  for (Note& note : notes) doing.AddNote(std::move(note));
  comments = std::move(parsed);
  return static_cast<int32_t>(comments.tags.entries.size());
}

int32_t EncodePictureComment(const TagPicture& picture, std::string& text) {
  text.clear();
  const uint64_t blockSize = 32 + static_cast<uint64_t>(picture.mimeType.size()) +
                             picture.description.size() + picture.data.size();
  // Base64 grows the block by a third; the comment must still fit a comment header.
  if (blockSize > kMaxCommentHeaderBytes / 4 * 3) return COMMENTS_TOO_LARGE;
  try {
    std::vector<unsigned char> block;
    block.reserve(static_cast<size_t>(blockSize));
    AppendBe32(block, picture.type);
    AppendBe32(block, static_cast<uint32_t>(picture.mimeType.size()));
    PutText(block, picture.mimeType);
    AppendBe32(block, static_cast<uint32_t>(picture.description.size()));
    PutText(block, picture.description);
    AppendBe32(block, picture.width);
    AppendBe32(block, picture.height);
    AppendBe32(block, picture.depth);
    AppendBe32(block, picture.colors);
    AppendBe32(block, static_cast<uint32_t>(picture.data.size()));
    block.insert(block.end(), picture.data.begin(), picture.data.end());
    const TagLib::ByteVector encoded =
        TagLib::ByteVector(reinterpret_cast<const char*>(block.data()),
                           static_cast<unsigned int>(block.size()))
            .toBase64();
    text.assign(encoded.data(), encoded.size());
  } catch (const std::bad_alloc&) {
    text.clear();
    return COMMENTS_TOO_LARGE;
  }
  return 1;
}

int64_t Base64DecodedSize(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return static_cast<int64_t>(text.size() / 4 * 3 - padding);
}

bool DecodeBase64(std::string_view text, unsigned char* out) {
  const int64_t size = Base64DecodedSize(text);
  if (size < 0) return false;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const size_t padded = text.size() / 4 * 3 - static_cast<size_t>(size);
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // The padding ('=') of the last group stands for nothing; anywhere else it is no base64.
    const size_t digits = last ? 4 - padded : 4;
    uint32_t group = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int v = i < digits ? value(text[at + i]) : 0;
      if (v < 0) return false;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    for (size_t i = 0; i + 1 < digits; ++i) {
      out[written++] = static_cast<unsigned char>(group >> (16 - 8 * i));
    }
  }
  return true;
}

bool ParsePictureBlock(const unsigned char* block, size_t size, TagPicture& picture,
                       size_t* dataOffset, size_t* dataSize) {
  Cursor in(block, size);
  TagPicture parsed;
  uint32_t length = 0;
  std::string_view field;
  if (!in.Be32(parsed.type) || !in.Be32(length) || !in.Text(length, field)) return false;
  parsed.mimeType = std::string(field);
  if (!in.Be32(length) || !in.Text(length, field)) return false;
  parsed.description = std::string(field);
  if (!in.Be32(parsed.width) || !in.Be32(parsed.height) || !in.Be32(parsed.depth) ||
      !in.Be32(parsed.colors) || !in.Be32(length) || in.left() < length) {
    return false;
  }
  *dataOffset = size - in.left();
  *dataSize = length;
  picture = std::move(parsed);
  return true;
}

int32_t DecodePictureComment(std::string_view text, TagPicture& picture) {
  picture = TagPicture{};
  if (text.size() > kMaxCommentHeaderBytes) return COMMENTS_MALFORMED;
  const int64_t size = Base64DecodedSize(text);
  if (size < 0) return COMMENTS_MALFORMED;
  try {
    std::vector<unsigned char> block(static_cast<size_t>(size));
    TagPicture parsed;
    size_t offset = 0;
    size_t bytes = 0;
    if (!DecodeBase64(text, block.data()) ||
        !ParsePictureBlock(block.data(), block.size(), parsed, &offset, &bytes)) {
      return COMMENTS_MALFORMED;
    }
    // The block's buffer becomes the picture's: its bytes moved to the front.
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(offset));
    block.resize(bytes);
    parsed.data = std::move(block);
    picture = std::move(parsed);
  } catch (const std::bad_alloc&) {
    return COMMENTS_MALFORMED;
  }
  return 1;
}

}  // namespace tonmerle
