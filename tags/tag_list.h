// TagList: the user comments that travel with the audio, as the ordered NAME=value pairs
// that an Ogg Opus comment header carries (the Vorbis comment form). Every other tag form
// (RIFF INFO, ID3v2) is read into and rendered from this one.
//
// Names are ASCII 0x20..0x7D without '=' and compared without regard to case; the list
// keeps them upper-case. A name may repeat (two artists are two ARTIST entries). Values
// are UTF-8. A picture travels as a METADATA_BLOCK_PICTURE entry whose value is the base64
// text of a FLAC picture block (tags/vorbis_comment.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tonmerle {

struct TagEntry {
  std::string name;   // upper-case, valid by IsValidTagName
  std::string value;  // UTF-8
};

struct TagList {
  std::vector<TagEntry> entries;  // in file order
};

inline constexpr std::string_view kPictureTagName = "METADATA_BLOCK_PICTURE";

// Results of the editing helpers.
enum TagEditResult : int32_t {
  TAG_EDIT_OK = 1,
  TAG_EDIT_BAD_NAME = -1,   // empty, or a byte outside 0x20..0x7D, or '='
  TAG_EDIT_BAD_VALUE = -2,  // not well-formed UTF-8
  TAG_EDIT_NO_EQUALS = -3,  // an assignment without '='
};

// At least one byte, each 0x20..0x7D and none of them '='.
[[nodiscard]] bool IsValidTagName(std::string_view name);
// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// above U+10FFFF. The empty text is well-formed.
[[nodiscard]] bool IsValidUtf8(std::string_view text);
// The name with a..z made upper-case; other bytes unchanged.
[[nodiscard]] std::string UpperTagName(std::string_view name);
// Every byte below 0x80.
[[nodiscard]] bool IsAscii(std::string_view text);
// ENCODER and ENCODING (upper-case): they name the program that wrote a file rather than
// the recording, and are not carried from one file to another.
[[nodiscard]] bool IsWriterName(std::string_view name);

// Appends NAME=value after the entries already there.
int32_t AddTag(TagList& tags, std::string_view name, std::string_view value);
// Gives the name exactly one entry with `value`: it takes the place of the name's first
// entry and the others go; appended when the name has none.
int32_t ReplaceTag(TagList& tags, std::string_view name, std::string_view value);
// "NAME=VALUE" (split at the first '='), applied with ReplaceTag: a command line's
// --tag. The value may be empty.
int32_t ApplyTagAssignment(TagList& tags, std::string_view assignment);
// Removes every entry of the name; gives how many went.
int32_t RemoveTag(TagList& tags, std::string_view name);
// The value of the name's first entry, or null. Valid until the list changes.
[[nodiscard]] const std::string* FindTag(const TagList& tags, std::string_view name);

}  // namespace tonmerle
