// Chunks read and written here:
//
//   LIST/INFO   "INFO", then fields: id (4), size (4, LE), text (size bytes, NUL-ended),
//               a pad byte after an odd size.
//   bext        (EBU Tech 3285) description 256, originator 32, originator reference 32,
//               origination date 10, origination time 8, time reference 8 (LE, samples
//               since midnight), version 2, UMID 64, version 2: loudness value, loudness
//               range, max true peak, max momentary, max short-term (5 x int16 LE,
//               hundredths of LU/dB), reserved to 602 bytes, coding history to the end.
//   id3 / ID3   an ID3v2 tag.
//   ds64        (RF64) RIFF size (8), data size (8), sample count (8), ...
#include "tags/wav_tags.h"

#include <iconv.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_order.h"
#include "tags/image_size.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

namespace {

// ---- Names ----

// INFO field ids and the comment names they carry. Several ids may give one name (the
// track number has two in use); the first id of a name is the one written (the track
// number is written under both).
struct InfoField {
  const char* id;
  std::string_view name;
};
constexpr InfoField kInfoFields[] = {
    {"INAM", "TITLE"},
    {"IART", "ARTIST"},
    {"IPRD", "ALBUM"},
    {"ICRD", "DATE"},
    {"IGNR", "GENRE"},
    {"ICMT", "COMMENT"},
    {"IPRT", "TRACKNUMBER"},
    {"ITRK", "TRACKNUMBER"},
    {"TRAC", "TRACKNUMBER"},  // read only: kid3 writes the track number under it
    {"ICOP", "COPYRIGHT"},
    {"ILNG", "LANGUAGE"},
    {"IMUS", "COMPOSER"},
    {"IENG", "ENGINEER"},
    {"ITCH", "ENCODED_BY"},
    {"ISBJ", "SUBJECT"},
    {"IKEY", "KEYWORDS"},
    {"IMED", "SOURCEMEDIA"},
    {"ISRF", "SOURCEFORM"},
    {"ISRC", "SOURCE"},  // the supplier of the original, not an ISRC code
    {"IWRI", "WRITER"},
    {"IPRO", "PRODUCER"},
    {"ISTR", "PERFORMER"},
    {"IARL", "ARCHIVAL_LOCATION"},
    {"ICMS", "COMMISSIONED"},
    {"ICRP", "CROPPED"},
    {"IDIM", "DIMENSIONS"},
    {"IDPI", "DOTS_PER_INCH"},
    {"ILGT", "LIGHTNESS"},
    {"IPLT", "PALETTE_SETTING"},
    {"ISHP", "SHARPNESS"},
    {"ISMP", "TIMECODE"},
    {"IBPM", "BPM"},
    {"IRTD", "RATING"},
    {"IDST", "DISTRIBUTED_BY"},
    {"IEDT", "EDITED_BY"},
    {"ISTD", "PRODUCTION_STUDIO"},
    {"ISGN", "SECONDARY_GENRE"},
};

constexpr std::string_view kSoftwareInfoId = "ISFT";

const InfoField* FieldOfId(std::string_view id) {
  for (const InfoField& f : kInfoFields) {
    if (id == f.id) return &f;
  }
  return nullptr;
}

const char* InfoIdFor(std::string_view name) {
  for (const InfoField& f : kInfoFields) {
    if (f.name == name) return f.id;
  }
  return nullptr;
}

// A name that is itself an INFO id outside the table (how such fields are read):
// 'I' and three upper-case letters or digits.
bool IsOwnInfoId(std::string_view name) {
  if (name.size() != 4 || name[0] != 'I' || FieldOfId(name) != nullptr) return false;
  if (name == kSoftwareInfoId) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Names that describe the program that wrote a file rather than the recording.
bool IsWriterName(std::string_view name) { return name == "ENCODER" || name == "ENCODING"; }

// "bext" fields as ffmpeg names them, and the loudness values of version 2.
constexpr std::string_view kBextDescription = "COMMENT";
constexpr std::string_view kBextOriginator = "ENCODED_BY";
constexpr std::string_view kBextReference = "ORIGINATOR_REFERENCE";
constexpr std::string_view kBextDate = "DATE";
constexpr std::string_view kBextTime = "CREATION_TIME";
constexpr std::string_view kBextTimeReference = "TIME_REFERENCE";
constexpr std::string_view kBextUmid = "UMID";
constexpr std::string_view kBextHistory = "CODING_HISTORY";
constexpr std::string_view kLoudnessNames[] = {"LOUDNESS_VALUE", "LOUDNESS_RANGE",
                                               "MAX_TRUE_PEAK_LEVEL", "MAX_MOMENTARY_LOUDNESS",
                                               "MAX_SHORT_TERM_LOUDNESS"};
constexpr size_t kBextFixedBytes = 602;
constexpr size_t kBextVersionAt = 346;
constexpr size_t kBextUmidAt = 348;
constexpr size_t kBextLoudnessAt = 412;
constexpr int16_t kLoudnessUnset = 0x7FFF;

// Names that only a "bext" chunk holds: one of them in a list asks for the chunk.
bool IsBextOnlyName(std::string_view name) {
  if (name == kBextReference || name == kBextTimeReference || name == kBextUmid ||
      name == kBextHistory) {
    return true;
  }
  return std::find(std::begin(kLoudnessNames), std::end(kLoudnessNames), name) !=
         std::end(kLoudnessNames);
}

// ---- Code pages ----

// The Unicode code points of CP1252's bytes 0x80..0x9F; 0 where it has none (those bytes
// are read as the C1 control of the same number, as Windows reads them).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t c = b;
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0) c = kCp1252High[b - 0x80];
    AppendUtf8(out, c);
  }
  return out;
}

