#include "tags/id3_frames.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_order.h"
#include "tags/image_size.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

namespace {

// "n/m" split into the number and the total, the Vorbis comment way.
void SplitCount(TagList& tags, std::string_view numberName, std::string_view totalName) {
  const std::string* number = FindTag(tags, numberName);
  if (number == nullptr) return;
  const size_t slash = number->find('/');
  if (slash == std::string::npos) return;
  const std::string count = number->substr(0, slash);
  const std::string total = number->substr(slash + 1);
  if (count.empty()) return;
  ReplaceTag(tags, numberName, count);
  if (!total.empty() && FindTag(tags, totalName) == nullptr) AddTag(tags, totalName, total);
}

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

// A text frame that holds bytes but whose text came out empty: TagLib could not decode it.
// Its frame id (a TXXX frame's description), or empty.
std::string LostTextName(const TagLib::ID3v2::Frame& frame) {
  const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(&frame);
  if (text == nullptr || frame.size() <= 1) return {};
  TagLib::StringList fields = text->fieldList();
  const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(&frame);
  std::string name;
  if (user != nullptr) {
    name = Utf8(user->description()).empty() ? std::string("TXXX") : Utf8(user->description());
    if (!fields.isEmpty()) fields.erase(fields.begin());  // the description
  } else {
    name.assign(frame.frameID().data(), frame.frameID().size());
  }
  const bool empty = std::all_of(fields.begin(), fields.end(),
                                 [](const TagLib::String& s) { return s.isEmpty(); });
  return empty ? name : std::string();
}

// The language and description of a frame, as the entry "ID3_FRAME:<name>" gives them.
constexpr std::string_view kFrameDetailPrefix = "ID3_FRAME:";

struct FrameDetail {
  std::string id;  // "COMM", "USLT", "TXXX"
  std::string language;
  std::string description;
  bool operator==(const FrameDetail&) const = default;
  std::string Text() const { return id + "/" + language + "/" + description; }
};

std::string Language(const TagLib::ByteVector& code) {
  return code.size() == 3 ? std::string(code.data(), 3) : std::string("XXX");
}

// The detail of a comment, lyrics or user text frame; false for other frames.
bool DetailOf(const TagLib::ID3v2::Frame& frame, FrameDetail& detail) {
  if (const auto* c = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(&frame)) {
    detail = {"COMM", Language(c->language()), Utf8(c->description())};
  } else if (const auto* l =
                 dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(&frame)) {
    detail = {"USLT", Language(l->language()), Utf8(l->description())};
  } else if (const auto* u =
                 dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(&frame)) {
    detail = {"TXXX", "", Utf8(u->description())};
  } else {
    return false;
  }
  return true;
}

// The names and values a frame of those kinds gives through TagLib.
TagLib::PropertyMap PropertiesOf(const TagLib::ID3v2::Frame& frame) {
  if (const auto* c = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(&frame)) {
    return c->asProperties();
  }
  if (const auto* l = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(&frame)) {
    return l->asProperties();
  }
  if (const auto* u = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(&frame)) {
    return u->asProperties();
  }
  return {};
}

// The detail of the frame TagLib makes for one value of `name`, or an empty id when it
// makes another kind of frame.
FrameDetail DefaultDetail(const TagLib::String& name) {
  TagLib::ID3v2::Tag made;
  TagLib::PropertyMap one;
  one[name] = TagLib::StringList(TagLib::String("x"));
  made.setProperties(one);
  FrameDetail detail;
  if (!made.frameList().isEmpty()) DetailOf(*made.frameList().front(), detail);
  return detail;
}

// A comment in English, the language taggers give every comment they write, says no more
// than the comment TagLib makes for its name: the entry alone carries it.
bool IsPlainComment(const FrameDetail& detail, const FrameDetail& made) {
  return detail.id == "COMM" && made.id == "COMM" && detail.language == "eng" &&
         detail.description == made.description;
}

bool ParseDetail(const std::string& text, FrameDetail& detail) {
  if (text.size() < 6 || text[4] != '/') return false;
  const size_t slash = text.find('/', 5);
  if (slash == std::string::npos) return false;
  detail = {text.substr(0, 4), text.substr(5, slash - 5), text.substr(slash + 1)};
  if (detail.id == "TXXX") return detail.language.empty();
  return (detail.id == "COMM" || detail.id == "USLT") && detail.language.size() == 3;
}

// A comment or lyrics frame (they take the same fields).
template <typename Frame>
TagLib::ID3v2::Frame* MakeFrameWithLanguage(const TagLib::ByteVector& language,
                                            const TagLib::String& description,
                                            const TagLib::String& text) {
  auto* frame = new Frame(TagLib::String::UTF8);
  frame->setLanguage(language);
  frame->setDescription(description);
  frame->setText(text);
  return frame;
}

// A frame for `text` with the detail given.
TagLib::ID3v2::Frame* MakeFrame(const FrameDetail& detail, const TagLib::String& text) {
  const TagLib::String description(detail.description, TagLib::String::UTF8);
  const TagLib::ByteVector language(detail.language.data(),
                                    static_cast<unsigned int>(detail.language.size()));
  if (detail.id == "COMM") {
    return MakeFrameWithLanguage<TagLib::ID3v2::CommentsFrame>(language, description, text);
  }
  if (detail.id == "USLT") {
    return MakeFrameWithLanguage<TagLib::ID3v2::UnsynchronizedLyricsFrame>(language, description,
                                                                           text);
  }
  return new TagLib::ID3v2::UserTextIdentificationFrame(description, TagLib::StringList(text),
                                                        TagLib::String::UTF8);
}

// Removes one value of `name` from the map.
void TakeOut(TagLib::PropertyMap& properties, const TagLib::String& name,
             const TagLib::String& value) {
  if (!properties.contains(name)) return;
  TagLib::StringList values = properties[name];
  const auto it = values.find(value);
  if (it == values.end()) return;
  values.erase(it);
  if (values.isEmpty()) {
    properties.erase(name);
  } else {
    properties.replace(name, values);
  }
}

void AddId3Value(TagList& tags, TagWork& work, const std::string& name,
                 const TagLib::String& value) {
  if (value.isEmpty()) return;  // nothing to carry (a text that cannot be decoded is noted)
  if (AddTag(tags, name, Utf8(value)) != TAG_EDIT_OK) {
    work.AddNote({.kind = NOTE_NOT_A_COMMENT,
                  .subject = {.about = ABOUT_FIELD, .name = name, .source = "ID3v2"}});
  }
}

TagLib::String FromUtf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// The number and its total as ID3v2 writes them ("3/12"), when both are single values.
void MergeCount(TagLib::PropertyMap& properties, const char* numberName,
                std::initializer_list<const char*> totalNames) {
  if (!properties.contains(numberName) || properties[numberName].size() != 1) return;
  const TagLib::String number = properties[numberName].front();
  if (number.find("/") >= 0) return;
  for (const char* totalName : totalNames) {
    if (!properties.contains(totalName) || properties[totalName].size() != 1) continue;
    properties.replace(numberName,
                       TagLib::StringList(number + "/" + properties[totalName].front()));
    properties.erase(totalName);
    return;
  }
}

}  // namespace

