// A note: what a converted item left out or changed on its way (a tag not carried, a
// gain applied in place of another, a chunk's texts read in a code page), as a record of
// its kind (what happened and why), what it is about and its figures. Notes are made
// where the thing happens (the tag readers and writers, the pipelines, the album gain),
// kept in the item's facts (pipeline/item.h), and worded only by the front ends, each in
// its language, from one table of wordings per kind (engine/note_text.h). No layer below
// them builds a sentence. A note never makes an item fail.
//
// Header-only and kept here, below every layer that makes notes.
//
// Sizes are bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tonmerle {

// What happened and why. The English wording of each is given beside it (SUBJECT is the
// note's subject as worded by its NoteAbout); engine/note_text.cpp holds the wordings in
// both languages. Reports name a kind by its word (NoteKindName), never by its number.
enum NoteKind : int32_t {
  // Left out of what the item carries ("SUBJECT not carried: ...").
  NOTE_OVER_CAP = 0,             // "S MiB, over the limit of L MiB": `bytes` over `cap`
  NOTE_OVER_PICTURE_TOTAL,       // the pictures together are over `cap`
  NOTE_OVER_TEXT_TOTAL,          // the text tags together are over `cap`
  NOTE_OVER_ENTRY_CAP,           // too many entries: `cap` of them came in
  NOTE_HEADER_OVER_CAP,          // the comment header read is over `cap`
  NOTE_HEADER_WOULD_PASS_CAP,    // the comment header to write would be over `cap`
  NOTE_HEADER_DAMAGED,           // the comment header is damaged
  NOTE_PICTURE_DAMAGED,          // the picture block is damaged
  NOTE_NO_ROOM_BELOW_WAV_LIMIT,  // no room below the WAV size limit
  NOTE_TAGS_UNREADABLE,          // the tags cannot be read
  NOTE_TAGS_OF_KIND_NOT_READ,    // tags of Wave64 and CAF files are not read
  NOTE_NOT_A_COMMENT,            // not a valid comment (name or value)
  NOTE_GIVEN_BY_OTHER_TAG,       // another tag of the file gives the name
  NOTE_TEXT_UNDECODABLE,         // its text cannot be decoded
  NOTE_NOT_CODE_PAGE_TEXT,       // not text of `codePage`
  NOTE_SHORTER_THAN_FIXED,       // shorter than its fixed fields
  NOTE_INFO_ID_NOT_A_NAME,       // an INFO field whose id is no comment name (`name`: the id)
  NOTE_GAIN_NOT_DB,              // not a gain in dB
  NOTE_GAIN_GIVEN_BY_R128,       // the file's R128 gain gives it
  NOTE_NOT_A_LOUDNESS_GAIN,      // Ogg Opus files carry loudness gains only
  NOTE_GAIN_NOT_Q78,             // not a gain in 1/256 dB (an R128 gain that is no 16-bit integer)
  NOTE_AFTER_STREAM_AUDIO,       // it follows the audio of a stream (the tags went out before)
  // Left out of a tag written ("SUBJECT not written ...: ...").
  NOTE_OVER_FIELD_WIDTH,      // to the bext chunk: over its field of `cap` bytes
  NOTE_NOT_SAMPLE_COUNT,      // to the bext chunk: not a count of samples
  NOTE_NOT_UMID,              // to the bext chunk: not 0x and 64 or 128 hex digits
  NOTE_NOT_LEVEL,             // to the bext chunk: not a level in dB
  NOTE_NOT_ASCII,             // to the bext chunk: not ASCII
  NOTE_NO_ID3_FRAME,          // to the ID3v2 tag: it has no frame for the name
  NOTE_VALUE_NOT_UTF8,        // its value is not UTF-8
  NOTE_ALBUM_NOT_MEASURABLE,  // the album's audio is too short or silent to measure
  NOTE_NO_ROOM_IN_FILE,       // the file has no room left for it
  NOTE_NEW_FILE_NOT_WRITTEN,  // the new file could not be written
  NOTE_FILE_NOT_READ_BACK,    // the file could not be read as written
  NOTE_NEW_FILE_NOT_MOVED,    // the new file could not be moved into place
  // Not measured ("SUBJECT not measured: ...").
  NOTE_AUDIO_NOT_MEASURABLE,  // the audio is shorter than 0.4 s or silent
  NOTE_TOO_MANY_CHANNELS,     // the meter takes at most `cap` channels
  // Cut ("SUBJECT cut at a NUL byte: ...").
  NOTE_CUT_AT_NUL,  // a value cut at its first NUL byte: the rest is not carried
  // Changed on the way.
  NOTE_READ_AS_CODE_PAGE,     // "SUBJECT read as CODE-PAGE (it is not UTF-8)"
  NOTE_CARRIED_AS_R128,       // "SUBJECT carried as R128 gains"
  NOTE_TRACK_GAIN_APPLIED,    // "no SUBJECT: the track gain applied"
  NOTE_HEADER_GAIN_ONLY,      // "no SUBJECT: only the header's output gain applied"
  NOTE_REPLACED_BY_MEASURED,  // "SUBJECT replaced by the measured gains"
  NOTE_SAMPLES_CLIPPED,       // "N samples clipped, peak +P dBFS; -f float32 keeps them":
                              // `count` samples, the peak in `level`
  NOTE_ALBUM_INCOMPLETE,      // "SUBJECT not brought in line: album NAME is incomplete":
                              // a file of the album could not be measured or rewritten
                              // (`error`: why, where known)
  NOTE_MIXED_DOWN,            // "SUBJECT mixed down from N channels to M": `count` channels
                              // of the source, `cap` those asked for (--downmix)
  NOTE_NOT_MIXED_DOWN,        // "SUBJECT kept as its N channels: no speaker layout to mix
                              // down from": `count` channels, over the 8 a layout has
  // Audio a decode could not give, or streams of the file it passed over.
  NOTE_CUT_OFF,          // "cut off: ends at SECONDS s, its header pages promise more"
  NOTE_PAGES_DAMAGED,    // `count` damaged pages skipped, `seconds` of audio missing
  NOTE_TIME_GAP,         // the time stamps jump: `seconds` of audio missing
  NOTE_ORPHAN_PAGES,     // `count` pages of a stream whose first page is missing skipped
  NOTE_CHAINED_CUT_OFF,  // `count` chained streams cut off before the end
  NOTE_OTHER_STREAMS,    // `count` other streams of the file not decoded
  NOTE_CHAINED_TAGS,     // tags of `count` later chained streams not carried
  // Left out of what the item carries, continued.
  NOTE_CHUNK_NOT_READ,      // chunks of this kind are not read (a WAV file's smpl, cart, ...)
  NOTE_MARKER_PAST_END,     // a marker that lies past the end of the audio
  NOTE_CHAPTER_NOT_A_TIME,  // a chapter comment whose time does not parse
  NOTE_KIND_COUNT           // not a kind: the number of kinds
};

