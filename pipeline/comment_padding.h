// Comments filled in after the audio: the encoder reserves zero bytes at the end of the
// comment header (RFC 7845 5.2 lets a header end in padding that readers pass over) for
// comments known only once the audio has gone through, such as the loudness gains, and
// later writes them into those bytes. The packet keeps its length, so every page keeps its
// place and size; only the pages that hold changed bytes are written again, with their
// checksums set anew.
//
// Units: bytes; file offsets from the start of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tags/tag_list.h"

namespace tonmerle {

// Bytes one gain comment takes in the padding: a 32-bit length and "R128_TRACK_GAIN=-32768"
// (or the album's name, of the same length) at its longest.
inline constexpr uint32_t kGainCommentRoom = 4 + 22;

// One page of the comment header as it stands in the file.
struct CommentPage {
  uint64_t fileOffset = 0;            // where the page's header begins
  std::vector<unsigned char> header;  // the page header, checksum included
  uint32_t packetOffset = 0;          // the first packet byte in the page's body
  uint32_t bodyBytes = 0;             // packet bytes in the page's body
};

// The comment header packet of a file and the pages it lies on.
struct CommentHeaderLayout {
  std::vector<unsigned char> packet;
  std::vector<CommentPage> pages;
  uint32_t firstChanged = 0;  // the packet bytes FillCommentPadding changed: [first, end)
  uint32_t endChanged = 0;
};

enum PaddingResult : int32_t {
  PADDING_FILLED = 1,
  PADDING_MALFORMED = -1,  // not a comment header whose lengths hold together
  PADDING_NO_ROOM = -2,    // fewer zero bytes after the comments than the entries need
  PADDING_BAD_ENTRY = -3,  // a name or value that breaks the rules of tags/tag_list.h
  PADDING_READ = -4,       // the file cannot be opened or read, or is not laid out as above
  PADDING_WRITE = -5,      // the new file cannot be made or written (OutputFile::error())
  PADDING_UNCHANGED = 2,   // ReplaceCommentsInPadding: the header holds the entries already
};

// Writes the entries into the zero bytes after the last comment of layout.packet and
// counts them in the comment count, noting the changed bytes. The packet is left as it
// was on a refusal.
int32_t FillCommentPadding(CommentHeaderLayout& layout, std::span<const TagEntry> entries);

// The same, with the entries taking the place of every comment of their names: those are
// taken out (the comments after them move up, and the bytes freed join the padding) before
// the entries are written. PADDING_UNCHANGED, the packet untouched, when the comments of
// those names are already the entries, in order.
int32_t ReplaceCommentsInPadding(CommentHeaderLayout& layout, std::span<const TagEntry> entries);

// Writes the pages that hold changed bytes of layout.packet at their offsets in `file`
// (open for writing), their checksums set anew. False when a seek or write fails.
bool RewriteCommentPages(File& file, const CommentHeaderLayout& layout);

// Reads the comment header of the first logical stream of an Ogg Opus file from `file`
// (open for reading, at its start): the packet after the identification page and the
// pages it lies on. False when the file does not begin that way (a first page that is not
// an identification header alone, a second packet that is not "OpusTags"), or a read
// fails, or the header is above kMaxCommentHeaderBytes.
bool ReadCommentHeaderLayout(File& file, CommentHeaderLayout& layout);

// Copies the Ogg Opus file at `path` into `output` (created here for `path`, inside the
// folder `root` as OutputFile::Create takes it; not yet committed) with the entries
// written into its comment padding: the caller commits it to put the new file in the old
// one's place, and the old file is never written. Gives PADDING_FILLED, or a refusal
// above (the output discarded then).
int32_t CopyWithCommentsFilled(const std::filesystem::path& path, const std::filesystem::path& root,
                               std::span<const TagEntry> entries, OutputFile& output);
// The same through ReplaceCommentsInPadding: PADDING_UNCHANGED leaves `output` uncreated.
int32_t CopyWithCommentsReplaced(const std::filesystem::path& path,
                                 const std::filesystem::path& root,
                                 std::span<const TagEntry> entries, OutputFile& output);

}  // namespace tonmerle