void ReadId3v2(const TagLib::ID3v2::Tag& id3, TagList& tags, TagWork& work) {
  TagLib::PropertyMap properties = id3.properties();
  std::map<std::string, FrameDetail> defaults;  // DefaultDetail by name
  // Comment, lyrics and user text frames one by one, with their details where needed.
  for (const TagLib::ID3v2::Frame* frame : id3.frameList()) {
    FrameDetail detail;
    if (!DetailOf(*frame, detail)) continue;
    const TagLib::PropertyMap own = PropertiesOf(*frame);
    for (const auto& [key, values] : own) {
      const std::string name = Utf8(key);
      for (const TagLib::String& value : values) TakeOut(properties, key, value);
      if (IsWriterName(name) || values.isEmpty()) continue;
      const auto known = defaults.find(name);
      const FrameDetail& made = known != defaults.end()
                                    ? known->second
                                    : defaults.emplace(name, DefaultDetail(key)).first->second;
      const bool plain = made == detail || IsPlainComment(detail, made);
      for (const TagLib::String& value : values) {
        AddId3Value(tags, work, name, value);
        if (!plain && !value.isEmpty()) {
          AddTag(tags, std::string(kFrameDetailPrefix) + name, detail.Text());
        }
      }
    }
  }
  for (const auto& [key, values] : properties) {
    const std::string name = Utf8(key);
    if (IsWriterName(name)) continue;
    for (const TagLib::String& value : values) AddId3Value(tags, work, name, value);
  }
  for (const TagLib::ID3v2::Frame* frame : id3.frameList()) {
    const std::string lost = LostTextName(*frame);
    if (!lost.empty()) {
      work.AddNote(
          {.kind = NOTE_TEXT_UNDECODABLE, .subject = {.about = ABOUT_ID3_TEXT, .name = lost}});
    }
  }
  SplitCount(tags, "TRACKNUMBER", "TRACKTOTAL");
  SplitCount(tags, "DISCNUMBER", "DISCTOTAL");
}

