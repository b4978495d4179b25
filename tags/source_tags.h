// Tags of the sources other than WAV, through TagLib, into a TagList.
//
// FLAC: every Vorbis comment in the order the file holds it (read by libFLAC), its name
// kept (upper-case, as the list keeps names); every PICTURE block, whatever its
// type, as a METADATA_BLOCK_PICTURE entry holding that block unchanged, after the
// comments. (The encode turns ReplayGain comments into R128 gains, gain_tags.h, for every
// source alike.) ENCODER is not carried: it names the encoder of the FLAC file.
//
// AIFF/AIFC: the ID3v2 tag ("ID3 " chunk) through TagLib's property names, as a WAV
// file's; the text chunks NAME, AUTH, ANNO and "(c) " as TITLE, ARTIST, COMMENT and
// COPYRIGHT where the ID3v2 tag has no value of that name (texts that are not UTF-8 are
// read as Latin-1); ID3v2 pictures of every type as METADATA_BLOCK_PICTURE entries.
//
// Wave64 and CAF carry no tags that are read.
//
// Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tags/tag_list.h"

namespace tonmerle {

enum SourceTagsResult : int32_t {
  SOURCE_TAGS_READ = 1,     // read; `tags` holds what the file carries (maybe nothing)
  SOURCE_TAGS_NONE = 0,     // not a kind read here, or TagLib does not take the file
  SOURCE_TAGS_FAILED = -1,  // a failure inside TagLib; `tags` is empty
};

// Reads the tags of the source at `path` (by its extension) into `tags`, replacing them.
int32_t ReadSourceTags(const std::filesystem::path& path, TagList& tags);

}  // namespace tonmerle
