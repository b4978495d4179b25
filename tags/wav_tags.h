// Tags of WAV files: read from a RIFF or RF64 WAVE file's LIST/INFO chunk, its BWF "bext"
// chunk and its ID3v2 tag (an "id3 " or "ID3 " chunk, parsed by TagLib) into a TagList,
// and rendered from a TagList as chunks to append after a WAV file's data chunk.
//
// Reading. ID3v2 frames come through TagLib's property names, which are the comment names
// (TITLE, ARTIST, ALBUM, DATE, GENRE, COMMENT, TRACKNUMBER, ALBUMARTIST, ...); a text frame
// that cannot be decoded is left out with a note (tags/id3_frames.h). INFO fields through
// the table of tags/info_ids.h (INAM TITLE, IMUS COMPOSER, IENG ENGINEER, ITCH ENCODED_BY, ISRC
// SOURCE,
// ...); an INFO id outside the table travels under its own four characters ("IXYZ").
// "bext" fields under the names ffmpeg gives them (tags/bext.h: description COMMENT, originator
// ENCODED_BY, origination date DATE and time CREATION_TIME, ORIGINATOR_REFERENCE,
// TIME_REFERENCE in samples, UMID as "0x" and hex digits, CODING_HISTORY, and in version 2
// LOUDNESS_VALUE, LOUDNESS_RANGE, MAX_TRUE_PEAK_LEVEL, MAX_MOMENTARY_LOUDNESS,
// MAX_SHORT_TERM_LOUDNESS in LU/dB with two decimals; 0 and 0x7FFF count as not set).
// Where two of them hold a name, ID3v2 wins (it says its encoding), then INFO, then
// "bext"; a value passed over that way is named in a note. An "iXML" or "axml" chunk travels
// whole in the comment IXML_CHUNK or AXML_CHUNK, and an iXML chunk's well-known fields as
// PROJECT, SCENE, TAKE, TAPE, NOTE, CIRCLED and CHANNELnNAME (tags/xml_chunks.h); a chunk
// whose comment would be over kMaxTagValueBytes is left out with a note. Other chunks are
// not read. A comment, lyrics or user text frame whose language or description would not come
// back from its name alone adds an entry "ID3_FRAME:<name>" = "<frame id>/<language>/
// <description>" ("COMM/jpn/", "TXXX//My Field"), which rendering turns back into the
// same frame. Every picture (APIC, of any type) becomes a METADATA_BLOCK_PICTURE entry,
// after the text entries, with its type, description, MIME type and the pixel size its
// own header gives.
//
// Reading is bounded before a parser sees a byte (tags/tag_limits.h): the chunks are read
// from a view of the file within the caps only (INFO fields and ID3v2 frames one by one,
// a "bext" chunk as one text value), and what was left out is named in notes.
//
// Code pages. The texts of an INFO chunk (and those of a "bext" chunk) are decoded as one:
// UTF-8 when every value is UTF-8; otherwise CP932 or CP1252, whichever reads more
// plausibly over all the chunk's values (CP932 only when every value is valid CP932;
// CP1252 when in doubt), with a note naming the code page (tags/code_page.h, where
// IsKnownCodePage checks a name). ReadWavTags' `charset` forces an iconv code page instead. The
// software that wrote the WAV file (ISFT, TSSE) is not carried: it did not make the file that the
// tags go to.
//
// Rendering. Every field INFO has an id for goes into a LIST/INFO chunk in UTF-8 (the
// track number as both IPRT and ITRK). When the list also holds pictures, a name that
// INFO has no field for, a name more than once, or any value that is not ASCII, every
// entry goes into an ID3v2.4 tag in an "id3 " chunk as well. When the list holds one of
// the names only "bext" has (ORIGINATOR_REFERENCE, TIME_REFERENCE, UMID, CODING_HISTORY,
// CREATION_TIME, the loudness values), a version 1 "bext" chunk (version 2 with loudness
// values) is written before them, filled from those names and COMMENT, ENCODED_BY and
// DATE. IXML_CHUNK and AXML_CHUNK become the "iXML" and "axml" chunks, after the others,
// with the bytes they carried; an iXML field whose name and value the chunk gives is not
// written a second time. ENCODER is left out (it names the encoder of the file the tags come from).
//
// Nothing here throws; TagLib is used on the caller's thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace tonmerle {

