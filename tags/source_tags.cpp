#include "tags/source_tags.h"

#include <taglib/flacpicture.h>
#include <taglib/tbytevector.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_order.h"
#include "platform/chunk_walk.h"
#include "platform/container_probe.h"
#include "tags/image_size.h"
#include "tags/vorbis_comment.h"
#include "tags/wav_tags.h"

namespace tonmerle {
namespace {

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The FLAC metadata blocks read within the caps, into comments and pictures.
class FlacReader {
 public:
  FlacReader(ByteSource& file, TagWork& work) : file_(file), work_(work) {}

  // The comments of a VORBIS_COMMENT block whose body spans [from, end), one by one: an
  // entry over a cap is passed over unread.
  bool Comments(uint64_t from, uint64_t end, TagList& tags, TagList& pictures) {
    std::string bytes;
    if (end - from < 8 || !file_.Read(from, 4, bytes)) return true;
    uint64_t p = from + 4 + GetLe32(Bytes(bytes));  // past the vendor string
    if (p + 4 > end || !file_.Read(p, 4, bytes)) return true;
    const uint32_t count = GetLe32(Bytes(bytes));
    p += 4;
    for (uint32_t i = 0; i < count && p + 4 <= end && !budget_.full(); ++i) {
      if (i % 64 == 63 && !work_.KeepGoing()) return false;
      if (!file_.Read(p, 4, bytes)) break;
      const uint32_t length = GetLe32(Bytes(bytes));
      p += 4;
      if (length > end - p) break;  // cut short
      const uint64_t entry = p;
      p += length;
      // The name, and the first bytes of the value (a picture's type), tell whether it
      // comes in.
      std::string start;
      if (!file_.Read(entry, std::min<uint32_t>(length, 320), start)) break;
      const size_t equals = start.find('=');
      if (equals == std::string::npos) {
        ++withoutEquals_;
        continue;
      }
      const std::string name = UpperTagName(std::string_view(start).substr(0, equals));
      if (IsWriterName(name)) continue;
      const bool picture = name == kPictureTagName;
      const uint64_t valueBytes = length - equals - 1;
      const auto what = [&] {
        return picture ? PictureSubject(PictureCommentType(start.substr(equals + 1)))
                       : NoteSubject{.about = ABOUT_TAG, .name = name};
      };
      if (!budget_.Admit(picture, picture ? valueBytes / 4 * 3 : valueBytes, work_, what)) {
        continue;
      }
      std::string text;
      if (!file_.Read(entry, length, text)) break;
      std::string_view value = std::string_view(text).substr(equals + 1);
      // Readers take a value up to its first NUL byte; what follows it would travel unseen.
      if (const size_t nul = value.find('\0'); nul != std::string_view::npos && !picture) {
        value = value.substr(0, nul);
        work_.AddNote({.kind = NOTE_CUT_AT_NUL, .subject = {.about = ABOUT_TAG, .name = name}});
      }
      if (AddTag(picture ? pictures : tags, name, value) != TAG_EDIT_OK) {
        work_.AddNote({.kind = NOTE_NOT_A_COMMENT, .subject = {.about = ABOUT_TAG, .name = name}});
      }
    }
    return true;
  }

  // Comments without '=' passed over so far, and the budget the file's tags share.
  uint32_t withoutEquals() const { return withoutEquals_; }
  TagBudget& budget() { return budget_; }