void ReadId3Pictures(const TagLib::ID3v2::Tag& id3, TagList& tags) {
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

namespace {

// The text frames of an ID3v2.4 tag of the entries, as TagLib renders them: the tag
// header, the frames and TagLib's padding.
TagLib::ByteVector RenderTextFrames(const std::vector<const TagEntry*>& entries, TagWork* work) {
  TagLib::ID3v2::Tag id3;
  TagLib::PropertyMap properties;
  // The frame details of the names that have them, in order.
  std::map<std::string, std::vector<FrameDetail>> details;
  for (const TagEntry* e : entries) {
    const std::string name = UpperTagName(e->name);
    FrameDetail detail;
    if (name.rfind(kFrameDetailPrefix, 0) == 0 && ParseDetail(e->value, detail)) {
      details[name.substr(kFrameDetailPrefix.size())].push_back(detail);
    }
  }
  std::vector<std::pair<FrameDetail, const TagEntry*>> detailed;
  std::map<std::string, size_t> used;
  for (const TagEntry* e : entries) {
    const std::string name = UpperTagName(e->name);
    if (name.rfind(kFrameDetailPrefix, 0) == 0) {
      continue;  // said by the frames of its name
    } else if (const auto it = details.find(name); it != details.end()) {
      const size_t n = used[name]++;
      detailed.emplace_back(it->second[std::min(n, it->second.size() - 1)], e);
    } else {
      properties[FromUtf8(e->name)].append(FromUtf8(e->value));
    }
  }
  MergeCount(properties, "TRACKNUMBER", {"TRACKTOTAL", "TOTALTRACKS"});
  MergeCount(properties, "DISCNUMBER", {"DISCTOTAL", "TOTALDISCS"});
  const TagLib::PropertyMap refused = id3.setProperties(properties);
  if (work != nullptr) {
    for (const auto& [key, values] : refused) {
      work->AddNote(
          {.kind = NOTE_NO_ID3_FRAME, .subject = {.about = ABOUT_NAME, .name = Utf8(key)}});
    }
  }
  for (const auto& [detail, e] : detailed) id3.addFrame(MakeFrame(detail, FromUtf8(e->value)));
  return id3.render(TagLib::ID3v2::v4);
}

constexpr size_t kId3HeaderBytes = 10;
constexpr size_t kFrameHeaderBytes = 10;

// Where the frames of a rendered tag end and its padding begins.
size_t EndOfFrames(const TagLib::ByteVector& tag) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(tag.data());
  size_t at = kId3HeaderBytes;
  while (at + kFrameHeaderBytes <= tag.size() && bytes[at] != 0) {
    at += kFrameHeaderBytes + GetSyncSafe32(bytes + at + 4);
  }
  return std::min<size_t>(at, tag.size());
}

void PutSyncSafe32(unsigned char* at, size_t value) {
  std::vector<unsigned char> bytes;
  AppendSyncSafe32(bytes, static_cast<uint32_t>(value));
  std::copy(bytes.begin(), bytes.end(), at);
}

// Appends the APIC frame of a picture comment to `out` as TagLib writes one in UTF-8
// (text encoding, MIME type in Latin-1, picture type, description, the picture's bytes),
// the picture decoded straight into its place; false (nothing appended) for a damaged
// picture block.
bool AppendPictureFrame(std::string_view comment, std::vector<unsigned char>& out) {
  const int64_t blockSize = Base64DecodedSize(comment);
  if (blockSize < 0) return false;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(blockSize));
  TagPicture fields;
  size_t offset = 0;
  size_t bytes = 0;
  if (!DecodeBase64(comment, out.data() + start) ||
      !ParsePictureBlock(out.data() + start, static_cast<size_t>(blockSize), fields, &offset,
                         &bytes)) {
    out.resize(start);
    return false;
  }
  const TagLib::ByteVector mime = FromUtf8(fields.mimeType).data(TagLib::String::Latin1);
  const TagLib::ByteVector description = FromUtf8(fields.description).data(TagLib::String::UTF8);
  std::vector<unsigned char> head = {
      'A', 'P', 'I', 'C', 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(TagLib::String::UTF8)};
  head.insert(head.end(), mime.begin(), mime.end());
  head.push_back(0);
  head.push_back(static_cast<unsigned char>(
      fields.type <= 20 ? fields.type
                        : static_cast<uint32_t>(TagLib::ID3v2::AttachedPictureFrame::Other)));
  head.insert(head.end(), description.begin(), description.end());
  head.push_back(0);
  PutSyncSafe32(head.data() + 4, head.size() - kFrameHeaderBytes + bytes);
  // The picture's bytes move from their place in the block to theirs in the frame.
  const size_t frameSize = head.size() + bytes;
  if (head.size() > offset) out.resize(start + frameSize);
  std::memmove(out.data() + start + head.size(), out.data() + start + offset, bytes);
  out.resize(start + frameSize);
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return true;
}

}  // namespace

