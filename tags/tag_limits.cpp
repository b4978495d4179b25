#include "tags/tag_limits.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/byte_order.h"
#include "platform/chunk_walk.h"

namespace tonmerle {

void TagWork::AddNote(Note note) const {
  if (notes != nullptr) notes->push_back(std::move(note));
}

bool TagWork::KeepGoing() {
  if (!stopped && keepGoing != nullptr && !keepGoing(context)) stopped = true;
  return !stopped;
}

std::string ShownChunkId(std::string_view id) {
  std::string shown;
  for (char c : id) shown.push_back(c >= 0x21 && c <= 0x7E ? c : '?');
  while (!shown.empty() && shown.back() == '?') shown.pop_back();
  return shown;
}

bool TagBudget::Admit(bool picture, uint64_t bytes, TagWork& work,
                      const std::function<NoteSubject()>& what) {
  if (entries_ >= kMaxTagEntries) {
    if (!full_) {
      work.AddNote({.kind = NOTE_OVER_ENTRY_CAP,
                    .subject = {.about = ABOUT_TAGS_AFTER, .number = kMaxTagEntries},
                    .cap = kMaxTagEntries});
    }
    full_ = true;
    return false;
  }
  const uint64_t cap = picture ? kMaxTagPictureBytes : kMaxTagValueBytes;
  uint64_t& total = picture ? pictureBytes_ : textBytes_;
  const uint64_t totalCap = picture ? kMaxTagPictureTotalBytes : kMaxTagTextTotalBytes;
  if (bytes > cap) {
    work.AddNote({.kind = NOTE_OVER_CAP, .subject = what(), .bytes = bytes, .cap = cap});
    return false;
  }
  if (total + bytes > totalCap) {
    work.AddNote({.kind = picture ? NOTE_OVER_PICTURE_TOTAL : NOTE_OVER_TEXT_TOTAL,
                  .subject = what(),
                  .bytes = bytes,
                  .cap = totalCap});
    return false;
  }
  ++entries_;
  total += bytes;
  return true;
}

ByteSource::ByteSource(const std::filesystem::path& path) : file_(path, std::ios::binary) {
  if (file_) {
    file_.seekg(0, std::ios::end);
    fileSize_ = static_cast<uint64_t>(file_.tellg());
  }
}

bool ByteSource::Read(uint64_t offset, uint32_t count, std::string& out) {
  out.clear();
  if (offset > size() || size() - offset < count) return false;
  out.resize(count);
  return Read(offset, count, reinterpret_cast<unsigned char*>(out.data()));
}

bool ByteSource::Read(uint64_t offset, uint32_t count, unsigned char* out) {
  if (offset > size() || size() - offset < count) return false;
  if (bytes_ != nullptr) {
    if (count != 0) std::memcpy(out, bytes_->data() + offset, count);
    return true;
  }
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<uint32_t>(file_.gcount()) == count;
}

namespace {

// Chunks of a WAV file that describe or pad its audio rather than tell of it: the format,
// the sample count, peak levels and envelopes, padding. The tags (LIST/INFO, bext, id3,
// iXML, axml) are carried; every other chunk is named in a note as not carried (NotCarriedChunk).
bool IsStructuralWavChunk(const std::string& id) {
  static constexpr const char* kStructural[] = {"fmt ", "data", "fact", "PEAK", "JUNK",
                                                "junk", "PAD ", "pad ", "FLLR", "filr",
                                                "ds64", "levl", "wavl", "slnt"};
  for (const char* structural : kStructural) {
    if (id == structural) return true;
  }
  return false;
}

// Notes a WAV chunk that is not carried, once per file (`noted` holds the names given so
// far); an id that is not four printable characters is no chunk a user could know.
void NotCarriedChunk(const std::string& name, std::vector<std::string>& noted, TagWork& work) {
  for (char c : name) {
    if (c < 0x20 || c > 0x7E) return;
  }
  if (std::find(noted.begin(), noted.end(), name) != noted.end()) return;
  noted.push_back(name);
  work.AddNote({.kind = NOTE_CHUNK_NOT_READ, .subject = {.about = ABOUT_CHUNK, .name = name}});
}

// Chunks past a few thousand are no sound file's: noise, or a crafted file.
constexpr uint32_t kMostChunks = 4 * kMaxTagEntries;

class ViewBuilder {
 public:
  // With `budget`, what comes in counts toward it (shared with the file's other tags).
  ViewBuilder(ByteSource& file, TagWork& work, TagBudget* budget = nullptr)
      : file_(file), work_(work), budget_(budget != nullptr ? *budget : ownBudget_) {}

