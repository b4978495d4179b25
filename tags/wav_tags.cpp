// Chunks read and written here:
//
//   LIST/INFO   "INFO", then fields: id (4), size (4, LE), text (size bytes, NUL-ended),
//               a pad byte after an odd size.
//   bext        the BWF chunk (tags/bext.h).
//   id3 / ID3   an ID3v2 tag (tags/id3_frames.h).
//   ds64        (RF64) RIFF size (8), data size (8), sample count (8), ...
#include "tags/wav_tags.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_order.h"
#include "tags/bext.h"
#include "tags/code_page.h"
#include "tags/id3_frames.h"
#include "tags/info_ids.h"
#include "tags/xml_chunks.h"

namespace tonmerle {

namespace {

// Adds the single values of INFO and "bext" fields: a name already read (from ID3v2, or
// from an earlier field: IPRT and ITRK both give TRACKNUMBER) keeps its values, and a
// different value of it is named in a note.
class Gatherer {
 public:
  explicit Gatherer(TagWork& work) : work_(work) {}
  TagList& tags() { return tags_; }
  TagWork& work() { return work_; }
  void AddNote(Note note) { work_.AddNote(std::move(note)); }
  void Add(std::string_view name, const std::string& value, std::string_view source) {
    if (value.empty()) return;
    const std::string upper = UpperTagName(name);
    // A track or disc number "n/m" gives the number and the total apart, as ID3v2's does.
    if (const size_t slash = value.find('/'); slash != 0 && slash != std::string::npos &&
                                              (upper == "TRACKNUMBER" || upper == "DISCNUMBER")) {
      Add(name, value.substr(0, slash), source);
      Add(upper == "TRACKNUMBER" ? "TRACKTOTAL" : "DISCTOTAL", value.substr(slash + 1), source);
      return;
    }
    bool shadowed = false;
    bool same = false;
    for (const TagEntry& e : tags_.entries) {
      if (e.name != upper) continue;
      shadowed = true;
      same = same || e.value == value;
    }
    if (!shadowed) {
      if (AddTag(tags_, name, value) != TAG_EDIT_OK) {
        AddNote({.kind = NOTE_NOT_A_COMMENT, .subject = Field(name, source)});
      }
    } else if (!same && shadowNoted_.insert(upper + " " + std::string(source)).second) {
      // One note for a name of a source, however many of its values were passed over.
      AddNote({.kind = NOTE_GIVEN_BY_OTHER_TAG, .subject = Field(name, source)});
    }
  }

 private:
  static NoteSubject Field(std::string_view name, std::string_view source) {
    return {.about = ABOUT_FIELD, .name = std::string(name), .source = std::string(source)};
  }

