// The ID3v2 tag of a WAV or AIFF file and the comment names of its frames, both ways,
// through TagLib's property names (TITLE, ARTIST, ALBUM, DATE, GENRE, COMMENT,
// TRACKNUMBER, ALBUMARTIST, ...).
//
// A comment, lyrics or user text frame has a language and a description that a comment
// name does not hold in full (names are upper-case; TagLib writes comments in language
// "XXX"). When a frame's would not come back from its name alone, an entry
// "ID3_FRAME:<name>" follows the frame's entries with "<frame id>/<language>/<description>"
// ("COMM/jpn/", "TXXX//My Field"); the n-th such entry of a name belongs to its n-th
// value, and rendering turns it back into the same frame. Pictures (APIC) travel as
// METADATA_BLOCK_PICTURE entries. A track or disc number "n/m" is split into the number
// and the total when read and joined again when written.
#pragma once

#include <vector>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace TagLib::ID3v2 {
class Tag;
}

namespace tonmerle {

// Appends the text frames of `id3` to `tags` (ENCODER and ENCODING left out); a frame
// whose text cannot be decoded, or a value that is no valid comment, adds a note.
void ReadId3v2(const TagLib::ID3v2::Tag& id3, TagList& tags, TagWork& work);
// Appends every picture, in frame order, with its pixel size read from the picture itself
// (the ID3v2 frame has no field for it) and a MIME type from the header where the frame
// has none. Throws std::bad_alloc when memory runs out.
void ReadId3Pictures(const TagLib::ID3v2::Tag& id3, TagList& tags);

// Appends an "id3 " chunk (with its pad byte) to `chunks`, holding an ID3v2.4 tag of the
// entries (valid names and UTF-8 values) as TagLib renders one: its text frames rendered by
// TagLib, each picture's APIC frame written here with the picture decoded from its comment
// straight into its place in `chunks`, never copied on the way. `decoded` (may be null) is
// called with each picture entry as soon as its text is no longer needed. A name without a
// frame and a damaged picture block add a note to `work` (may be null). Throws
// std::bad_alloc when memory runs out.
void AppendId3v2Chunk(const std::vector<const TagEntry*>& entries,
                      std::vector<unsigned char>& chunks, TagWork* work,
                      void (*decoded)(const TagEntry*, void*) = nullptr, void* context = nullptr);

}  // namespace tonmerle
