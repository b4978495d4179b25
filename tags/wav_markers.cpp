#include "tags/wav_markers.h"

#include <FLAC/metadata.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/byte_order.h"
#include "tags/tag_limits.h"

namespace tonmerle {

namespace {

// Chunks past a few thousand are no recorder's: noise, or a crafted file.
constexpr uint32_t kMostChunks = 4096;

struct CuePoint {
  uint32_t id = 0;
  uint64_t sample = 0;
  std::string name;
};

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// "HH:MM:SS.mmm" of a sample offset at `rate`, to the nearest millisecond.
std::string ChapterTime(uint64_t sample, uint32_t rate) {
  const uint64_t ms = (sample * 1000 + rate / 2) / rate;
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

// The points of a "cue " chunk body.
void ReadCue(const std::string& body, std::vector<CuePoint>& points) {
  if (body.size() < 4) return;
  const uint32_t count = GetLe32(Bytes(body));
  for (uint64_t i = 0; i < count && 4 + 24 * (i + 1) <= body.size(); ++i) {
    const unsigned char* p = Bytes(body) + 4 + 24 * i;
    points.push_back({GetLe32(p), GetLe32(p + 20), {}});
  }
}

// The "labl" names of a LIST/adtl body (after its type).
void ReadLabels(const std::string& body, std::vector<CuePoint>& points) {
  size_t p = 4;
  while (p + 8 <= body.size()) {
    const uint32_t size = GetLe32(Bytes(body) + p + 4);
    if (size > body.size() - p - 8) break;
    if (body.compare(p, 4, "labl") == 0 && size >= 4) {
      const uint32_t id = GetLe32(Bytes(body) + p + 8);
      std::string text = body.substr(p + 12, size - 4);
      text.resize(std::min(text.size(), text.find('\0')));
      for (CuePoint& point : points) {
        if (point.id == id && point.name.empty()) point.name = text;
      }
    }
    p += 8 + size + (size & 1);
  }
}

// Seconds of "HH:MM:SS.mmm" (also fewer fraction digits) in milliseconds; false when the
// text is not of that form.
bool ParseChapterTime(const std::string& text, uint64_t& ms) {
  unsigned h = 0, m = 0, s = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u:%2u:%2u%n", &h, &m, &s, &used) != 3 || m > 59 || s > 59 ||
      used < 8 || h > 1000000) {
    return false;
  }
  uint64_t fraction = 0;
  uint64_t scale = 1000;
  size_t p = static_cast<size_t>(used);
  if (p < text.size()) {
    if (text[p] != '.' || p + 1 == text.size()) return false;
    for (++p; p < text.size(); ++p) {
      if (text[p] < '0' || text[p] > '9') return false;
      if (scale > 1) {
        scale /= 10;
        fraction += static_cast<uint64_t>(text[p] - '0') * scale;
      }
    }
  }
  ms = ((static_cast<uint64_t>(h) * 60 + m) * 60 + s) * 1000 + fraction;
  return true;
}

void AppendChunk(std::vector<unsigned char>& out, const char* id,
                 const std::vector<unsigned char>& body) {
  out.insert(out.end(), id, id + 4);
  AppendLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

}  // namespace

uint32_t TakeChapters(TagList& tags, uint32_t rate, uint64_t offset,
                      std::vector<unsigned char>& chunks, std::vector<Note>* notes) {
  std::vector<CuePoint> points;
  for (uint32_t n = 0; n < kMaxChapters && rate != 0; ++n) {
    char key[24];
    std::snprintf(key, sizeof key, "CHAPTER%03u", n);
    const std::string* time = FindTag(tags, key);
    if (time == nullptr) break;
    const std::string* name = FindTag(tags, std::string(key) + "NAME");
    uint64_t ms = 0;
    if (ParseChapterTime(*time, ms)) {
      points.push_back({n + 1, (ms * rate + 500) / 1000 + offset, name != nullptr ? *name : ""});
    } else if (notes != nullptr) {
      notes->push_back(
          {.kind = NOTE_CHAPTER_NOT_A_TIME, .subject = {.about = ABOUT_TAG, .name = key}});
    }
    RemoveTag(tags, key);
    RemoveTag(tags, std::string(key) + "NAME");
  }
  if (points.empty()) return 0;
  std::vector<unsigned char> cue;
  std::vector<unsigned char> adtl = {'a', 'd', 't', 'l'};
  AppendLe32(cue, static_cast<uint32_t>(points.size()));
  for (const CuePoint& point : points) {
    const auto sample = static_cast<uint32_t>(std::min<uint64_t>(point.sample, 0xFFFFFFFFu));
    AppendLe32(cue, point.id);
    AppendLe32(cue, sample);
    cue.insert(cue.end(), {'d', 'a', 't', 'a'});
    AppendLe32(cue, 0);
    AppendLe32(cue, 0);
    AppendLe32(cue, sample);
    if (point.name.empty()) continue;
    std::vector<unsigned char> labl;
    AppendLe32(labl, point.id);
    labl.insert(labl.end(), point.name.begin(), point.name.end());
    labl.push_back(0);
    AppendChunk(adtl, "labl", labl);
  }
  AppendChunk(chunks, "cue ", cue);
  if (adtl.size() > 4) AppendChunk(chunks, "LIST", adtl);
  return static_cast<uint32_t>(points.size());
}

namespace {

// The markers of an AIFF or AIFC file's "MARK" chunk at `from` (its body, `size` bytes):
// count (2, BE), then per marker its id (2), position (4, BE, frames) and name (a count
// byte and the text, padded to an even length).
void ReadMark(ByteSource& file, uint64_t from, uint32_t size, std::vector<CuePoint>& points) {
  std::string body;
  if (size < 2 || size > kMaxTagValueBytes || !file.Read(from, size, body)) return;
  const uint32_t count = GetBe16(Bytes(body));
  size_t p = 2;
  for (uint32_t i = 0; i < count && p + 7 <= body.size(); ++i) {
    const unsigned char* m = Bytes(body) + p;
    const size_t length = m[6];
    if (p + 7 + length > body.size()) break;
    points.push_back({GetBe16(m), GetBe32(m + 2), body.substr(p + 7, length)});
    p += 7 + length + ((length + 1) & 1);
  }
}

// The markers of the WAV file (cue points and their labels) or AIFF file (MARK) read from
// `file`, in the order the file gives them; `chunk` names where they came from in notes.
void ReadMarkers(ByteSource& file, std::vector<CuePoint>& points, const char*& chunk) {
  std::string bytes;
  if (!file.open() || !file.Read(0, 12, bytes)) return;
  const bool aiff = bytes.compare(0, 4, "FORM") == 0 &&
                    (bytes.compare(8, 4, "AIFF") == 0 || bytes.compare(8, 4, "AIFC") == 0);
  const bool wav = bytes.compare(8, 4, "WAVE") == 0 &&
                   (bytes.compare(0, 4, "RIFF") == 0 || bytes.compare(0, 4, "RF64") == 0);
  if (!aiff && !wav) return;
  chunk = aiff ? "MARK" : "cue ";
  std::string adtl;
  uint64_t p = 12;
  for (uint32_t walked = 0; walked < kMostChunks && p + 8 <= file.size(); ++walked) {
    if (!file.Read(p, 8, bytes)) break;
    const uint32_t size = aiff ? GetBe32(Bytes(bytes) + 4) : GetLe32(Bytes(bytes) + 4);
    const std::string id = bytes.substr(0, 4);
    if (aiff) {
      if (id == "MARK" && points.empty()) ReadMark(file, p + 8, size, points);
    } else {
      // Both chunks are small: a point is 24 bytes, a name a few dozen.
      const bool wanted = (id == "cue " && points.empty()) || (id == "LIST" && adtl.empty());
      if (wanted && size <= kMaxTagValueBytes && file.Read(p + 8, size, bytes)) {
        if (id == "cue ") ReadCue(bytes, points);
        if (id == "LIST" && bytes.compare(0, 4, "adtl") == 0) adtl = bytes;
      }
      if (id == "data" && size == 0xFFFFFFFFu) break;  // a streamed data size: nothing to step
    }
    p += 8 + static_cast<uint64_t>(size) + (size & 1);
  }
  if (!points.empty() && wav) ReadLabels(adtl, points);
}

// The tracks of a FLAC file's cue sheet (libFLAC reads it) as points: each track's start
// (its index 1, or its first index) in frames, numbered by the track; the lead-out track
// (170 on a CD, 255 otherwise) is the end, not a track.
void ReadCueSheet(const std::filesystem::path& path, std::vector<CuePoint>& points) {
  FLAC__StreamMetadata* block = nullptr;
  if (!FLAC__metadata_get_cuesheet(path.c_str(), &block) || block == nullptr) return;
  const FLAC__StreamMetadata_CueSheet& sheet = block->data.cue_sheet;
  for (uint32_t t = 0; t < sheet.num_tracks; ++t) {
    const FLAC__StreamMetadata_CueSheet_Track& track = sheet.tracks[t];
    if (track.number == 170 || track.number == 255 || track.num_indices == 0) continue;
    const FLAC__StreamMetadata_CueSheet_Index* start = &track.indices[0];
    for (uint32_t i = 0; i < track.num_indices; ++i) {
      if (track.indices[i].number == 1) start = &track.indices[i];
    }
    points.push_back({track.number, track.offset + start->offset, {}});
  }
  FLAC__metadata_object_delete(block);
}

}  // namespace

uint32_t AddMarkerChapters(const std::filesystem::path& path, uint32_t rate, uint64_t frames,
                           TagList& tags, std::vector<Note>* notes) {
  if (rate == 0 || FindTag(tags, "CHAPTER000") != nullptr) return 0;
  ByteSource file(path);
  std::vector<CuePoint> points;
  const char* chunk = "cue ";
  ReadMarkers(file, points, chunk);
  std::string head;
  if (points.empty() && file.open() && file.Read(0, 4, head) &&
      (head == "fLaC" || head.compare(0, 3, "ID3") == 0)) {
    chunk = "CUESHEET";
    ReadCueSheet(path, points);
  }
  if (points.empty()) return 0;
  std::stable_sort(points.begin(), points.end(),
                   [](const CuePoint& a, const CuePoint& b) { return a.sample < b.sample; });
  uint32_t added = 0;
  for (const CuePoint& point : points) {
    const std::string markerName = point.name.empty() ? std::to_string(point.id) : point.name;
    if (frames != 0 && point.sample > frames) {
      if (notes != nullptr) {
        notes->push_back(
            {.kind = NOTE_MARKER_PAST_END, .subject = {.about = ABOUT_MARKER, .name = markerName}});
      }
      continue;
    }
    if (added == kMaxChapters) {
      if (notes != nullptr) {
        notes->push_back({.kind = NOTE_OVER_ENTRY_CAP,
                          .subject = {.about = ABOUT_CHUNK, .name = chunk},
                          .cap = kMaxChapters});
      }
      break;
    }
    char key[24];
    std::snprintf(key, sizeof key, "CHAPTER%03u", added);
    if (AddTag(tags, key, ChapterTime(point.sample, rate)) != TAG_EDIT_OK) break;
    if (!point.name.empty()) {
      if (IsValidUtf8(point.name)) {
        (void)AddTag(tags, std::string(key) + "NAME", point.name);
      } else if (notes != nullptr) {
        notes->push_back({.kind = NOTE_VALUE_NOT_UTF8,
                          .subject = {.about = ABOUT_NAME, .name = std::string(key) + "NAME"}});
      }
    }
    ++added;
  }
  return added;
}

}  // namespace tonmerle
