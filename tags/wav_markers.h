// Markers of WAV, AIFF and FLAC files, carried as chapter comments
// ("CHAPTER000=00:00:00.250", "CHAPTER000NAME=Intro"), numbered in time order: the cue
// points of a WAV file's "cue " chunk with the names their "labl" entries give in a
// LIST/adtl chunk, as editors and recorders write them; the named markers of an AIFF or
// AIFC file's "MARK" chunk; the tracks of a FLAC file's cue sheet (unnamed: their chapters
// have no NAME). A point's place is its sample offset at the file's rate, to the
// millisecond.
//
// A point past the end of the audio, a name that is not UTF-8, and the points past the
// thousandth (the chapter form counts three digits) are left out with a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/note.h"
#include "tags/tag_list.h"

namespace tonmerle {

// The most chapters the comment form numbers (CHAPTER000 to CHAPTER999).
constexpr uint32_t kMaxChapters = 1000;

// Appends the chapters of the WAV, AIFF or FLAC file at `path` (any other file has none)
// to `tags`, unless `tags` holds chapters already (CHAPTER000 from another tag of the
// file). `rate` is the audio's frames per second, `frames` its length (0: not known,
// nothing is past the end). Notes go to `notes` (may be null). The number of chapters
// added.
uint32_t AddMarkerChapters(const std::filesystem::path& path, uint32_t rate, uint64_t frames,
                           TagList& tags, std::vector<Note>* notes);

// The other way: takes the chapter comments out of `tags` and appends to `chunks` a "cue "
// chunk of their places (at `rate`, `offset` frames later: the pre-skip a WAV written
// untrimmed begins with) and a LIST/adtl chunk of their names. A CHAPTERnnn whose time
// does not parse is left out with a note. The number of points written.
uint32_t TakeChapters(TagList& tags, uint32_t rate, uint64_t offset,
                      std::vector<unsigned char>& chunks, std::vector<Note>* notes);

}  // namespace tonmerle