void AppendId3v2Chunk(const std::vector<const TagEntry*>& entries,
                      std::vector<unsigned char>& chunks, TagWork* work,
                      void (*decoded)(const TagEntry*, void*), void* context) {
  std::vector<const TagEntry*> texts;
  std::vector<const TagEntry*> pictures;
  uint64_t pictureBytes = 0;
  for (const TagEntry* e : entries) {
    if (e->name == kPictureTagName) {
      pictures.push_back(e);
      pictureBytes += e->value.size() / 4 * 3;
    } else {
      texts.push_back(e);
    }
  }
  const TagLib::ByteVector textTag = RenderTextFrames(texts, work);
  if (textTag.size() < kId3HeaderBytes) throw std::bad_alloc();  // TagLib rendered nothing
  const size_t framesEnd = EndOfFrames(textTag);
  const size_t padding = textTag.size() - framesEnd;
  // Room for everything at once, so that no picture is copied by the vector growing.
  const size_t chunkStart = chunks.size();
  chunks.reserve(chunkStart + 8 + textTag.size() + static_cast<size_t>(pictureBytes) + 1);
  chunks.insert(chunks.end(), {'i', 'd', '3', ' ', 0, 0, 0, 0});
  chunks.insert(chunks.end(), textTag.begin(),
                textTag.begin() + static_cast<std::ptrdiff_t>(framesEnd));
  for (const TagEntry* e : pictures) {
    if (!AppendPictureFrame(e->value, chunks) && work != nullptr) {
      work->AddNote(
          {.kind = NOTE_PICTURE_DAMAGED, .subject = PictureSubject(PictureCommentType(e->value))});
    }
    if (decoded != nullptr) decoded(e, context);
  }
  chunks.insert(chunks.end(), padding, 0);
  const size_t tagSize = chunks.size() - chunkStart - 8;
  PutLe32(chunks.data() + chunkStart + 4, static_cast<uint32_t>(tagSize));
  PutSyncSafe32(chunks.data() + chunkStart + 8 + 6, tagSize - kId3HeaderBytes);
  if (tagSize % 2 != 0) chunks.push_back(0);
}

}  // namespace tonmerle
