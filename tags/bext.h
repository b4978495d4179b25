// The BWF "bext" chunk of a WAV file (EBU Tech 3285) and the comment names of its fields,
// as ffmpeg gives them: description COMMENT, originator ENCODED_BY, originator reference
// ORIGINATOR_REFERENCE, origination date DATE and time CREATION_TIME, TIME_REFERENCE
// (samples since midnight), UMID ("0x" and 64 or 128 hex digits), CODING_HISTORY, and in
// version 2 LOUDNESS_VALUE, LOUDNESS_RANGE, MAX_TRUE_PEAK_LEVEL, MAX_MOMENTARY_LOUDNESS and
// MAX_SHORT_TERM_LOUDNESS (LU/dB with two decimals; 0 and 0x7FFF count as not set).
//
// Layout: description 256, originator 32, originator reference 32, origination date 10,
// origination time 8, time reference 8 (LE), version 2, UMID 64, version 2: the five
// loudness values (int16 LE, hundredths of LU/dB), reserved to 602 bytes, coding history
// to the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace tonmerle {

// One field read, under its comment name.
struct BextField {
  std::string_view name;
  std::string value;  // UTF-8; may be empty
};

// Whether only a "bext" chunk holds the name (ORIGINATOR_REFERENCE, TIME_REFERENCE, UMID,
// CODING_HISTORY, the loudness values): one of them in a list asks for the chunk.
[[nodiscard]] bool IsBextOnlyName(std::string_view name);

// The fields of a "bext" chunk's body into `fields`, in layout order, its texts decoded
// as one chunk (tags/code_page.h; `forced` an iconv name or empty). A body shorter than
// the fixed fields gives none, with a note.
void ReadBext(std::string_view body, const std::string& forced, TagWork& work,
              std::vector<BextField>& fields);

// The "bext" chunk's body for the list (version 1, or 2 with loudness values), or empty
// when no name asks for it. A value that does not fit its field adds a note to `work`
// (may be null) and is left out.
std::vector<unsigned char> RenderBext(const TagList& tags, TagWork* work);

}  // namespace tonmerle
