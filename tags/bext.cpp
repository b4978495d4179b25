/*
 * Converts between the fixed-offset body of a WAV "bext" chunk and named tag values, in both
 * directions. ReadBext slices the body, has its texts decoded together in one code page and fills
 * a field list. RenderBext starts from a zeroed 602-byte body, writes the values that pass their
 * checks at their offsets and appends the coding history last. Some offsets are shared constants,
 * others are literals (256, 288, 320, 330, 338) used on both sides, so a layout change has to
 * touch both functions.
 */
#include "tags/bext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "platform/byte_order.h"
#include "tags/code_page.h"

namespace tonmerle {

namespace {

// "bext" fields as ffmpeg names them, and the loudness values of version 2.
constexpr std::string_view kBextDescription = "COMMENT";
constexpr std::string_view kBextOriginator = "ENCODED_BY";
constexpr std::string_view kBextReference = "ORIGINATOR_REFERENCE";
constexpr std::string_view kBextDate = "DATE";
constexpr std::string_view kBextTime = "CREATION_TIME";
constexpr std::string_view kBextTimeReference = "TIME_REFERENCE";
constexpr std::string_view kBextUmid = "UMID";
constexpr std::string_view kBextHistory = "CODING_HISTORY";
// The order is that of the values in the chunk: entry i sits at byte kBextLoudnessAt + 2 * i, both
// when reading and when writing.
constexpr std::string_view kLoudnessNames[] = {"LOUDNESS_VALUE", "LOUDNESS_RANGE",
                                               "MAX_TRUE_PEAK_LEVEL", "MAX_MOMENTARY_LOUDNESS",
                                               "MAX_SHORT_TERM_LOUDNESS"};
// End of the fixed part and start of the coding history: the loudness values fill bytes 412 to
// 421, and 180 reserved bytes follow.
constexpr size_t kBextFixedBytes = 602;
constexpr size_t kBextVersionAt = 346;
constexpr size_t kBextUmidAt = 348;
constexpr size_t kBextLoudnessAt = 412;
// ParseLoudness also uses this as its exclusive upper bound, so a parsed level can't be mistaken
// for the marker.
constexpr int16_t kLoudnessUnset = 0x7FFF;

// Two digits per byte, high half first; 32 or 64 bytes give 66 or 130 characters, the two lengths
// ParseUmid accepts.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[p[i] >> 4]);
    text.push_back(kDigits[p[i] & 15]);
  }
  return text;
}