  // The fields of an INFO list whose body (after "INFO") spans [from, end).
  bool Info(uint64_t from, uint64_t end, std::string& view) {
    std::string body = "INFO";
    std::string header;
    std::string field;
    uint32_t walked = 0;
    for (uint64_t p = from; p + 8 <= end; ++walked) {
      if (walked % 64 == 63 && !work_.KeepGoing()) return false;
      if (!file_.Read(p, 8, header)) break;
      const std::string id = header.substr(0, 4);
      const uint32_t size = GetLe32(reinterpret_cast<const unsigned char*>(header.data() + 4));
      if (size > end - p - 8) break;  // cut short: TagLib would stop here too
      if (budget_.Admit(false, size, work_, [&] {
            return NoteSubject{.about = ABOUT_INFO_FIELD, .name = ShownChunkId(id)};
          })) {
        if (!file_.Read(p + 8, size, field)) break;
        body += header;
        body += field;
        if (size % 2 != 0) body.push_back('\0');
      } else if (budget_.full()) {
        break;
      }
      p += 8 + uint64_t{size} + (size & 1);
    }
    if (body.size() > 4) AppendChunk(view, "LIST", body);
    return true;
  }

  // An ID3v2 tag in a chunk whose body spans [from, end).
  bool Id3(const char* chunkId, uint64_t from, uint64_t end, std::string& view) {
    std::string head;
    if (end - from < 10 || !file_.Read(from, 10, head) || head.compare(0, 3, "ID3") != 0 ||
        head[3] < 2 || head[3] > 4) {
      return Whole(chunkId, from, end, view);  // not a tag we walk: TagLib judges it
    }
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    const int major = h[3];
    const unsigned flags = h[5];
    const uint64_t tagEnd = std::min<uint64_t>(end, from + 10 + GetSyncSafe32(h + 6));
    // Before 2.4 unsynchronisation covers the whole tag, frame sizes included: such a tag
    // is undone in memory first, within the chunk cap.
    const bool wholeUnsync = (flags & 0x80) != 0 && major < 4;
    std::string undone;
    ByteSource undoneBytes(&undone);
    ByteSource& source = wholeUnsync ? undoneBytes : file_;
    uint64_t p = from + 10;
    uint64_t last = tagEnd;
    if (wholeUnsync) {
      if (tagEnd - from > kMaxTagChunkBytes) {
        work_.AddNote({.kind = NOTE_OVER_CAP,
                       .subject = {.about = ABOUT_CHUNK, .name = "ID3"},
                       .bytes = tagEnd - from,
                       .cap = kMaxTagChunkBytes});
        return true;
      }
      std::string raw;
      if (!file_.Read(from + 10, static_cast<uint32_t>(tagEnd - from - 10), raw)) return true;
      undone.reserve(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) {
        undone.push_back(raw[i]);
        if (static_cast<unsigned char>(raw[i]) == 0xFF && i + 1 < raw.size() && raw[i + 1] == 0)
          ++i;
      }
      p = 0;
      last = undone.size();
    }
    if ((flags & 0x40) != 0 && major >= 3) {  // an extended header: passed over
      std::string ext;
      if (!source.Read(p, 4, ext)) return true;
      const auto* e = reinterpret_cast<const unsigned char*>(ext.data());
      p += major == 3 ? 4 + uint64_t{GetBe32(e)} : uint64_t{GetSyncSafe32(e)};
    }
    const uint32_t headerBytes = major == 2 ? 6 : 10;
    std::string frames;
    std::string frameHead;
    std::string frame;
    for (uint32_t walked = 0; p + headerBytes <= last; ++walked) {
      if (walked % 64 == 63 && !work_.KeepGoing()) return false;
      if (!source.Read(p, headerBytes, frameHead)) break;
      const auto* f = reinterpret_cast<const unsigned char*>(frameHead.data());
      const std::string id = frameHead.substr(0, major == 2 ? 3 : 4);
      if (!std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
        break;  // padding, or the end of what can be walked
      }
      uint32_t size = 0;
      if (major == 2) {
        size = GetBe24(f + 3);
      } else if (major == 3 || (f[4] | f[5] | f[6] | f[7]) & 0x80) {
        size = GetBe32(f + 4);  // 2.3, or a 2.4 writer that did not make the size sync-safe
      } else {
        size = GetSyncSafe32(f + 4);
      }
      if (size > last - p - headerBytes) break;
      const bool picture = id == "APIC" || id == "PIC";
      const auto what = [&] {
        return picture ? PictureSubject(PictureType(source, p + headerBytes, size, major))
                       : NoteSubject{.about = ABOUT_ID3_FRAME, .name = id};
      };
      if (budget_.Admit(picture, size, work_, what)) {
        if (!source.Read(p, headerBytes + size, frame)) break;
        frames += frame;
      } else if (budget_.full()) {
        break;
      }
      p += headerBytes + uint64_t{size};
    }
    if (frames.empty()) return true;
    std::string tag = head.substr(0, 5);
    tag.push_back(static_cast<char>(flags & ~(0x40u | 0x10u | (wholeUnsync ? 0x80u : 0u))));
    AppendSyncSafe32(tag, static_cast<uint32_t>(frames.size()));
    tag += frames;
    AppendChunk(view, chunkId, tag);
    return true;
  }

