// The INFO list's field ids (RIFF LIST/INFO, and the AIFF text chunks shown as one) and
// the comment names they carry: INAM TITLE, IART ARTIST, IPRD ALBUM, ICRD DATE, IMUS
// COMPOSER, IENG ENGINEER, ITCH ENCODED_BY, ISRC SOURCE, ... (the table in info_ids.cpp).
// Several ids may give one name (the track number has IPRT, ITRK and TRAC); the first id
// of a name is the one written.
#pragma once

#include <string_view>

namespace tonmerle {

// The id of the software that wrote the file: not carried (it did not make the file the
// tags go to).
inline constexpr std::string_view kSoftwareInfoId = "ISFT";

// The comment name the table gives the INFO id `id`; empty when it has none.
[[nodiscard]] std::string_view InfoFieldName(std::string_view id);
// The INFO id a comment name is written under, or null when the table has none.
[[nodiscard]] const char* InfoIdFor(std::string_view name);
// A name that is itself an INFO id outside the table (how such fields are read): 'I' and
// three upper-case letters or digits, and not ISFT.
[[nodiscard]] bool IsOwnInfoId(std::string_view name);

}  // namespace tonmerle
