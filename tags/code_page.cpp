#include "tags/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tags/tag_list.h"

namespace tonmerle {

namespace {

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

}  // namespace

bool IsKnownCodePage(const std::string& name) {
  if (name.empty()) return false;
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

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

std::vector<std::string> DecodeChunkTexts(const std::vector<std::string>& raw, const char* chunk,
                                          const std::vector<std::string_view>& names,
                                          const std::string& forced, TagWork& work) {
  const CodePage page = DecideCodePage(raw, forced);
  if (page.kind == CodePage::CP932 || page.kind == CodePage::CP1252) {
    work.AddNote({.kind = NOTE_READ_AS_CODE_PAGE,
                  .subject = {.about = ABOUT_CHUNK_TEXTS, .name = chunk},
                  .codePage = CodePageName(page)});
  }
  std::vector<std::string> texts(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!DecodeText(page, raw[i], texts[i])) {
      texts[i].clear();
      work.AddNote(
          {.kind = NOTE_NOT_CODE_PAGE_TEXT,
           .subject = {.about = ABOUT_FIELD, .name = std::string(names[i]), .source = chunk},
           .codePage = CodePageName(page)});
    }
  }
  return texts;
}

}  // namespace tonmerle