  // A PICTURE block whose body spans [from, end), its file within the caps.
  void Picture(uint64_t from, uint64_t end, TagList& pictures) {
    std::string bytes;
    if (end - from < 4 || !file_.Read(from, 4, bytes)) return;
    const uint32_t type = GetBe32(Bytes(bytes));
    if (!budget_.Admit(true, end - from, work_, [&] { return PictureSubject(type); })) return;
    if (!file_.Read(from, static_cast<uint32_t>(end - from), bytes)) return;
    TagLib::FLAC::Picture block;
    if (!block.parse(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())))) {
      work_.AddNote({.kind = NOTE_PICTURE_DAMAGED, .subject = PictureSubject(type)});
      return;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    TagPicture picture;
    picture.type = static_cast<uint32_t>(block.type());
    picture.mimeType = block.mimeType().to8Bit(true);
    picture.description = block.description().to8Bit(true);
    picture.width = static_cast<uint32_t>(block.width());
    picture.height = static_cast<uint32_t>(block.height());
    picture.depth = static_cast<uint32_t>(block.colorDepth());
    picture.colors = static_cast<uint32_t>(block.numColors());
    {
      const TagLib::ByteVector data = block.data();
      picture.data.assign(data.begin(), data.end());
    }
    ImageSize size;
    if (picture.width == 0 && picture.height == 0 &&
        ReadImageSize(picture.data.data(), picture.data.size(), size)) {
      picture.width = size.width;
      picture.height = size.height;
      picture.depth = size.depth;
      picture.colors = size.colors;
    }
    std::string text;
    // The budget held no picture above its cap: a refusal here is memory running out.
    if (EncodePictureComment(picture, text) != 1) throw std::bad_alloc();
    AddTag(pictures, kPictureTagName, text);
  }

 private:
  ByteSource& file_;
  TagWork& work_;
  TagBudget budget_;
  uint32_t withoutEquals_ = 0;
};

// Adds the entries of an ID3v2 tag in front of a FLAC stream (`id3`: text entries, then
// pictures) to the FLAC's own: a name the FLAC's comments give keeps their values, and a
// different value of the ID3v2 tag is named in a note.
void MergeId3v2(TagList& id3, TagList& tags, TagList& pictures, TagWork& work) {
  std::vector<std::string> own;
  for (const TagEntry& e : tags.entries) own.push_back(e.name);
  std::vector<std::string> noted;
  for (TagEntry& e : id3.entries) {
    if (e.name == kPictureTagName) {
      pictures.entries.push_back(std::move(e));
      continue;
    }
    if (std::find(own.begin(), own.end(), e.name) == own.end()) {
      tags.entries.push_back(std::move(e));
      continue;
    }
    const bool same = std::any_of(tags.entries.begin(), tags.entries.end(), [&](const TagEntry& t) {
      return t.name == e.name && t.value == e.value;
    });
    if (!same && std::find(noted.begin(), noted.end(), e.name) == noted.end()) {
      noted.push_back(e.name);
      work.AddNote({.kind = NOTE_GIVEN_BY_OTHER_TAG,
                    .subject = {.about = ABOUT_FIELD, .name = e.name, .source = "ID3v2"}});
    }
  }
}

int32_t ReadFlac(const std::filesystem::path& path, TagList& tags, TagWork& work) {
  ByteSource file(path);
  if (!file.open()) return SOURCE_TAGS_FAILED;
  std::string bytes;
  uint64_t p = 0;
  // An ID3v2 tag some writers put before the stream: read after the FLAC's own comments.
  if (file.Read(0, 10, bytes)) p = Id3v2TagEnd(Bytes(bytes));
  if (!file.Read(p, 4, bytes) || bytes != "fLaC") return SOURCE_TAGS_FAILED;
  const uint64_t id3End = p;
  p += 4;
  FlacReader reader(file, work);
  TagList pictures;
  // Blocks past a few thousand are no FLAC file's: noise, or a crafted file.
  for (uint32_t walked = 0; walked < 4 * kMaxTagEntries; ++walked) {
    if (!work.KeepGoing()) return SOURCE_TAGS_STOPPED;
    if (!file.Read(p, 4, bytes)) break;
    const auto* h = Bytes(bytes);
    const bool last = (h[0] & 0x80) != 0;
    const unsigned type = h[0] & 0x7F;
    const uint32_t length = GetBe24(h + 1);
    const uint64_t body = p + 4;
    const uint64_t end = body + std::min<uint64_t>(length, file.size() - body);
    if (type == 4) {
      if (!reader.Comments(body, end, tags, pictures)) return SOURCE_TAGS_STOPPED;
    } else if (type == 6) {
      reader.Picture(body, end, pictures);
    } else if (type == 127) {
      break;  // not a block: the audio, or damage
    }
    if (last) break;
    p = body + length;
  }
  if (const uint32_t n = reader.withoutEquals(); n != 0) {
    work.AddNote({.kind = NOTE_NOT_A_COMMENT, .subject = {.about = ABOUT_NO_EQUALS, .number = n}});
  }
  if (id3End != 0) {
    TagList id3;
    switch (ReadId3v2TagAt(file, 0, id3End, reader.budget(), id3, &work)) {
      case WAV_TAGS_READ:
        MergeId3v2(id3, tags, pictures, work);
        break;
      case WAV_TAGS_STOPPED:
        return SOURCE_TAGS_STOPPED;
      case WAV_TAGS_NO_MEMORY:
        throw std::bad_alloc();
      default:
        work.AddNote({.kind = NOTE_TAGS_UNREADABLE, .subject = {.about = ABOUT_ID3_TAG}});
        break;
    }
  }
  for (TagEntry& e : pictures.entries) tags.entries.push_back(std::move(e));
  return SOURCE_TAGS_READ;
}

// An AIFF file's tags, or a WAV file's, through the WAV tag reader.
int32_t ReadChunkTags(const std::filesystem::path& path, TagList& tags, TagWork& work,
                      const std::string& charset) {
  switch (ReadWavTags(path, tags, 0, 0, &work, charset)) {
    case WAV_TAGS_READ:
      return SOURCE_TAGS_READ;
    case WAV_TAGS_NO_MEMORY:
      return SOURCE_TAGS_NO_MEMORY;
    case WAV_TAGS_STOPPED:
      return SOURCE_TAGS_STOPPED;
    default:
      return SOURCE_TAGS_FAILED;
  }
}

// Whether a Wave64 or CAF file holds a chunk of tags (W64: "list", "bext" or "id3 " by the
// first bytes of its GUID; CAF: "info"), which are not read here; false when it cannot
// be walked.
bool HoldsUnreadTags(const std::filesystem::path& path, bool caf) {
  ByteSource file(path);
  const auto readHeader = [&file](uint64_t at, unsigned char* out, uint32_t count) {
    return file.Read(at, count, out);
  };
  // Chunks past a few thousand are no sound file's: noise, or a crafted file.
  ChunkWalk walk(caf ? CHUNKS_CAF : CHUNKS_WAVE64, file.size(), 4 * kMaxTagEntries);
  for (Chunk chunk; walk.Next(readHeader, chunk);) {
    if (caf ? chunk.Is("info") : (chunk.Is("list") || chunk.Is("bext") || chunk.Is("id3 "))) {
      return true;
    }
    if (chunk.next - chunk.at > file.size() - chunk.at) break;  // it runs past the end
  }
  return false;
}

}  // namespace