  // A chunk whose body counts as one text value: a "bext" chunk (its fixed fields and
  // coding history), an "iXML" or "axml" chunk (its XML, carried whole in one comment).
  bool OneValue(const char* chunkId, uint64_t from, uint64_t end, std::string& view) {
    const auto what = [&] {
      return NoteSubject{.about = ABOUT_CHUNK, .name = ShownChunkId(chunkId)};
    };
    if (!budget_.Admit(false, end - from, work_, what)) {
      return true;
    }
    return Whole(chunkId, from, end, view);
  }

  // A text chunk of an AIFF file whose body spans [from, end), as the INFO field `infoId`
  // appended to `info` (an INFO list's body being gathered).
  bool AiffText(const char* chunkId, const char* infoId, uint64_t from, uint64_t end,
                std::string& info) {
    const auto what = [&] {
      return NoteSubject{.about = ABOUT_CHUNK, .name = ShownChunkId(chunkId)};
    };
    if (!budget_.Admit(false, end - from, work_, what)) return true;
    std::string body;
    if (!file_.Read(from, static_cast<uint32_t>(end - from), body)) return true;
    AppendChunk(info, infoId, body);
    return true;
  }

  // A chunk shown as it stands; one above `cap` is passed over (with a note when it is
  // a tag chunk, `noted`).
  bool Whole(const char* chunkId, uint64_t from, uint64_t end, std::string& view,
             uint64_t cap = kMaxTagChunkBytes, bool noted = true) {
    if (end - from > cap) {
      if (noted) {
        work_.AddNote({.kind = NOTE_OVER_CAP,
                       .subject = {.about = ABOUT_CHUNK, .name = ShownChunkId(chunkId)},
                       .bytes = end - from,
                       .cap = cap});
      }
      return true;
    }
    std::string body;
    if (!file_.Read(from, static_cast<uint32_t>(end - from), body)) return true;
    AppendChunk(view, chunkId, body);
    return true;
  }

  ByteSource& file() { return file_; }

 private:
  static void AppendChunk(std::string& view, const char* id, const std::string& body) {
    view.append(id, 4);
    AppendLe32(view, static_cast<uint32_t>(body.size()));
    view += body;
    if (body.size() % 2 != 0) view.push_back('\0');
  }

