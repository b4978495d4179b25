// How much tag reading takes in, named in one place: the caps on one value, on one file's
// tags as a whole and on the number of entries, the notes that tell what a cap (or
// anything else) left out, and the bounded view of a WAV file's chunks that TagLib is
// given, so that a huge or crafted tag costs neither time nor memory beyond the caps.
//
// Every cap holds before a parser sees the bytes: what lies over a cap is passed over
// unread (only its size is read) and named in a note. With these caps tag work stays
// below about 64 MiB of memory for a file of text tags, whatever the file holds, and
// below about 120 MiB when pictures travel (scripts/measure-tag-memory).
//
// Sizes are bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/note.h"

namespace tonmerle {

// One text value (an INFO field, an ID3v2 text frame, a comment of a comment header).
inline constexpr uint32_t kMaxTagValueBytes = 1u << 20;
// One picture's file.
inline constexpr uint32_t kMaxTagPictureBytes = 16u << 20;
// All pictures of one file together; their comments fill at most a comment header.
inline constexpr uint32_t kMaxTagPictureTotalBytes = 24u << 20;
// All text values of one file together.
inline constexpr uint32_t kMaxTagTextTotalBytes = 4u << 20;
// Entries of one file (INFO fields, ID3v2 frames, comments).
inline constexpr uint32_t kMaxTagEntries = 1024;
// A comment header ("OpusTags" packet), read or written: the pictures' total as base64
// (4/3 of it) and room for the text. Of a larger one only the comments wholly within its
// first kMaxCommentHeaderBytes are read.
inline constexpr uint32_t kMaxCommentHeaderBytes = 32u << 20;
// One tag chunk of a WAV file ("LIST" of type INFO, "id3 "/"ID3 "), and any other chunk
// shown to TagLib; a larger one is passed over. INFO chunks are filtered field by field
// and may be larger: only their fields within the caps are read.
inline constexpr uint32_t kMaxTagChunkBytes = kMaxTagPictureTotalBytes + kMaxTagTextTotalBytes;

// The work of reading one file's tags: where notes go and how a stop is asked for.
struct TagWork {
  // Receives a note for each thing left out (platform/note.h); may be null.
  std::vector<Note>* notes = nullptr;
  // Asked between steps of the work (chunks, fields); false stops it. May be null.
  bool (*keepGoing)(void* context) = nullptr;
  void* context = nullptr;
  bool stopped = false;  // set once keepGoing said no

  void AddNote(Note note) const;
  // False once a stop was asked for (asks keepGoing).
  bool KeepGoing();
};

// A chunk or frame id as a note names it: unprintable bytes as '?', none at its end.
std::string ShownChunkId(std::string_view id);

// What one file's tags have taken so far, against the caps.
class TagBudget {
 public:
  // Whether one more entry of `bytes` (a picture's file, or a text value) may come in.
  // When it may not, a note says what (`what` is asked only then) and why, and nothing is
  // counted; past the entry cap one note covers all the rest.
  bool Admit(bool picture, uint64_t bytes, TagWork& work, const std::function<NoteSubject()>& what);
  // The entry cap was met: nothing more comes in.
  bool full() const { return full_; }

 private:
  uint32_t entries_ = 0;
  uint64_t textBytes_ = 0;
  uint64_t pictureBytes_ = 0;
  bool full_ = false;
};

// Byte ranges of a file, or of bytes already in memory, for the readers that walk a tag
// piece by piece. A range that runs past the end reads as nothing.
class ByteSource {
 public:
  // The file at `path`; its size is taken once, here.
  explicit ByteSource(const std::filesystem::path& path);
  // `bytes`, which must outlive the source.
  explicit ByteSource(const std::string* bytes) : bytes_(bytes) {}

  // Whether there is something to read (the file could be opened).
  bool open() const { return bytes_ != nullptr || static_cast<bool>(file_); }
  uint64_t size() const { return bytes_ != nullptr ? bytes_->size() : fileSize_; }
  // `count` bytes from `offset` into `out` (replacing its contents); false when they are
  // not all there.
  bool Read(uint64_t offset, uint32_t count, std::string& out);
  // The same into the `count` bytes at `out`.
  bool Read(uint64_t offset, uint32_t count, unsigned char* out);

 private:
  std::ifstream file_;
  uint64_t fileSize_ = 0;
  const std::string* bytes_ = nullptr;
};

// Results of GatherWavTagView.
enum TagViewResult : int32_t {
  TAG_VIEW_OK = 1,        // `view` holds the file as TagLib may see it
  TAG_VIEW_AIFF = 2,      // as TAG_VIEW_OK, for an AIFF or AIFC file
  TAG_VIEW_NOT_RIFF = 0,  // no RIFF/RF64 WAVE header, or no file to open
  TAG_VIEW_FAILED = -1,   // the file cannot be read
  TAG_VIEW_NO_MEMORY = -2,
  TAG_VIEW_STOPPED = -3,  // keepGoing said no
};

// The WAV file at `path` as TagLib may see it: the RIFF header, every chunk but the audio
// in file order (an empty "data" chunk in its place), each within the caps. An INFO list
// keeps its fields within the caps and an ID3v2 tag its frames within the caps (frames
// past kMaxTagEntries, a text frame above kMaxTagValueBytes, a picture above
// kMaxTagPictureBytes, and what passes the totals are left out); a tag that cannot be
// walked frame by frame, and any other chunk, is passed over whole above
// kMaxTagChunkBytes; a "bext", "iXML" or "axml" chunk counts as one text value. Each thing left out
// gives a note. `dataOffset` and `trailingOffset` (WavFile's fields) find the audio of a streamed
// file whose sizes were never filled in. An AIFF or AIFC file is shown as a WAV file of its tags:
// its ID3v2 tag ("ID3 " chunk) as an "id3 " chunk, walked as above, and its text chunks NAME, AUTH,
// ANNO and "(c) " as the INFO fields INAM, IART, ICMT and ICOP, each counting as a text value.
int32_t GatherWavTagView(const std::filesystem::path& path, uint64_t dataOffset,
                         uint64_t trailingOffset, TagWork& work, std::string& view);
// The same for the bytes of `file` (a WAV stream's tags, streamTags of audio/wav_file.h).
int32_t GatherWavTagView(ByteSource& file, uint64_t dataOffset, uint64_t trailingOffset,
                         TagWork& work, std::string& view);
// The ID3v2 tag whose bytes span [from, end) of `file` (one in front of a FLAC stream),
// shown as a WAV file holding it in an "id3 " chunk, walked as above within `budget`, which
// the file's other tags share. TAG_VIEW_OK, or a failure as above.
int32_t GatherId3TagView(ByteSource& file, uint64_t from, uint64_t end, TagWork& work,
                         TagBudget& budget, std::string& view);

}  // namespace tonmerle
