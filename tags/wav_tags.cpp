#include "tags/wav_tags.h"

#include <iconv.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "tags/image_size.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

namespace {

// INFO field ids and the comment names they carry. Several ids may give one name (the
// track number has two in use); the first id of a name is the one written.
struct InfoField {
  const char* id;
  std::string_view name;
};
constexpr InfoField kInfoFields[] = {
    {"INAM", "TITLE"},     {"IART", "ARTIST"},   {"IPRD", "ALBUM"},       {"ICRD", "DATE"},
    {"IGNR", "GENRE"},     {"ICMT", "COMMENT"},  {"IPRT", "TRACKNUMBER"}, {"ITRK", "TRACKNUMBER"},
    {"ICOP", "COPYRIGHT"}, {"ILNG", "LANGUAGE"},
};

const char* InfoIdFor(std::string_view name) {
  for (const InfoField& f : kInfoFields) {
    if (f.name == name) return f.id;
  }
  return nullptr;
}

// Names that describe the program that wrote a file rather than the recording.
bool IsWriterName(std::string_view name) { return name == "ENCODER" || name == "ENCODING"; }

// CP932 text to UTF-8; false when the bytes are not CP932.
bool Cp932ToUtf8(std::string_view bytes, std::string& utf8) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in(bytes);
  std::string out(bytes.size() * 3 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || inLeft != 0) return false;
  out.resize(out.size() - outLeft);
  utf8 = std::move(out);
  return IsValidUtf8(utf8);
}

// TagLib's INFO text decoder, replaced for the whole process: UTF-8 when the bytes are
// UTF-8, else CP932, else Latin-1. The text ends at its first NUL (INFO texts are
// terminated, and some writers pad them further).
class InfoTextDecoder : public TagLib::RIFF::Info::StringHandler {
 public:
  TagLib::String parse(const TagLib::ByteVector& data) const override {
    std::string_view bytes(data.data(), data.size());
    bytes = bytes.substr(0, bytes.find('\0'));
    if (IsValidUtf8(bytes)) return TagLib::String(std::string(bytes), TagLib::String::UTF8);
    std::string utf8;
    if (Cp932ToUtf8(bytes, utf8)) return TagLib::String(utf8, TagLib::String::UTF8);
    return TagLib::String(std::string(bytes), TagLib::String::Latin1);
  }
};

void InstallInfoTextDecoder() {
  static const InfoTextDecoder decoder;
  // A function-local static is set up once, safely against other threads.
  static const bool installed = [] {
    TagLib::RIFF::Info::Tag::setStringHandler(&decoder);
    return true;
  }();
  (void)installed;
}

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

void ReadId3v2(const TagLib::ID3v2::Tag& id3, TagList& tags) {
  const TagLib::PropertyMap properties = id3.properties();
  for (const auto& [key, values] : properties) {
    const std::string name = Utf8(key);
    if (IsWriterName(name)) continue;
    for (const TagLib::String& value : values) AddTag(tags, name, Utf8(value));
  }
}

void ReadInfo(const TagLib::RIFF::Info::Tag& info, TagList& tags) {
  const TagLib::RIFF::Info::FieldListMap fields = info.fieldListMap();
  for (const InfoField& f : kInfoFields) {
    if (FindTag(tags, f.name) != nullptr) continue;  // from ID3v2, or an earlier id
    const auto it = fields.find(TagLib::ByteVector(f.id, 4));
    if (it == fields.end() || it->second.isEmpty()) continue;
    AddTag(tags, f.name, Utf8(it->second));
  }
}

// Every picture, in frame order, with its pixel size read from the picture itself (the
// ID3v2 frame has no field for it) and a MIME type from the header where the frame has none.
void ReadPictures(const TagLib::ID3v2::Tag& id3, TagList& tags) {
  const auto& frames = id3.frameListMap();
  const auto it = frames.find("APIC");
  if (it == frames.end()) return;
  for (const TagLib::ID3v2::Frame* frame : it->second) {
    const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (apic == nullptr) continue;
    TagPicture picture;
    picture.type = static_cast<uint32_t>(apic->type());
    picture.mimeType = Utf8(apic->mimeType());
    picture.description = Utf8(apic->description());
    {
      const TagLib::ByteVector data = apic->picture();
      picture.data.assign(data.begin(), data.end());
    }
    ImageSize size;
    if (ReadImageSize(picture.data.data(), picture.data.size(), size)) {
      picture.width = size.width;
      picture.height = size.height;
      picture.depth = size.depth;
      picture.colors = size.colors;
      if (picture.mimeType.empty() || picture.mimeType == "image/")
        picture.mimeType = size.mimeType;
    }
    std::string text;
    // The view held no picture above its cap: a refusal here is memory running out.
    if (EncodePictureComment(picture, text) != 1) throw std::bad_alloc();
    AddTag(tags, kPictureTagName, text);
  }
}