// What a note is about; the English wording of each is given beside it.
enum NoteAbout : int32_t {
  ABOUT_TAGS = 0,     // "tags": the file's tags as a whole
  ABOUT_TAGS_AFTER,   // "tags after the first N": the entries after the first `number`
  ABOUT_TAG,          // "tag NAME": a comment read from a comment header or a FLAC file
  ABOUT_NAME,         // "NAME": an entry of the tags carried, by its name
  ABOUT_COVER,        // "cover": a picture of type 3 (`number`)
  ABOUT_PICTURE,      // "picture of type N": a picture of another type (`number`)
  ABOUT_INFO_FIELD,   // "INFO field ID": an INFO field by its id
  ABOUT_ID3_FRAME,    // "ID3 frame ID": an ID3v2 frame by its id
  ABOUT_ID3_TEXT,     // "ID3v2 NAME": the text of a frame (its id, or a user text's name)
  ABOUT_CHUNK,        // "ID chunk": a chunk by its id
  ABOUT_CHUNK_TEXTS,  // "NAME text": the texts of a chunk ("INFO", "bext"; "AIFF": its text
                      // chunks)
  ABOUT_FIELD,        // "NAME from SOURCE": a value the chunk or tag `source` gave
  ABOUT_REPLAYGAIN,   // "ReplayGain gains"
  ABOUT_R128_GAIN,    // "R128 gain": the R128 gain asked for
  ABOUT_LOUDNESS,     // "loudness": the track's loudness
  ABOUT_ALBUM_GAIN,   // "album gain"
  ABOUT_AUDIO,        // "audio": the samples written, the audio decoded, or the file's streams
  ABOUT_ID3_TAG,      // "ID3v2 tag": an ID3v2 tag in front of a FLAC stream
  ABOUT_NO_EQUALS,    // "comments without '=' (N)": `number` comments of a FLAC file
  ABOUT_MARKER,       // "marker NAME": a cue point by its label (or its number)
  NOTE_ABOUT_COUNT    // not a subject: the number of subjects
};

// What a note is about: the kind of subject and what names it.
struct NoteSubject {
  NoteAbout about = ABOUT_TAGS;
  std::string name = {};    // a tag's name, a chunk's or frame's id; ASCII or UTF-8
  std::string source = {};  // ABOUT_FIELD: the chunk or tag the value came from ("INFO", "ID3v2")
  uint32_t number = 0;      // a picture's type; ABOUT_TAGS_AFTER: the entries before

  bool operator==(const NoteSubject&) const = default;
};

struct Note {
  NoteKind kind = NOTE_OVER_CAP;
  NoteSubject subject = {};
  uint64_t bytes = 0;         // the size of what was left out, where a cap judged it
  uint64_t cap = 0;           // the cap it passed: bytes, or entries for NOTE_OVER_ENTRY_CAP
  std::string codePage = {};  // NOTE_READ_AS_CODE_PAGE, NOTE_NOT_CODE_PAGE_TEXT: its name
  uint64_t count = 0;         // samples (interleaved values) clipped, or pages or streams counted
  double seconds = 0;         // a time in the audio, or how much of it is missing
  int32_t level = 0;          // NOTE_SAMPLES_CLIPPED: the peak, hundredths of a dB to full scale
  int32_t error = 0;          // the errno value the system gave for a file not read or written
                              // (EMFILE, EACCES, ...): why; 0 none known

  bool operator==(const Note&) const = default;
};

// The subject of a picture of `type` (3, the front cover, has its own).
inline NoteSubject PictureSubject(uint32_t type) {
  return {type == 3 ? ABOUT_COVER : ABOUT_PICTURE, {}, {}, type};
}

}  // namespace tonmerle
