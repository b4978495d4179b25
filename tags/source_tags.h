// Tags of the sources other than WAV, into a TagList, within the tag caps of
// tags/tag_limits.h: what a cap leaves out is passed over unread and named in a note.
//
// FLAC: its metadata blocks walked here. Every Vorbis comment in the order the file holds
// it, its name kept (upper-case, as the list keeps names); every PICTURE block, whatever
// its type, as a METADATA_BLOCK_PICTURE entry after the comments (the pixel size read from
// the picture itself where the block gives none). (The encode turns ReplayGain comments
// into R128 gains, gain_tags.h, for every source alike.) ENCODER is not carried: it names
// the encoder of the FLAC file.
//
// AIFF/AIFC: read as a WAV file's tags (wav_tags.h): the ID3v2 tag ("ID3 " chunk) as a WAV
// file's, and the text chunks NAME, AUTH, ANNO and "(c) " as TITLE, ARTIST, COMMENT and
// COPYRIGHT where the ID3v2 tag has no value of that name, their code page decided as an
// INFO list's (named "AIFF" in notes).
//
// Wave64 and CAF: their tags are not read; SOURCE_TAGS_NONE tells a file that holds a chunk
// of them (W64 "list", "bext", "id3 "; CAF "info") from one that holds none.
//
// Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace tonmerle {

enum SourceTagsResult : int32_t {
  SOURCE_TAGS_READ = 1,        // read; `tags` holds what the file carries (maybe nothing)
  SOURCE_TAGS_NONE = 0,        // tags of a kind not read here (W64 or CAF tag chunks)
  SOURCE_TAGS_FAILED = -1,     // the tags cannot be read; `tags` is empty
  SOURCE_TAGS_NO_MEMORY = -2,  // memory ran out; `tags` is empty
  SOURCE_TAGS_STOPPED = -3,    // the work's keepGoing asked to stop; `tags` is empty
};

// Reads the tags of the source at `path` (by its extension) into `tags`, replacing them.
// `work` (may be null) takes the notes and is asked whether to go on; `charset` forces the
// code page of AIFF text chunks (as ReadWavTags' does for INFO).
int32_t ReadSourceTags(const std::filesystem::path& path, TagList& tags, TagWork* work = nullptr,
                       const std::string& charset = std::string());

}  // namespace tonmerle