// Text in the iconv code page `from` to UTF-8; false when the bytes are not of it (or the
// code page is unknown).
bool IconvToUtf8(const char* from, std::string_view bytes, std::string& utf8) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in(bytes);
  std::string out(bytes.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || inLeft != 0) return false;
  out.resize(out.size() - outLeft);
  if (!IsValidUtf8(out)) return false;
  utf8 = std::move(out);
  return true;
}

// The code points of well-formed UTF-8.
std::u32string CodePoints(std::string_view utf8) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 1; k <= more && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    points.push_back(c);
    i += static_cast<size_t>(more) + 1;
  }
  return points;
}

bool IsAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsLatinLetter(char32_t c) {
  return (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) || c == 0x152 || c == 0x153 ||
         c == 0x160 || c == 0x161 || c == 0x17D || c == 0x17E || c == 0x178;
}

bool IsJapanese(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Punctuation a Western text uses; the other symbols of CP1252's upper half are rare.
bool IsCommonWesternSymbol(char32_t c) {
  switch (c) {
    case 0xA0:
    case 0xA1:
    case 0xA3:
    case 0xA7:
    case 0xA9:
    case 0xAB:
    case 0xAE:
    case 0xB0:
    case 0xB7:
    case 0xBB:
    case 0xBD:
    case 0xBF:
    case 0x2013:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2022:
    case 0x2026:
    case 0x20AC:
    case 0x2122:
      return true;
    default:
      return false;
  }
}

// How plausible a reading of the chunk's texts is, character by character: Japanese
// reads as runs of kana and kanji, a Western name as accented letters inside words. A
// kanji between two Latin letters, half-width katakana beside one, or a character of
// the user-defined area is what Western bytes look like read as CP932; rare symbols and
// C1 controls are what Japanese bytes look like read as CP1252.
int Cp932Plausibility(const std::u32string& text) {
  int score = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < 0x80) continue;
    const bool before = i > 0 && IsAsciiLetter(text[i - 1]);
    const bool after = i + 1 < text.size() && IsAsciiLetter(text[i + 1]);
    if (c >= 0xE000 && c <= 0xF8FF) {
      score -= 8;
    } else if (c >= 0xFF61 && c <= 0xFF9F) {
      score += before || after ? -4 : 2;
    } else if (IsJapanese(c)) {
      score += before && after ? -6 : (before || after ? 0 : 3);
    } else if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF60)) {
      score += 1;
    } else {
      score -= 1;
    }
  }
  return score;
}