  TagList tags_;
  std::set<std::string> shadowNoted_;  // "NAME source" already named in a note
  TagWork& work_;
};

const unsigned char* Bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// The fields of an INFO list; `label` names the list in notes ("INFO", or "AIFF" for an
// AIFF file's text chunks shown as one).
void ReadInfo(const TagLib::ByteVector& body, const std::string& forced, const char* label,
              Gatherer& out) {
  std::vector<std::string> ids;
  std::vector<std::string> raw;
  size_t p = 0;
  const size_t n = body.size();
  while (p + 8 <= n) {
    const std::string id(body.data() + p, 4);
    const uint32_t size = GetLe32(Bytes(body.data() + p + 4));
    if (size > n - p - 8) break;  // a field past the chunk's end, and all after it
    const std::string_view text = Terminated(std::string_view(body.data() + p + 8, size));
    p += 8 + size + (size & 1u);
    if (text.empty() || id == kSoftwareInfoId) continue;
    ids.push_back(id);
    raw.emplace_back(text);
  }
  std::vector<std::string_view> names;
  for (const std::string& id : ids) {
    const std::string_view name = InfoFieldName(id);
    names.push_back(name.empty() ? std::string_view(id) : name);
  }
  const std::vector<std::string> texts = DecodeChunkTexts(raw, label, names, forced, out.work());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (texts[i].empty()) continue;
    if (!IsValidTagName(names[i])) {
      out.AddNote({.kind = NOTE_INFO_ID_NOT_A_NAME,
                   .subject = {.about = ABOUT_INFO_FIELD, .name = ids[i]}});
      continue;
    }
    out.Add(names[i], texts[i], label);
  }
}

// Where the chunks of interest lie in the view of the file: offset and size of their bodies.
struct ChunkSpan {
  size_t offset = 0;
  size_t size = 0;
  bool found = false;
};
struct WavChunks {
  ChunkSpan info;  // after the "INFO" form type
  ChunkSpan bext;
  ChunkSpan id3;
  ChunkSpan ixml;
  ChunkSpan axml;
};

// Finds the first of each chunk of interest in `view`, a RIFF image of the file's chunks
// within the tag caps (GatherWavTagView: RIFF or RF64 alike, the audio left out).
void WalkChunks(const std::string& view, WavChunks& chunks) {
  const size_t size = view.size();
  size_t pos = 12;
  while (pos + 8 <= size) {
    const std::string_view id(view.data() + pos, 4);
    const size_t body = pos + 8;
    const size_t held = std::min<size_t>(GetLe32(Bytes(view.data() + pos + 4)), size - body);
    if (id == "LIST" && held >= 4 && !chunks.info.found) {
      if (view.compare(body, 4, "INFO") == 0) chunks.info = {body + 4, held - 4, true};
    } else if (id == "bext" && !chunks.bext.found) {
      chunks.bext = {body, held, true};
    } else if ((id == "id3 " || id == "ID3 ") && !chunks.id3.found) {
      chunks.id3 = {body, held, true};
    } else if (id == "iXML" && !chunks.ixml.found) {
      chunks.ixml = {body, held, true};
    } else if (id == "axml" && !chunks.axml.found) {
      chunks.axml = {body, held, true};
    }
    pos = body + held + (held & 1u);
  }
}

// The comment that carries an XML chunk whole (tags/xml_chunks.h). Its body was admitted
// as one text value; its comment, in base64 a third longer, must be one too, or a decode
// would not take it back.
void AddXmlChunk(std::string_view name, const char* chunkId, const std::string& comment,
                 Gatherer& out) {
  if (comment.size() > kMaxTagValueBytes) {
    out.AddNote({.kind = NOTE_OVER_CAP,
                 .subject = {.about = ABOUT_CHUNK, .name = chunkId},
                 .bytes = comment.size(),
                 .cap = kMaxTagValueBytes});
    return;
  }
  out.Add(name, comment, chunkId);
}

TagLib::ByteVector Span(const std::string& view, const ChunkSpan& span) {
  return TagLib::ByteVector(view.data() + span.offset, static_cast<unsigned int>(span.size));
}

// One RIFF chunk: id, size, body and the pad byte after an odd size.
template <typename Body>
void AppendChunk(std::vector<unsigned char>& out, const char* id, const Body& body) {
  out.insert(out.end(), id, id + 4);
  AppendLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

// The tags of a view of a file's tag chunks (GatherWavTagView, GatherId3TagView) into
// `tags`; `infoLabel` names its INFO list in notes. The view is let go on the way.
int32_t ReadView(std::string& view, const char* infoLabel, TagList& tags, TagWork& doing,
                 const std::string& charset) {
  WavChunks chunks;
  WalkChunks(view, chunks);
  Gatherer out(doing);
  // The chunks are taken out of the view, which is let go before TagLib parses: a tag of
  // pictures is held once as bytes and once as frames, not a third time.
  const TagLib::ByteVector info =
      chunks.info.found ? Span(view, chunks.info) : TagLib::ByteVector();
  const TagLib::ByteVector bext =
      chunks.bext.found ? Span(view, chunks.bext) : TagLib::ByteVector();
  const std::string_view ixml =
      chunks.ixml.found ? std::string_view(view).substr(chunks.ixml.offset, chunks.ixml.size)
                        : std::string_view();
  const std::string_view axml =
      chunks.axml.found ? std::string_view(view).substr(chunks.axml.offset, chunks.axml.size)
                        : std::string_view();
  std::string ixmlComment = chunks.ixml.found ? XmlChunkComment(ixml) : std::string();
  std::vector<IxmlField> ixmlFields;
  if (chunks.ixml.found) ixmlFields = IxmlFields(ixml);
  std::string axmlComment = chunks.axml.found ? XmlChunkComment(axml) : std::string();
  std::unique_ptr<TagLib::ByteVectorStream> id3Stream;
  if (chunks.id3.found)
    id3Stream = std::make_unique<TagLib::ByteVectorStream>(Span(view, chunks.id3));
  std::string().swap(view);
  std::unique_ptr<TagLib::MPEG::File> id3File;
  const TagLib::ID3v2::Tag* id3 = nullptr;
  if (id3Stream) {
    id3File = std::make_unique<TagLib::MPEG::File>(id3Stream.get(),
                                                   TagLib::ID3v2::FrameFactory::instance(), false);
    if (id3File->isValid() && id3File->hasID3v2Tag()) id3 = id3File->ID3v2Tag();
  }
  if (id3 != nullptr) ReadId3v2(*id3, out.tags(), doing);
  if (doing.KeepGoing() && chunks.info.found) ReadInfo(info, charset, infoLabel, out);
  if (doing.KeepGoing() && chunks.bext.found) {
    std::vector<BextField> fields;
    ReadBext(std::string_view(bext.data(), bext.size()), charset, doing, fields);
    for (const BextField& field : fields) out.Add(field.name, field.value, "bext");
  }
  if (doing.KeepGoing() && chunks.ixml.found) {
    for (const IxmlField& field : ixmlFields) out.Add(field.name, field.value, "iXML");
    AddXmlChunk(kIxmlChunkTagName, "iXML", ixmlComment, out);
  }
  if (doing.KeepGoing() && chunks.axml.found) {
    AddXmlChunk(kAxmlChunkTagName, "axml", axmlComment, out);
  }
  if (doing.KeepGoing() && id3 != nullptr) ReadId3Pictures(*id3, out.tags());
  if (!doing.KeepGoing()) return WAV_TAGS_STOPPED;
  tags = std::move(out.tags());
  return WAV_TAGS_READ;
}

// ReadWavTags, ReadWavStreamTags and ReadId3v2TagAt around `gather`, which fills the view
// and gives a TagViewResult.
template <typename Gather>
int32_t ReadGathered(Gather&& gather, TagList& tags, TagWork* work, const std::string& charset) {
  tags = TagList{};
  TagWork quiet;
  TagWork& doing = work != nullptr ? *work : quiet;
  try {
    // The chunks are read from a view of the file within the caps only: neither the
    // parsers here nor TagLib see a byte beyond them.
    std::string view;
    const char* infoLabel = "INFO";
    switch (gather(doing, view)) {
      case TAG_VIEW_OK:
        break;
      case TAG_VIEW_AIFF:
        infoLabel = "AIFF";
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
    return ReadView(view, infoLabel, tags, doing, charset);
  } catch (const std::bad_alloc&) {
    tags = TagList{};
    return WAV_TAGS_NO_MEMORY;
  } catch (...) {
    tags = TagList{};
    return WAV_TAGS_FAILED;
  }
}

}  // namespace

int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset,
                    uint64_t trailingOffset, TagWork* work, const std::string& charset) {
  return ReadGathered(
      [&](TagWork& doing, std::string& view) {
        return GatherWavTagView(path, dataOffset, trailingOffset, doing, view);
      },
      tags, work, charset);
}

int32_t ReadWavStreamTags(const std::string& image, TagList& tags, TagWork* work,
                          const std::string& charset) {
  return ReadGathered(
      [&](TagWork& doing, std::string& view) {
        ByteSource bytes(&image);
        return GatherWavTagView(bytes, 0, 0, doing, view);
      },
      tags, work, charset);
}

int32_t ReadId3v2TagAt(ByteSource& file, uint64_t from, uint64_t end, TagBudget& budget,
                       TagList& tags, TagWork* work) {
  return ReadGathered(
      [&](TagWork& doing, std::string& view) {
        return GatherId3TagView(file, from, end, doing, budget, view);
      },
      tags, work, std::string());
}

namespace {

// Lets go of the text of a picture entry of a list being used up.
void ReleaseValue(const TagEntry* entry, void* tags) {
  TagList& list = *static_cast<TagList*>(tags);
  const auto index = static_cast<size_t>(entry - list.entries.data());
  if (index < list.entries.size()) std::string().swap(list.entries[index].value);
}

// RenderWavTagChunks of `tags`; with `usedUp` (the same list), each picture's text goes once
// it is in `chunks`.
int32_t RenderChunks(const TagList& tags, std::vector<unsigned char>& chunks, TagWork* work,
                     TagList* usedUp) {
  chunks.clear();
  try {
    std::vector<const TagEntry*> kept;
    std::map<std::string, int> seen;
    bool needsId3 = false;
    std::map<std::string, std::string> info;  // id: text, in the order of the ids
    TagList valid;
    // The XML chunks carried whole come back as they were; the iXML fields read from the
    // chunk come back inside it, not a second time in the other chunks.
    std::vector<std::pair<const char*, std::string>> xmlChunks;
    std::vector<IxmlField> ixmlFields;
    for (const TagEntry& e : tags.entries) {
      const char* chunkId = XmlChunkIdOfTagName(e.name);
      if (chunkId == nullptr) continue;
      std::string body;
      const bool again = std::any_of(xmlChunks.begin(), xmlChunks.end(),
                                     [&](const auto& chunk) { return chunk.first == chunkId; });
      if (again || !XmlChunkFromComment(e.value, body)) {
        if (work != nullptr) {
          work->AddNote({.kind = NOTE_NOT_A_COMMENT,
                         .subject = {.about = ABOUT_NAME, .name = UpperTagName(e.name)}});
        }
        continue;
      }
      if (std::string_view(chunkId) == "iXML") ixmlFields = IxmlFields(body);
      xmlChunks.emplace_back(chunkId, std::move(body));
    }
    for (const TagEntry& e : tags.entries) {
      if (XmlChunkIdOfTagName(e.name) != nullptr) continue;
      if (std::any_of(ixmlFields.begin(), ixmlFields.end(), [&](const IxmlField& field) {
            return field.name == UpperTagName(e.name) && field.value == e.value;
          })) {
        continue;
      }
      if (!IsValidTagName(e.name) || !IsValidUtf8(e.value)) {
        if (work != nullptr && IsValidTagName(e.name)) {
          work->AddNote(
              {.kind = NOTE_VALUE_NOT_UTF8, .subject = {.about = ABOUT_NAME, .name = e.name}});
        }
        continue;
      }
      const std::string name = UpperTagName(e.name);
      if (IsWriterName(name)) continue;
      kept.push_back(&e);
      if (name != kPictureTagName) valid.entries.push_back({name, e.value});  // for bext
      if (!IsAscii(e.value)) needsId3 = true;
      const char* id = InfoIdFor(name);
      const bool ownId = id == nullptr && IsOwnInfoId(name);
      if ((id == nullptr && !ownId) || ++seen[name] > 1) {
        needsId3 = true;
      } else if (!e.value.empty()) {
        info[ownId ? name : std::string(id)] = e.value;
        if (name == "TRACKNUMBER") info["ITRK"] = e.value;
      }
    }
    const std::vector<unsigned char> bext = RenderBext(valid, work);
    if (!bext.empty()) AppendChunk(chunks, "bext", bext);
    if (!info.empty()) {
      std::vector<unsigned char> body = {'I', 'N', 'F', 'O'};
      for (const auto& [id, text] : info) {
        body.insert(body.end(), id.begin(), id.end());
        AppendLe32(body, static_cast<uint32_t>(text.size() + 1));
        body.insert(body.end(), text.begin(), text.end());
        body.push_back(0);
        if (body.size() % 2 != 0) body.push_back(0);
      }
      AppendChunk(chunks, "LIST", body);
    }
    if (needsId3) {
      AppendId3v2Chunk(kept, chunks, work, usedUp != nullptr ? &ReleaseValue : nullptr, usedUp);
    }
    for (const auto& [id, body] : xmlChunks) AppendChunk(chunks, id, body);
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

}  // namespace

int32_t RenderWavTagChunks(const TagList& tags, std::vector<unsigned char>& chunks, TagWork* work) {
  return RenderChunks(tags, chunks, work, nullptr);
}

int32_t RenderWavTagChunks(TagList&& tags, std::vector<unsigned char>& chunks, TagWork* work) {
  return RenderChunks(tags, chunks, work, &tags);
}

}  // namespace tonmerle