// A text into a fixed field, in UTF-8 as the tags hold it (ASCII for most values, and the
// code page the reading decides for a field of another writer); false (the field left
// empty) when it does not fit.
bool PutField(std::vector<unsigned char>& body, size_t at, size_t width, const std::string* text) {
  // A text of exactly `width` bytes is accepted and leaves no NUL in the field; ReadBext copes, as
  // it cuts the slice at the field's end anyway. The body must already reach past the field, since
  // nothing here grows it.
  if (text == nullptr || text->size() > width) return false;
  std::copy(text->begin(), text->end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// Digits alone: a sign, a space or a decimal point fails. 20 characters is the length of the
// largest uint64_t, 18446744073709551615.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since the product would wrap. With value 1844674407370955161, a
    // digit 5 passes (the bound is the same number) and a digit 6 fails (the bound is one lower).
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// `umid` needs room for 64 bytes. The short form fills the first 32 and leaves the rest alone; in
// RenderBext those are zero, which is how ReadBext recognises a short UMID again.
bool ParseUmid(const std::string& text, unsigned char* umid) {
  if (text.size() != 2 + 64 && text.size() != 2 + 128) return false;
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  for (size_t i = 2; i < text.size(); i += 2) {
    int byte = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[i + k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      byte = byte * 16 + digit;
    }
    umid[(i - 2) / 2] = static_cast<unsigned char>(byte);
  }
  return true;
}

// Turns a decimal level into hundredths: "-23.00" becomes -2300. The whole text has to be used up,
// so a trailing unit such as " LUFS" fails.
bool ParseLoudness(const std::string& text, int16_t& value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  const double hundredths = std::round(parsed * 100.0);
  // The range has to be checked before the cast, because converting a double that int16_t can't
  // hold is undefined. Levels from -327.68 to 327.66 pass.
  if (hundredths < -32768.0 || hundredths >= kLoudnessUnset) return false;
  value = static_cast<int16_t>(hundredths);
  return true;
}

// Looks like a date "yyyy-mm-dd" or a time "hh:mm:ss" (any separators).
bool IsDigitsAt(const std::string& text, std::initializer_list<size_t> at, size_t length) {
  // The length test comes first: it keeps the positions the callers pass inside the text.
  if (text.size() != length) return false;
  return std::all_of(at.begin(), at.end(),
                     [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; });
}

}  // namespace

// The comparison is exact, so callers pass the name in upper case, as RenderBext does. COMMENT,
// ENCODED_BY, DATE and CREATION_TIME are left out: on their own they don't cause a chunk to be
// written.
bool IsBextOnlyName(std::string_view name) {
  if (name == kBextReference || name == kBextTimeReference || name == kBextUmid ||
      name == kBextHistory) {
    return true;
  }
  return std::find(std::begin(kLoudnessNames), std::end(kLoudnessNames), name) !=
         std::end(kLoudnessNames);
}

void ReadBext(std::string_view bytes, const std::string& forced, TagWork& work,
              std::vector<BextField>& fields) {
  fields.clear();
  if (bytes.size() < kBextFixedBytes) {
    work.AddNote(
        {.kind = NOTE_SHORTER_THAN_FIXED, .subject = {.about = ABOUT_CHUNK, .name = "bext"}});
    return;
  }
  const auto* body = reinterpret_cast<const unsigned char*>(bytes.data());
  // `names`, `raw` and `texts` run in parallel. Index 5 is the history, which is held back and
  // added last to keep the fields in layout order.
  const std::vector<std::string_view> names = {kBextDescription, kBextOriginator, kBextReference,
                                               kBextDate,        kBextTime,       kBextHistory};
  const std::vector<std::string> raw = {std::string(Terminated(bytes.substr(0, 256))),
                                        std::string(Terminated(bytes.substr(256, 32))),
                                        std::string(Terminated(bytes.substr(288, 32))),
                                        std::string(Terminated(bytes.substr(320, 10))),
                                        std::string(Terminated(bytes.substr(330, 8))),
                                        std::string(Terminated(bytes.substr(kBextFixedBytes)))};
  // One call for the six texts, so that a field with few telling bytes is read in the same code
  // page as the others.
  const std::vector<std::string> texts = DecodeChunkTexts(raw, "bext", names, forced, work);
  for (size_t i = 0; i < 5; ++i) fields.push_back({names[i], texts[i]});
  fields.push_back({kBextTimeReference, std::to_string(GetLe64(body + 338))});
  const unsigned char* umid = body + kBextUmidAt;
  // A UMID with something in its second half is given as 64 bytes, otherwise as 32; one that is
  // all zero counts as absent and yields no field.
  const bool extended = std::any_of(umid + 32, umid + 64, [](unsigned char b) { return b != 0; });
  if (extended || std::any_of(umid, umid + 32, [](unsigned char b) { return b != 0; })) {
    fields.push_back({kBextUmid, Hex(umid, extended ? 64 : 32)});
  }
  const int version = GetLe16(body + kBextVersionAt);
  // Before version 2 these bytes are not loudness values, so they are not looked at.
  if (version >= 2) {
    for (size_t i = 0; i < std::size(kLoudnessNames); ++i) {
      // The cast restores the sign: the stored 0xF704 is 63236 unsigned and -2300 as int16_t,
      // printed below as "-23.00".
      const auto value = static_cast<int16_t>(GetLe16(body + kBextLoudnessAt + 2 * i));
      // 0x7FFF says "not set"; libsndfile writes 0 for a value it was not given.
      if (value == kLoudnessUnset || value == 0) continue;
      char text[16];
      std::snprintf(text, sizeof text, "%.2f", value / 100.0);
      fields.push_back({kLoudnessNames[i], text});
    }
  }
  fields.push_back({kBextHistory, texts[5]});
}

// Values are checked one by one, and a bad one costs its own field, not the chunk. A date or time
// of another shape, such as a bare year, is skipped without a note.
std::vector<unsigned char> RenderBext(const TagList& tags, TagWork* work) {
  const bool wanted = std::any_of(tags.entries.begin(), tags.entries.end(), [](const TagEntry& e) {
    return IsBextOnlyName(UpperTagName(e.name));
  });
  if (!wanted) return {};
  const auto note = [&](std::string_view name, NoteKind kind, uint64_t bytes = 0,
                        uint64_t cap = 0) {
    if (work != nullptr) {
      work->AddNote({.kind = kind,
                     .subject = {.about = ABOUT_NAME, .name = std::string(name)},
                     .bytes = bytes,
                     .cap = cap});
    }
  };
  // The zeros serve as padding and terminators of short texts, as the reserved bytes, and as the
  // content of fields without a value.
  std::vector<unsigned char> body(kBextFixedBytes, 0);
  // The free texts; each also travels in INFO or ID3v2, whatever fits here.
  const std::pair<std::string_view, size_t> texts[] = {
      {kBextDescription, 256}, {kBextOriginator, 32}, {kBextReference, 32}};
  size_t at = 0;
  for (const auto& [name, width] : texts) {
    if (const std::string* text = FindTag(tags, name);
        text != nullptr && !PutField(body, at, width, text)) {
      note(name, NOTE_OVER_FIELD_WIDTH, text->size(), width);
    }
    // Advances even when a text is missing or too long, so the three fields stay at 0, 256 and
    // 288.
    at += width;
  }
  if (const std::string* date = FindTag(tags, kBextDate);
      date != nullptr && IsDigitsAt(*date, {0, 1, 2, 3, 5, 6, 8, 9}, 10)) {
    PutField(body, 320, 10, date);
  }
  if (const std::string* time = FindTag(tags, kBextTime);
      time != nullptr && IsDigitsAt(*time, {0, 1, 3, 4, 6, 7}, 8)) {
    PutField(body, 330, 8, time);
  }
  if (const std::string* reference = FindTag(tags, kBextTimeReference)) {
    uint64_t samples = 0;
    if (ParseUnsigned(*reference, samples)) {
      PutLe64(body.data() + 338, samples);
    } else {
      note(kBextTimeReference, NOTE_NOT_SAMPLE_COUNT);
    }
  }
  if (const std::string* umid = FindTag(tags, kBextUmid);
      umid != nullptr && !ParseUmid(*umid, body.data() + kBextUmidAt)) {
    note(kBextUmid, NOTE_NOT_UMID);
  }
  bool loudness = false;
  for (size_t i = 0; i < std::size(kLoudnessNames); ++i) {
    // An absent or unreadable level is stored as 0x7FFF, so one valid level is enough for version
    // 2 while the others still read as not set.
    int16_t value = kLoudnessUnset;
    const std::string* text = FindTag(tags, kLoudnessNames[i]);
    if (text != nullptr && !ParseLoudness(*text, value)) {
      note(kLoudnessNames[i], NOTE_NOT_LEVEL);
      value = kLoudnessUnset;
    }
    loudness = loudness || value != kLoudnessUnset;
    PutLe16(body.data() + kBextLoudnessAt + 2 * i, static_cast<uint16_t>(value));
  }
  // The version is two bytes, little-endian; the high byte stays zero from the initial fill.
  body[kBextVersionAt] = loudness ? 2 : 1;
  // The loop has put 0x7FFF into the five slots; a version 1 body has no such values, so the ten
  // bytes go back to zero.
  if (!loudness) std::fill(body.begin() + kBextLoudnessAt, body.begin() + kBextLoudnessAt + 10, 0);
  if (const std::string* history = FindTag(tags, kBextHistory)) {
    if (IsAscii(*history)) {
      // The body is still exactly 602 bytes long here, so the history lands where ReadBext looks
      // for it. It gets no terminator; the chunk's end closes it.
      body.insert(body.end(), history->begin(), history->end());
    } else {
      note(kBextHistory, NOTE_NOT_ASCII);
    }
  }
  return body;
}

}  // namespace tonmerle