int Cp1252Plausibility(const std::u32string& text) {
  int score = 0;
  const auto letter = [](char32_t c) { return IsAsciiLetter(c) || IsLatinLetter(c); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < 0x80) continue;
    if (IsLatinLetter(c)) {
      const bool before = i > 0 && letter(text[i - 1]);
      const bool after = i + 1 < text.size() && letter(text[i + 1]);
      score += before || after ? 2 : 0;
    } else if (c < 0xA0) {
      score -= 4;  // a byte CP1252 leaves undefined
    } else if (!IsCommonWesternSymbol(c)) {
      score -= 2;
    }
  }
  return score;
}

// How one chunk's texts are decoded.
struct CodePage {
  enum Kind { UTF8, CP932, CP1252, FORCED } kind = UTF8;
  std::string forced;  // FORCED: the iconv name
};

CodePage DecideCodePage(const std::vector<std::string>& values, const std::string& forced) {
  if (!forced.empty()) return {CodePage::FORCED, forced};
  if (std::all_of(values.begin(), values.end(),
                  [](const std::string& v) { return IsValidUtf8(v); })) {
    return {};
  }
  std::string joined;
  for (const std::string& v : values) joined += v + '\n';
  std::string asCp932;
  if (!IconvToUtf8("CP932", joined, asCp932)) return {CodePage::CP1252, {}};
  const int cp932 = Cp932Plausibility(CodePoints(asCp932));
  const int cp1252 = Cp1252Plausibility(CodePoints(Cp1252ToUtf8(joined)));
  return {cp932 > cp1252 ? CodePage::CP932 : CodePage::CP1252, {}};
}

// The text in the chunk's code page; false when it cannot be decoded.
bool DecodeText(const CodePage& page, std::string_view bytes, std::string& utf8) {
  switch (page.kind) {
    case CodePage::UTF8:
      utf8 = std::string(bytes);
      return true;
    case CodePage::CP932:
      return IconvToUtf8("CP932", bytes, utf8);
    case CodePage::CP1252:
      utf8 = Cp1252ToUtf8(bytes);
      return true;
    case CodePage::FORCED:
    default:
      return IconvToUtf8(page.forced.c_str(), bytes, utf8);
  }
}

const char* CodePageName(const CodePage& page) {
  switch (page.kind) {
    case CodePage::CP932:
      return "CP932";
    case CodePage::CP1252:
      return "CP1252";
    case CodePage::FORCED:
      return page.forced.c_str();
    case CodePage::UTF8:
    default:
      return "UTF-8";
  }
}

// ---- Gathering the sources ----

// Adds the single values of INFO and "bext" fields: a name already read (from ID3v2, or
// from an earlier field: IPRT and ITRK both give TRACKNUMBER) keeps its values, and a
// different value of it is named in a note.
class Gatherer {
 public:
  explicit Gatherer(TagWork& work) : work_(work) {}
  TagList& tags() { return tags_; }
  void Note(std::string line) { work_.Note(std::move(line)); }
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
        Note(std::string(name) + " from " + std::string(source) +
             " not carried: not a valid comment");
      }
    } else if (!same && shadowNoted_.insert(upper + " " + std::string(source)).second) {
      // One note for a name of a source, however many of its values were passed over.
      Note(std::string(name) + " from " + std::string(source) +
           " not carried: another tag of the file gives it");
    }
  }

 private:
  TagList tags_;
  std::set<std::string> shadowNoted_;  // "NAME source" already named in a note
  TagWork& work_;
};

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

// ---- ID3v2 frames that say more than a comment can ----
//
// A comment, lyrics or user text frame has a language and a description that a comment
// name does not hold in full (names are upper-case; TagLib writes comments in language
// "XXX"). When a frame's would not come back from its name alone, an entry
// "ID3_FRAME:<name>" follows the frame's entries with "<frame id>/<language>/<description>"
// ("COMM/jpn/", "TXXX//My Field"); the n-th such entry of a name belongs to its n-th value.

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

bool ParseDetail(const std::string& text, FrameDetail& detail) {
  if (text.size() < 6 || text[4] != '/') return false;
  const size_t slash = text.find('/', 5);
  if (slash == std::string::npos) return false;
  detail = {text.substr(0, 4), text.substr(5, slash - 5), text.substr(slash + 1)};
  if (detail.id == "TXXX") return detail.language.empty();
  return (detail.id == "COMM" || detail.id == "USLT") && detail.language.size() == 3;
}