int32_t ReadSourceTags(const std::filesystem::path& path, TagList& tags, TagWork* work,
                       const std::string& charset) {
  tags = TagList{};
  TagWork quiet;
  TagWork& doing = work != nullptr ? *work : quiet;
  int32_t result = SOURCE_TAGS_NONE;
  try {
    ByteSource probe(path);
    const auto read = [&probe](uint64_t at, unsigned char* out, uint32_t count) {
      return probe.Read(at, count, out);
    };
    switch (ProbeContainer(read)) {
      case CONTAINER_FLAC:
        result = ReadFlac(path, tags, doing);
        break;
      case CONTAINER_AIFF:
      case CONTAINER_WAVE:
        result = ReadChunkTags(path, tags, doing, charset);
        break;
      case CONTAINER_WAVE64:
      case CONTAINER_CAF:
        result = HoldsUnreadTags(path, ProbeContainer(read) == CONTAINER_CAF) ? SOURCE_TAGS_NONE
                                                                              : SOURCE_TAGS_READ;
        break;
      default:
        result = SOURCE_TAGS_FAILED;
        break;
    }
  } catch (const std::bad_alloc&) {
    result = SOURCE_TAGS_NO_MEMORY;
  } catch (...) {
    result = SOURCE_TAGS_FAILED;
  }
  if (result != SOURCE_TAGS_READ) tags = TagList{};
  return result;
}

}  // namespace tonmerle