void AppendLe32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One RIFF chunk: id, size, body and the pad byte after an odd size.
void AppendChunk(std::vector<unsigned char>& out, const char* id, const TagLib::ByteVector& body) {
  out.insert(out.end(), id, id + 4);
  AppendLe32(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

TagLib::String FromUtf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

TagLib::ByteVector RenderId3v2(const std::vector<const TagEntry*>& entries, TagWork* work) {
  TagLib::ID3v2::Tag id3;
  TagLib::PropertyMap properties;
  std::vector<const TagEntry*> pictures;
  for (const TagEntry* e : entries) {
    if (e->name == kPictureTagName) {
      pictures.push_back(e);
    } else {
      properties[FromUtf8(e->name)].append(FromUtf8(e->value));
    }
  }
  id3.setProperties(properties);
  for (const TagEntry* e : pictures) {
    TagPicture picture;
    if (DecodePictureComment(e->value, picture) != 1) {
      if (work != nullptr) {
        work->Note(NotCarried(PictureNoteName(PictureCommentType(e->value)), kNoteDamagedPicture));
      }
      continue;
    }
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setTextEncoding(TagLib::String::UTF8);
    frame->setMimeType(FromUtf8(picture.mimeType));
    frame->setDescription(FromUtf8(picture.description));
    frame->setType(picture.type <= 20
                       ? static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type)
                       : TagLib::ID3v2::AttachedPictureFrame::Other);
    frame->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(picture.data.data()),
                                         static_cast<unsigned int>(picture.data.size())));
    id3.addFrame(frame);  // the tag owns it from here
  }
  return id3.render(TagLib::ID3v2::v4);
}

int32_t ReadWavFile(TagLib::RIFF::WAV::File& file, TagList& tags) {
  if (!file.isValid()) return WAV_TAGS_NOT_WAV;
  // TagLib takes files that are no RIFF WAVE file at all as valid, with no tags.
  file.seek(0);
  const TagLib::ByteVector head = file.readBlock(12);
  if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE") {
    return WAV_TAGS_NOT_WAV;
  }
  TagList read;
  if (file.hasID3v2Tag()) ReadId3v2(*file.ID3v2Tag(), read);
  if (file.hasInfoTag()) ReadInfo(*file.InfoTag(), read);
  if (file.hasID3v2Tag()) ReadPictures(*file.ID3v2Tag(), read);
  tags = std::move(read);
  return WAV_TAGS_READ;
}

}  // namespace

int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset,
                    uint64_t trailingOffset, TagWork* work) {
  tags = TagList{};
  TagWork quiet;
  TagWork& doing = work != nullptr ? *work : quiet;
  try {
    InstallInfoTextDecoder();
    // TagLib sees the file's chunks within the caps only, never the file itself.
    TagLib::ByteVector image;
    {
      std::string view;
      switch (GatherWavTagView(path, dataOffset, trailingOffset, doing, view)) {
        case TAG_VIEW_OK:
          break;
        case TAG_VIEW_NOT_RIFF:
          return WAV_TAGS_NOT_WAV;
        case TAG_VIEW_NO_MEMORY:
          return WAV_TAGS_NO_MEMORY;
        case TAG_VIEW_STOPPED:
          return WAV_TAGS_STOPPED;
        default:
          return WAV_TAGS_FAILED;
      }
      image = TagLib::ByteVector(view.data(), static_cast<unsigned int>(view.size()));
    }
    TagLib::ByteVectorStream stream(image);
    TagLib::RIFF::WAV::File file(&stream, false);
    const int32_t read = ReadWavFile(file, tags);
    if (read == WAV_TAGS_READ && !doing.KeepGoing()) {
      tags = TagList{};
      return WAV_TAGS_STOPPED;
    }
    return read;
  } catch (const std::bad_alloc&) {
    tags = TagList{};
    return WAV_TAGS_NO_MEMORY;
  } catch (...) {
    tags = TagList{};
    return WAV_TAGS_FAILED;
  }
}

int32_t RenderWavTagChunks(const TagList& tags, std::vector<unsigned char>& chunks, TagWork* work) {
  chunks.clear();
  try {
    std::vector<const TagEntry*> kept;
    std::map<std::string, int> seen;
    bool needsId3 = false;
    TagLib::RIFF::Info::Tag info;
    for (const TagEntry& e : tags.entries) {
      if (!IsValidTagName(e.name) || !IsValidUtf8(e.value)) continue;
      const std::string name = UpperTagName(e.name);
      if (IsWriterName(name)) continue;
      kept.push_back(&e);
      const char* id = InfoIdFor(name);
      if (id == nullptr || ++seen[name] > 1) {
        needsId3 = true;
      } else if (!e.value.empty()) {
        info.setFieldText(TagLib::ByteVector(id, 4), FromUtf8(e.value));
      }
    }
    const TagLib::ByteVector infoBody = info.render();  // "INFO" and the fields, or nothing
    if (!infoBody.isEmpty()) AppendChunk(chunks, "LIST", infoBody);
    if (needsId3) AppendChunk(chunks, "id3 ", RenderId3v2(kept, work));
    if (chunks.size() > static_cast<size_t>(INT32_MAX)) {
      chunks.clear();
      return -1;
    }
    return static_cast<int32_t>(chunks.size());
  } catch (...) {
    chunks.clear();
    return -1;
  }
}

}  // namespace tonmerle
