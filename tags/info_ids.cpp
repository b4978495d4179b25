#include "tags/info_ids.h"

#include <algorithm>

namespace tonmerle {

namespace {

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

}  // namespace

std::string_view InfoFieldName(std::string_view id) {
  for (const InfoField& f : kInfoFields) {
    if (id == f.id) return f.name;
  }
  return {};
}

const char* InfoIdFor(std::string_view name) {
  for (const InfoField& f : kInfoFields) {
    if (f.name == name) return f.id;
  }
  return nullptr;
}

bool IsOwnInfoId(std::string_view name) {
  if (name.size() != 4 || name[0] != 'I' || !InfoFieldName(name).empty()) return false;
  if (name == kSoftwareInfoId) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace tonmerle
