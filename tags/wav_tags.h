// Tags of WAV files, through TagLib: read from a file's LIST/INFO chunk and its ID3v2 tag
// (an "id3 " or "ID3 " chunk) into a TagList, and rendered from a TagList as chunks to
// append after a WAV file's data chunk.
//
// Reading. ID3v2 frames come through TagLib's property names, which are the comment names
// (TITLE, ARTIST, ALBUM, DATE, GENRE, COMMENT, TRACKNUMBER, ALBUMARTIST, ...); INFO fields
// through the table in wav_tags.cpp. Where both hold a name, the ID3v2 values win (they
// say their encoding). INFO texts that are not UTF-8 are read as CP932, what Japanese
// Windows tools write, and as Latin-1 when they are not CP932 either. Every picture (APIC,
// of any type) becomes a METADATA_BLOCK_PICTURE entry, after the text entries, with its
// type, description, MIME type and the pixel size its own header gives.
//
// Reading is bounded before TagLib sees a byte (tags/tag_limits.h): TagLib is shown the
// file's chunks within the caps only, and what was left out is named in notes.
// The software that wrote the WAV file (ISFT, TSSE) is not carried: it did not make the
// file that the tags go to.
//
// Rendering. The standard text fields go into a LIST/INFO chunk in UTF-8. When the list
// also holds pictures, a name that INFO has no field for, or a name more than once, every
// entry goes into an ID3v2.4 tag in an "id3 " chunk as well. ENCODER is left out (it
// names the encoder of the file the tags come from).
//
// Nothing here throws; TagLib is used on the caller's thread only, and its INFO text
// decoder is installed once for the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace tonmerle {

enum WavTagsResult : int32_t {
  WAV_TAGS_READ = 1,        // the file was read; `tags` holds what it carries (maybe nothing)
  WAV_TAGS_NOT_WAV = 0,     // TagLib does not take the file as WAV; `tags` is empty
  WAV_TAGS_FAILED = -1,     // the file cannot be read, or TagLib failed; `tags` is empty
  WAV_TAGS_NO_MEMORY = -2,  // memory ran out; `tags` is empty
  WAV_TAGS_STOPPED = -3,    // the work's keepGoing asked to stop; `tags` is empty
};

// Reads the tags of the WAV file at `path` into `tags` (replacing its contents).
// `dataOffset` and `trailingOffset` are where the WAV reader found a streamed file's audio
// and the chunks behind it (WavFile's fields of the same name): TagLib cannot step over
// audio whose size was never filled in, so it is then shown the file without its audio,
// the chunks before the data chunk and those behind the audio. With 0 (no chunks behind
// the audio) the file is read as it stands. `work` (may be null) takes the notes of what
// the caps left out and is asked whether to go on between chunks.
int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset = 0,
                    uint64_t trailingOffset = 0, TagWork* work = nullptr);

// Renders the chunks for `tags` into `chunks` (replacing its contents): a "LIST" chunk of
// type "INFO", then, when needed, an "id3 " chunk; each chunk's size field excludes the
// pad byte that follows an odd size. Gives the byte count, 0 when there is nothing to
// write, or -1 (out of memory, TagLib failure; `chunks` then empty). Entries that break
// the rules of tags/tag_list.h are left out; a picture whose block is damaged too, with a
// note to `work` (may be null).
int32_t RenderWavTagChunks(const TagList& tags, std::vector<unsigned char>& chunks,
                           TagWork* work = nullptr);

}  // namespace tonmerle
