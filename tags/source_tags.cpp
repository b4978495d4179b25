#include "tags/source_tags.h"

#include <FLAC/metadata.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tags/vorbis_comment.h"

namespace tonmerle {
namespace {

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

std::string LowerExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool IsWriterName(std::string_view name) { return name == "ENCODER" || name == "ENCODING"; }

void AddPicture(TagList& tags, TagPicture& picture) {
  std::string text;
  if (EncodePictureComment(picture, text) == 1) AddTag(tags, kPictureTagName, text);
}

// The Vorbis comments of a FLAC file in the order the file holds them (TagLib gives them
// sorted by name); false when libFLAC cannot read the block.
bool ReadFlacCommentsInOrder(const std::filesystem::path& path, TagList& tags) {
  FLAC__StreamMetadata* block = nullptr;
  if (!FLAC__metadata_get_tags(path.c_str(), &block) || block == nullptr) return false;
  const FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
  for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
    const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
    const std::string_view text(reinterpret_cast<const char*>(entry.entry), entry.length);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name = UpperTagName(text.substr(0, equals));
    if (IsWriterName(name) || name == kPictureTagName) continue;
    AddTag(tags, name, text.substr(equals + 1));  // refuses what breaks the naming rules
  }
  FLAC__metadata_object_delete(block);
  return true;
}

void ReadFlac(const std::filesystem::path& path, TagList& tags) {
  TagLib::FLAC::File file(path.c_str(), false);
  if (!file.isValid()) return;
  if (!ReadFlacCommentsInOrder(path, tags) && file.hasXiphComment()) {
    const TagLib::Ogg::FieldListMap fields = file.xiphComment()->fieldListMap();
    for (const auto& [key, values] : fields) {
      const std::string name = UpperTagName(Utf8(key));
      if (IsWriterName(name) || name == kPictureTagName) continue;
      for (const TagLib::String& value : values) AddTag(tags, name, Utf8(value));
    }
  }
  for (const TagLib::FLAC::Picture* block : file.pictureList()) {
    TagPicture picture;
    picture.type = static_cast<uint32_t>(block->type());
    picture.mimeType = Utf8(block->mimeType());
    picture.description = Utf8(block->description());
    picture.width = static_cast<uint32_t>(block->width());
    picture.height = static_cast<uint32_t>(block->height());
    picture.depth = static_cast<uint32_t>(block->colorDepth());
    picture.colors = static_cast<uint32_t>(block->numColors());
    const TagLib::ByteVector data = block->data();
    picture.data.assign(data.begin(), data.end());
    AddPicture(tags, picture);
  }
}

// The AIFF text chunks and the names they carry.
struct TextChunk {
  const char* id;
  std::string_view name;
};
constexpr TextChunk kTextChunks[] = {
    {"NAME", "TITLE"}, {"AUTH", "ARTIST"}, {"ANNO", "COMMENT"}, {"(c) ", "COPYRIGHT"}};

// The texts of the AIFF text chunks, walked in the FORM's chunks (big-endian sizes).
void ReadAiffTexts(const std::filesystem::path& path, TagList& tags) {
  TagLib::FileStream stream(path.c_str(), true);
  if (!stream.isOpen()) return;
  const long size = stream.length();
  stream.seek(0);
  const TagLib::ByteVector head = stream.readBlock(12);
  if (head.size() < 12 || !head.startsWith("FORM")) return;
  long at = 12;
  TagList found;
  while (at + 8 <= size) {
    stream.seek(at);
    const TagLib::ByteVector chunk = stream.readBlock(8);
    if (chunk.size() < 8) break;
    const unsigned long length = chunk.toUInt(4U, true);
    if (length > static_cast<unsigned long>(size - at - 8)) break;
    for (const TextChunk& t : kTextChunks) {
      if (chunk.mid(0, 4) != TagLib::ByteVector(t.id, 4) || length > (1u << 20)) continue;
      const TagLib::ByteVector body = stream.readBlock(length);
      std::string_view bytes(body.data(), body.size());
      bytes = bytes.substr(0, bytes.find('\0'));
      if (bytes.empty()) continue;
      const std::string value =
          IsValidUtf8(bytes) ? std::string(bytes)
                             : Utf8(TagLib::String(std::string(bytes), TagLib::String::Latin1));
      AddTag(found, t.name, value);
    }
    at += 8 + static_cast<long>(length) + static_cast<long>(length & 1);
  }
  for (const TagEntry& e : found.entries) {
    if (FindTag(tags, e.name) == nullptr) AddTag(tags, e.name, e.value);
  }
}

void ReadAiff(const std::filesystem::path& path, TagList& tags) {
  TagLib::RIFF::AIFF::File file(path.c_str(), false);
  if (!file.isValid()) return;
  TagList pictures;
  if (file.hasID3v2Tag()) {
    const TagLib::ID3v2::Tag& id3 = *file.tag();
    for (const auto& [key, values] : id3.properties()) {
      const std::string name = Utf8(key);
      if (IsWriterName(name)) continue;
      for (const TagLib::String& value : values) AddTag(tags, name, Utf8(value));
    }
    const auto& frames = id3.frameListMap();
    if (const auto it = frames.find("APIC"); it != frames.end()) {
      for (const TagLib::ID3v2::Frame* frame : it->second) {
        const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (apic == nullptr) continue;
        TagPicture picture;
        picture.type = static_cast<uint32_t>(apic->type());
        picture.mimeType = Utf8(apic->mimeType());
        picture.description = Utf8(apic->description());
        const TagLib::ByteVector data = apic->picture();
        picture.data.assign(data.begin(), data.end());
        AddPicture(pictures, picture);
      }
    }
  }
  ReadAiffTexts(path, tags);
  for (const TagEntry& e : pictures.entries) tags.entries.push_back(e);
}

}  // namespace

int32_t ReadSourceTags(const std::filesystem::path& path, TagList& tags) {
  tags = TagList{};
  try {
    const std::string extension = LowerExtension(path);
    if (extension == ".flac") {
      ReadFlac(path, tags);
    } else if (extension == ".aif" || extension == ".aiff" || extension == ".aifc") {
      ReadAiff(path, tags);
    } else {
      return SOURCE_TAGS_NONE;
    }
    return SOURCE_TAGS_READ;
  } catch (...) {
    tags = TagList{};
    return SOURCE_TAGS_FAILED;
  }
}

}  // namespace tonmerle