// A frame for `values` with the detail given.
TagLib::ID3v2::Frame* MakeFrame(const FrameDetail& detail, const TagLib::String& text) {
  const TagLib::String description(detail.description, TagLib::String::UTF8);
  const TagLib::ByteVector language(detail.language.data(),
                                    static_cast<unsigned int>(detail.language.size()));
  if (detail.id == "COMM") {
    auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    frame->setLanguage(language);
    frame->setDescription(description);
    frame->setText(text);
    return frame;
  }
  if (detail.id == "USLT") {
    auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
    frame->setLanguage(language);
    frame->setDescription(description);
    frame->setText(text);
    return frame;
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

void AddId3Value(Gatherer& out, const std::string& name, const TagLib::String& value) {
  if (value.isEmpty()) return;  // nothing to carry (a text that cannot be decoded is noted)
  if (AddTag(out.tags(), name, Utf8(value)) != TAG_EDIT_OK) {
    out.Note(name + " from ID3v2 not carried: not a valid comment");
  }
}

void ReadId3v2(const TagLib::ID3v2::Tag& id3, Gatherer& out) {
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
      const bool plain = made == detail;
      for (const TagLib::String& value : values) {
        AddId3Value(out, name, value);
        if (!plain && !value.isEmpty()) {
          AddTag(out.tags(), std::string(kFrameDetailPrefix) + name, detail.Text());
        }
      }
    }
  }
  for (const auto& [key, values] : properties) {
    const std::string name = Utf8(key);
    if (IsWriterName(name)) continue;
    for (const TagLib::String& value : values) AddId3Value(out, name, value);
  }
  for (const TagLib::ID3v2::Frame* frame : id3.frameList()) {
    const std::string lost = LostTextName(*frame);
    if (!lost.empty()) out.Note("ID3v2 " + lost + " not carried: its text cannot be decoded");
  }
  SplitCount(out.tags(), "TRACKNUMBER", "TRACKTOTAL");
  SplitCount(out.tags(), "DISCNUMBER", "DISCTOTAL");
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

const unsigned char* Bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Text up to its first NUL.
std::string_view Terminated(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// The decoded texts of one chunk, in the code page decided over all of them.
std::vector<std::string> DecodeChunkTexts(const std::vector<std::string>& raw, const char* chunk,
                                          const std::vector<std::string_view>& names,
                                          const std::string& forced, Gatherer& out) {
  const CodePage page = DecideCodePage(raw, forced);
  if (page.kind == CodePage::CP932 || page.kind == CodePage::CP1252) {
    out.Note(std::string(chunk) + " text read as " + CodePageName(page) + " (it is not UTF-8)");
  }
  std::vector<std::string> texts(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!DecodeText(page, raw[i], texts[i])) {
      texts[i].clear();
      out.Note(std::string(names[i]) + " from " + chunk + " not carried: not " +
               CodePageName(page) + " text");
    }
  }
  return texts;
}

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
    const InfoField* field = FieldOfId(id);
    names.push_back(field != nullptr ? field->name : std::string_view(id));
  }
  const std::vector<std::string> texts = DecodeChunkTexts(raw, label, names, forced, out);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (texts[i].empty()) continue;
    if (!IsValidTagName(names[i])) {
      out.Note("an INFO field with an id that is no comment name was not carried");
      continue;
    }
    out.Add(names[i], texts[i], label);
  }
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[p[i] >> 4]);
    text.push_back(kDigits[p[i] & 15]);
  }
  return text;
}

