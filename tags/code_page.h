// Code pages of the texts in WAV and AIFF chunks (INFO fields, AIFF text chunks, "bext"
// fields), which say none: deciding one chunk's code page over all its texts, and
// decoding them to UTF-8.
//
// A chunk's texts are decoded as one: UTF-8 when every value is UTF-8; otherwise CP932 or
// CP1252, whichever reads more plausibly over all of them (CP932 only when every value is
// valid CP932; CP1252 when in doubt). A forced code page (an iconv name) replaces the
// decision. Conversions other than CP1252 go through iconv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tags/tag_limits.h"

namespace tonmerle {

// Whether iconv knows the code page `name` ("CP1252", "SHIFT_JIS") for reading.
[[nodiscard]] bool IsKnownCodePage(const std::string& name);

// How one chunk's texts are decoded.
struct CodePage {
  enum Kind { UTF8, CP932, CP1252, FORCED } kind = UTF8;
  std::string forced;  // FORCED: the iconv name
};

// The code page of a chunk whose texts are `values`; `forced` (an iconv name, or empty)
// decides it instead.
CodePage DecideCodePage(const std::vector<std::string>& values, const std::string& forced);
// The text in the chunk's code page; false when it cannot be decoded.
bool DecodeText(const CodePage& page, std::string_view bytes, std::string& utf8);
// "UTF-8", "CP932", "CP1252" or the forced name, as notes give it.
const char* CodePageName(const CodePage& page);

// The decoded texts of one chunk (`chunk` names it in notes: "INFO", "AIFF", "bext"), in
// the code page decided over all of them; `names[i]` is the name of `raw[i]`. A text that
// cannot be decoded comes back empty with a note, and a code page other than UTF-8 that
// was decided (not forced) is named in a note.
std::vector<std::string> DecodeChunkTexts(const std::vector<std::string>& raw, const char* chunk,
                                          const std::vector<std::string_view>& names,
                                          const std::string& forced, TagWork& work);

// A chunk's text field up to its first NUL.
inline std::string_view Terminated(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace tonmerle