  // The picture type of an APIC (or 2.2 PIC) frame whose body starts at `at`; 0 when it
  // cannot be told.
  static uint32_t PictureType(ByteSource& source, uint64_t at, uint32_t size, int major) {
    std::string start;
    if (!source.Read(at, std::min<uint32_t>(size, 80), start) || start.size() < 2) return 0;
    size_t typeAt = 4;  // 2.2: encoding, a three-letter format
    if (major > 2) {
      const size_t nul = start.find('\0', 1);
      if (nul == std::string::npos) return 0;
      typeAt = nul + 1;
    }
    return typeAt < start.size() ? static_cast<unsigned char>(start[typeAt]) : 0;
  }

  ByteSource& file_;
  TagWork& work_;
  TagBudget ownBudget_;
  TagBudget& budget_;
};

// The AIFF text chunks and the INFO fields that carry the same values.
struct AiffTextChunk {
  const char* id;
  const char* infoId;
};
constexpr AiffTextChunk kAiffTextChunks[] = {
    {"NAME", "INAM"}, {"AUTH", "IART"}, {"ANNO", "ICMT"}, {"(c) ", "ICOP"}};

// An AIFF or AIFC file's chunks (big-endian sizes) after its 12-byte header, shown as a WAV
// file's: its ID3v2 tag as an "id3 " chunk and its text chunks as one INFO list.
bool GatherAiff(ViewBuilder& builder, TagWork& work, std::string& view) {
  ByteSource& file = builder.file();
  const uint64_t size = file.size();
  std::string info = "INFO";
  const auto readHeader = [&file](uint64_t at, unsigned char* out, uint32_t count) {
    return file.Read(at, count, out);
  };
  ChunkWalk walk(CHUNKS_AIFF, size, kMostChunks);
  for (Chunk chunk; walk.Next(readHeader, chunk);) {
    if (!work.KeepGoing()) return false;
    const uint64_t end = chunk.body + std::min<uint64_t>(chunk.size, size - chunk.body);
    bool going = true;
    if (chunk.Is("ID3 ") || chunk.Is("id3 ")) {
      going = builder.Id3("id3 ", chunk.body, end, view);
    } else {
      for (const AiffTextChunk& text : kAiffTextChunks) {
        if (chunk.Is(text.id))
          going = builder.AiffText(text.id, text.infoId, chunk.body, end, info);
      }
    }
    if (!going) return false;
  }
  if (info.size() > 4) {
    view += "LIST";
    AppendLe32(view, static_cast<uint32_t>(info.size()));
    view += info;
  }
  return true;
}

// `gather(view)` with the view emptied first, and emptied again when it throws: a
// TagViewResult.
template <typename Gather>
int32_t Guarded(std::string& view, Gather&& gather) {
  view.clear();
  try {
    return gather();
  } catch (const std::bad_alloc&) {
    view.clear();
    return TAG_VIEW_NO_MEMORY;
  } catch (...) {
    view.clear();
    return TAG_VIEW_FAILED;
  }
}

}  // namespace

int32_t GatherWavTagView(const std::filesystem::path& path, uint64_t dataOffset,
                         uint64_t trailingOffset, TagWork& work, std::string& view) {
  return Guarded(view, [&]() -> int32_t {
    ByteSource file(path);
    return GatherWavTagView(file, dataOffset, trailingOffset, work, view);
  });
}

int32_t GatherId3TagView(ByteSource& file, uint64_t from, uint64_t end, TagWork& work,
                         TagBudget& budget, std::string& view) {
  return Guarded(view, [&]() -> int32_t {
    ViewBuilder builder(file, work, &budget);
    view = "RIFF";
    AppendLe32(view, 0);
    view += "WAVE";
    if (!builder.Id3("id3 ", from, std::min(end, file.size()), view)) {
      view.clear();
      return TAG_VIEW_STOPPED;
    }
    PutLe32(reinterpret_cast<unsigned char*>(view.data() + 4),
            static_cast<uint32_t>(view.size() - 8));
    return TAG_VIEW_OK;
  });
}

int32_t GatherWavTagView(ByteSource& file, uint64_t dataOffset, uint64_t trailingOffset,
                         TagWork& work, std::string& view) {
  return Guarded(view, [&]() -> int32_t {
    if (!file.open()) return TAG_VIEW_NOT_RIFF;  // as TagLib would judge it
    const uint64_t size = file.size();
    ViewBuilder builder(file, work);
    std::string bytes;
    if (!file.Read(0, 12, bytes)) return TAG_VIEW_NOT_RIFF;
    const bool rf64 = bytes.compare(0, 4, "RF64") == 0;
    const bool aiff = bytes.compare(0, 4, "FORM") == 0 &&
                      (bytes.compare(8, 4, "AIFF") == 0 || bytes.compare(8, 4, "AIFC") == 0);
    if (!aiff &&
        ((!rf64 && bytes.compare(0, 4, "RIFF") != 0) || bytes.compare(8, 4, "WAVE") != 0)) {
      return TAG_VIEW_NOT_RIFF;
    }
    view = "RIFF";
    AppendLe32(view, 0);
    view += "WAVE";
    if (aiff) {
      if (!GatherAiff(builder, work, view)) {
        view.clear();
        return TAG_VIEW_STOPPED;
      }
      PutLe32(reinterpret_cast<unsigned char*>(view.data() + 4),
              static_cast<uint32_t>(view.size() - 8));
      return TAG_VIEW_AIFF;
    }
    uint64_t ds64Data = 0;           // an RF64 file's data size
    uint64_t otherBytes = 0;         // of the chunks that hold no tags, shown so far
    std::vector<std::string> noted;  // the chunks named as not carried
    uint64_t p = 12;
    for (uint32_t walked = 0; walked < kMostChunks; ++walked) {
      if (p + 8 > size) break;
      if (!work.KeepGoing()) {
        view.clear();
        return TAG_VIEW_STOPPED;
      }
      if (!file.Read(p, 8, bytes)) break;
      const std::string id = bytes.substr(0, 4);
      const uint32_t stated = GetLe32(reinterpret_cast<const unsigned char*>(bytes.data() + 4));
      const uint64_t body = p + 8;
      uint64_t length = stated;
      if (id == "data") {
        if (rf64 && stated == 0xFFFFFFFFu) length = ds64Data;
        view += "data";
        AppendLe32(view, 0);
        p = trailingOffset != 0 && dataOffset == body ? trailingOffset
                                                      : body + length + (length & 1);
        continue;
      }
      const uint64_t end = body + std::min<uint64_t>(length, size - body);
      bool going = true;
      if (id == "ds64" && length >= 16) {
        std::string ds64;
        if (file.Read(body, 16, ds64)) {
          ds64Data = GetLe64(reinterpret_cast<const unsigned char*>(ds64.data() + 8));
        }
      } else if (id == "LIST" && end - body >= 4 && file.Read(body, 4, bytes) && bytes == "INFO") {
        going = builder.Info(body + 4, end, view);
      } else if (id == "id3 " || id == "ID3 ") {
        going = builder.Id3(id.c_str(), body, end, view);
      } else if (id == "bext" || id == "iXML" || id == "axml") {
        going = builder.OneValue(id.c_str(), body, end, view);
      } else {
        if (id == "LIST") {
          // A list other than INFO: named by its type ("LIST/exif"). An adtl list's labels
          // travel with the cue points (wav_markers.h).
          std::string type;
          if (end - body >= 4 && file.Read(body, 4, type) && type != "adtl") {
            NotCarriedChunk("LIST/" + type, noted, work);
          }
        } else if (!IsStructuralWavChunk(id) && id != "cue ") {
          NotCarriedChunk(id, noted, work);
        }
        // Chunks that hold no tags are shown when small (fmt, cue, ...): TagLib reads
        // none of them, a reader of ours may.
        // Their bytes together stay within one value's cap: a file whose audio was
        // streamed without a size shows its audio as chunks of noise.
        if (otherBytes + (end - body) <= kMaxTagValueBytes) {
          otherBytes += end - body;
          going = builder.Whole(id.c_str(), body, end, view, kMaxTagValueBytes, false);
        }
      }
      if (!going) {
        view.clear();
        return TAG_VIEW_STOPPED;
      }
      p = body + length + (length & 1);
    }
    PutLe32(reinterpret_cast<unsigned char*>(view.data() + 4),
            static_cast<uint32_t>(view.size() - 8));
    return TAG_VIEW_OK;
  });
}

}  // namespace tonmerle