void ReadBext(const TagLib::ByteVector& body, const std::string& forced, Gatherer& out) {
  if (body.size() < kBextFixedBytes) {
    out.Note("bext chunk not carried: shorter than its fixed fields");
    return;
  }
  const std::string_view bytes(body.data(), body.size());
  const std::vector<std::string_view> names = {kBextDescription, kBextOriginator, kBextReference,
                                               kBextDate,        kBextTime,       kBextHistory};
  const std::vector<std::string> raw = {std::string(Terminated(bytes.substr(0, 256))),
                                        std::string(Terminated(bytes.substr(256, 32))),
                                        std::string(Terminated(bytes.substr(288, 32))),
                                        std::string(Terminated(bytes.substr(320, 10))),
                                        std::string(Terminated(bytes.substr(330, 8))),
                                        std::string(Terminated(bytes.substr(kBextFixedBytes)))};
  const std::vector<std::string> texts = DecodeChunkTexts(raw, "bext", names, forced, out);
  for (size_t i = 0; i < 5; ++i) out.Add(names[i], texts[i], "bext");
  out.Add(kBextTimeReference, std::to_string(GetLe64(Bytes(body.data() + 338))), "bext");
  const unsigned char* umid = Bytes(body.data() + kBextUmidAt);
  const bool extended = std::any_of(umid + 32, umid + 64, [](unsigned char b) { return b != 0; });
  if (extended || std::any_of(umid, umid + 32, [](unsigned char b) { return b != 0; })) {
    out.Add(kBextUmid, Hex(umid, extended ? 64 : 32), "bext");
  }
  const int version = GetLe16(Bytes(body.data() + kBextVersionAt));
  if (version >= 2) {
    for (size_t i = 0; i < std::size(kLoudnessNames); ++i) {
      const auto value =
          static_cast<int16_t>(GetLe16(Bytes(body.data() + kBextLoudnessAt + 2 * i)));
      // 0x7FFF says "not set"; libsndfile writes 0 for a value it was not given.
      if (value == kLoudnessUnset || value == 0) continue;
      char text[16];
      std::snprintf(text, sizeof text, "%.2f", value / 100.0);
      out.Add(kLoudnessNames[i], text, "bext");
    }
  }
  out.Add(kBextHistory, texts[5], "bext");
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
    }
    pos = body + held + (held & 1u);
  }
}

TagLib::ByteVector Span(const std::string& view, const ChunkSpan& span) {
  return TagLib::ByteVector(view.data() + span.offset, static_cast<unsigned int>(span.size));
}

// ---- Rendering ----