enum WavTagsResult : int32_t {
  WAV_TAGS_READ = 1,        // the file was read; `tags` holds what it carries (maybe nothing)
  WAV_TAGS_NOT_WAV = 0,     // not a RIFF or RF64 WAVE file, or it cannot be opened; `tags` empty
  WAV_TAGS_FAILED = -1,     // the file cannot be read, or TagLib failed; `tags` is empty
  WAV_TAGS_NO_MEMORY = -2,  // memory ran out; `tags` is empty
  WAV_TAGS_STOPPED = -3,    // the work's keepGoing asked to stop; `tags` is empty
};

// Reads the tags of the WAV file at `path` into `tags` (replacing its contents). An AIFF or
// AIFC file is read the same way (tag_limits.h shows it as a WAV file of its tags), its
// text chunks named "AIFF" in notes.
// `dataOffset` and `trailingOffset` are where the WAV reader found a streamed file's audio
// and the chunks behind it (WavFile's fields of the same name): with a trailingOffset the
// chunks behind the audio are looked for there, since an unfilled data size cannot be
// stepped over. With 0 the file's own sizes (RF64: those of its "ds64" chunk) are walked.
// `work` (may be null) takes one English note for each tag left out or changed, and is
// asked whether to go on between chunks and every few fields. `charset` is an iconv name
// ("CP1252", "ISO-8859-15", "SHIFT_JIS") that INFO and "bext" texts are read in, UTF-8 or
// not; empty: the code page is decided per chunk (see above). A value the code page cannot
// decode is left out with a note.
int32_t ReadWavTags(const std::filesystem::path& path, TagList& tags, uint64_t dataOffset = 0,
                    uint64_t trailingOffset = 0, TagWork* work = nullptr,
                    const std::string& charset = std::string());

// The same for a WAV stream's tags: `image` is its first 12 bytes and the tag chunks that
// came before its audio (streamTags of audio/wav_file.h).
int32_t ReadWavStreamTags(const std::string& image, TagList& tags, TagWork* work = nullptr,
                          const std::string& charset = std::string());

// The ID3v2 tag whose bytes span [from, end) of `file` (one in front of a FLAC stream),
// read as a WAV file's "id3 " chunk within `budget` (shared with the file's other tags):
// its text entries, then its pictures, into `tags` (replacing its contents). Results as
// ReadWavTags.
int32_t ReadId3v2TagAt(ByteSource& file, uint64_t from, uint64_t end, TagBudget& budget,
                       TagList& tags, TagWork* work = nullptr);

// Renders the chunks for `tags` into `chunks` (replacing its contents): a "bext" chunk when
// needed, a "LIST" chunk of type "INFO", then, when needed, an "id3 " chunk; each chunk's
// size field excludes the pad byte that follows an odd size. Gives the byte count, 0 when
// there is nothing to write, or -1 (out of memory, TagLib failure; `chunks` then empty).
// Entries that break the rules of tags/tag_list.h are left out; every entry left out or
// changed (a picture whose block is damaged, too) adds a note to `work` (may be null).
// Each picture is decoded from its comment straight into its place in `chunks`.
int32_t RenderWavTagChunks(const TagList& tags, std::vector<unsigned char>& chunks,
                           TagWork* work = nullptr);
// The same from tags that are used up on the way: each picture's comment is let go as soon
// as the picture is in `chunks`, so that the two are never held whole at once.
int32_t RenderWavTagChunks(TagList&& tags, std::vector<unsigned char>& chunks,
                           TagWork* work = nullptr);

}  // namespace tonmerle
