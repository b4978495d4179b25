// Tags of WAV files, through TagLib: read from a file's LIST/INFO chunk and its ID3v2 tag
// (an "id3 " or "ID3 " chunk) into a TagList, and rendered from a TagList as chunks to
// append after a WAV file's data chunk.
//
// Reading. ID3v2 frames come through TagLib's property names, which are the comment names
// (TITLE, ARTIST, ALBUM, DATE, GENRE, COMMENT, TRACKNUMBER, ALBUMARTIST, ...); INFO fields
// through the table in wav_tags.cpp. Where both hold a name, the ID3v2 values win (they
// say their encoding). INFO texts that are not UTF-8 are read as CP932, what Japanese
// Windows tools write, and as Latin-1 when they are not CP932 either. A front cover
// picture (APIC type 3) becomes a METADATA_BLOCK_PICTURE entry, after the text entries.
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

#include "tags/tag_list.h"

namespace tonmerle {

enum WavTagsResult : int32_t {
  WAV_TAGS_READ = 1,     // the file was read; `tags` holds what it carries (maybe nothing)
  WAV_TAGS_NOT_WAV = 0,  // TagLib does not take the file as WAV; `tags` is empty
  WAV_TAGS_FAILED = -1,  // out of memory or another failure inside TagLib; `tags` is empty
};

// Reads the tags of the WAV file at `path` into `tags` (replacing its contents).
// `dataOffset` and `trailingOffset` are where the WAV reader found a streamed file's audio
// and the chunks behind it (WavFile's fields of the same name): TagLib cannot step over
// audio whose size was never filled in, so it is then shown the file without its audio,
// the chunks before the data chunk and those behind the audio. With 0 (no chunks behind
// the audio) the file is read as it stands.
int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset = 0,
                    uint64_t trailingOffset = 0);

// Renders the chunks for `tags` into `chunks` (replacing its contents): a "LIST" chunk of
// type "INFO", then, when needed, an "id3 " chunk; each chunk's size field excludes the
// pad byte that follows an odd size. Gives the byte count, 0 when there is nothing to
// write, or -1 (out of memory, TagLib failure; `chunks` then empty). Entries that break
// the rules of tags/tag_list.h are left out.
int32_t RenderWavTagChunks(const TagList& tags, std::vector<unsigned char>& chunks);

}  // namespace tonmerle