// One RIFF chunk: id, size, body and the pad byte after an odd size.
template <typename Body>
void AppendChunk(std::vector<unsigned char>& out, const char* id, const Body& body) {
  out.insert(out.end(), id, id + 4);
  AppendLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

TagLib::String FromUtf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

TagLib::ByteVector RenderId3v2(const std::vector<const TagEntry*>& entries, TagWork* work) {
  TagLib::ID3v2::Tag id3;
  TagLib::PropertyMap properties;
  std::vector<const TagEntry*> pictures;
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
    if (e->name == kPictureTagName) {
      pictures.push_back(e);
    } else if (name.rfind(kFrameDetailPrefix, 0) == 0) {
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
      work->Note(Utf8(key) + " not written to the ID3v2 tag: it has no frame for it");
    }
  }
  for (const auto& [detail, e] : detailed) id3.addFrame(MakeFrame(detail, FromUtf8(e->value)));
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

// A text into a fixed field, in UTF-8 as the tags hold it (ASCII for most values, and the
// code page the reading decides for a field of another writer); false (the field left
// empty) when it does not fit.
bool PutField(std::vector<unsigned char>& body, size_t at, size_t width, const std::string* text) {
  if (text == nullptr || text->size() > width) return false;
  std::copy(text->begin(), text->end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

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

bool ParseLoudness(const std::string& text, int16_t& value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  const double hundredths = std::round(parsed * 100.0);
  if (hundredths < -32768.0 || hundredths >= kLoudnessUnset) return false;
  value = static_cast<int16_t>(hundredths);
  return true;
}

// Looks like a date "yyyy-mm-dd" or a time "hh:mm:ss" (any separators).
bool IsDigitsAt(const std::string& text, std::initializer_list<size_t> at, size_t length) {
  if (text.size() != length) return false;
  return std::all_of(at.begin(), at.end(),
                     [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; });
}

// The "bext" chunk's body for the list, or empty when no name asks for it.
std::vector<unsigned char> RenderBext(const TagList& tags, TagWork* work) {
  const bool wanted = std::any_of(tags.entries.begin(), tags.entries.end(), [](const TagEntry& e) {
    return IsBextOnlyName(UpperTagName(e.name));
  });
  if (!wanted) return {};
  const auto note = [&](std::string_view name, const char* why) {
    if (work != nullptr) {
      work->Note(std::string(name) + " not written to the bext chunk: " + why);
    }
  };
  std::vector<unsigned char> body(kBextFixedBytes, 0);
  // The free texts; each also travels in INFO or ID3v2, whatever fits here.
  const std::pair<std::string_view, size_t> texts[] = {
      {kBextDescription, 256}, {kBextOriginator, 32}, {kBextReference, 32}};
  size_t at = 0;
  for (const auto& [name, width] : texts) {
    if (const std::string* text = FindTag(tags, name);
        text != nullptr && !PutField(body, at, width, text)) {
      note(name, width == 256 ? "over 256 bytes" : "over 32 bytes");
    }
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
      note(kBextTimeReference, "not a count of samples");
    }
  }
  if (const std::string* umid = FindTag(tags, kBextUmid);
      umid != nullptr && !ParseUmid(*umid, body.data() + kBextUmidAt)) {
    note(kBextUmid, "not 0x and 64 or 128 hex digits");
  }
  bool loudness = false;
  for (size_t i = 0; i < std::size(kLoudnessNames); ++i) {
    int16_t value = kLoudnessUnset;
    const std::string* text = FindTag(tags, kLoudnessNames[i]);
    if (text != nullptr && !ParseLoudness(*text, value)) {
      note(kLoudnessNames[i], "not a level in dB");
      value = kLoudnessUnset;
    }
    loudness = loudness || value != kLoudnessUnset;
    PutLe16(body.data() + kBextLoudnessAt + 2 * i, static_cast<uint16_t>(value));
  }
  body[kBextVersionAt] = loudness ? 2 : 1;
  if (!loudness) std::fill(body.begin() + kBextLoudnessAt, body.begin() + kBextLoudnessAt + 10, 0);
  if (const std::string* history = FindTag(tags, kBextHistory)) {
    if (IsAscii(*history)) {
      body.insert(body.end(), history->begin(), history->end());
    } else {
      note(kBextHistory, "not ASCII");
    }
  }
  return body;
}

}  // namespace

bool IsKnownCodePage(const std::string& name) {
  if (name.empty()) return false;
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset,
                    uint64_t trailingOffset, TagWork* work, const std::string& charset) {
  tags = TagList{};
  TagWork quiet;
  TagWork& doing = work != nullptr ? *work : quiet;
  try {
    // The chunks are read from a view of the file within the caps only: neither the
    // parsers here nor TagLib see a byte beyond them.
    std::string view;
    const char* infoLabel = "INFO";
    switch (GatherWavTagView(path, dataOffset, trailingOffset, doing, view)) {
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
    WavChunks chunks;
    WalkChunks(view, chunks);
    Gatherer out(doing);
    // The chunks are taken out of the view, which is let go before TagLib parses: a tag of
    // pictures is held once as bytes and once as frames, not a third time.
    const TagLib::ByteVector info =
        chunks.info.found ? Span(view, chunks.info) : TagLib::ByteVector();
    const TagLib::ByteVector bext =
        chunks.bext.found ? Span(view, chunks.bext) : TagLib::ByteVector();
    std::unique_ptr<TagLib::ByteVectorStream> id3Stream;
    if (chunks.id3.found)
      id3Stream = std::make_unique<TagLib::ByteVectorStream>(Span(view, chunks.id3));
    std::string().swap(view);
    std::unique_ptr<TagLib::MPEG::File> id3File;
    const TagLib::ID3v2::Tag* id3 = nullptr;
    if (id3Stream) {
      id3File = std::make_unique<TagLib::MPEG::File>(
          id3Stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
      if (id3File->isValid() && id3File->hasID3v2Tag()) id3 = id3File->ID3v2Tag();
    }
    if (id3 != nullptr) ReadId3v2(*id3, out);
    if (doing.KeepGoing() && chunks.info.found) ReadInfo(info, charset, infoLabel, out);
    if (doing.KeepGoing() && chunks.bext.found) ReadBext(bext, charset, out);
    if (doing.KeepGoing() && id3 != nullptr) ReadPictures(*id3, out.tags());
    if (!doing.KeepGoing()) return WAV_TAGS_STOPPED;
    tags = std::move(out.tags());
    return WAV_TAGS_READ;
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
    std::map<std::string, std::string> info;  // id: text, in the order of the ids
    TagList valid;
    for (const TagEntry& e : tags.entries) {
      if (!IsValidTagName(e.name) || !IsValidUtf8(e.value)) {
        if (work != nullptr && IsValidTagName(e.name)) {
          work->Note(e.name + " not written: its value is not UTF-8");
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
