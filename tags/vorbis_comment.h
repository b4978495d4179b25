// The Ogg Opus comment header ("OpusTags", RFC 7845 section 5.2) as bytes and as a
// vendor text with a TagList, both ways, and the METADATA_BLOCK_PICTURE comment that
// carries a picture as the base64 text of a FLAC picture block.
//
// The parser takes untrusted packets: every length is checked against the bytes that
// remain, a comment count that the packet cannot hold is refused before anything is
// allocated for it, a packet above kMaxCommentHeaderBytes is passed over unread, and the
// comments kept stay within the caps of tags/tag_limits.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tag_limits.h"
#include "tags/tag_list.h"

namespace tonmerle {

// A comment header in parsed form.
struct OpusComments {
  std::string vendor;  // bytes as found (meant to be UTF-8; not checked)
  TagList tags;        // the user comments that follow the rules of tags/tag_list.h
};

// Results below zero of the functions here.
enum CommentResult : int32_t {
  COMMENTS_NOT_TAGS = -1,   // the packet does not begin with "OpusTags"
  COMMENTS_MALFORMED = -2,  // a length or count beyond the packet's end; bad base64 or block
  COMMENTS_TOO_LARGE = -3,  // above kMaxCommentHeaderBytes
  COMMENTS_BAD_ENTRY =
      -4,  // (BuildOpusTagsPacket) a name that breaks the rules, or a value not UTF-8
};

// Parses a comment header packet of `length` bytes. Gives the number of comments kept in
// `comments`; entries without '=', with a name that breaks the rules or with a value that
// is not UTF-8 are passed over, and bytes after the last comment (padding or private
// data) are ignored. Names are kept upper-case. Comments beyond the caps of
// tags/tag_limits.h are left out, each with a note to `work` (may be null). On a negative
// result (COMMENTS_NOT_TAGS, COMMENTS_MALFORMED, COMMENTS_TOO_LARGE) `comments` is left
// empty. `cut`: the bytes are the start of a larger header cut at kMaxCommentHeaderBytes;
// the comments wholly inside them are kept, and the one cut through and those after it
// are left out with notes.
int32_t ParseOpusComments(const unsigned char* data, size_t length, OpusComments& comments,
                          TagWork* work = nullptr, bool cut = false);
// The picture type of a METADATA_BLOCK_PICTURE value, read from its first bytes; 0 when
// they do not tell it.
uint32_t PictureCommentType(std::string_view text);

// A picture as a FLAC picture block describes it.
struct TagPicture {
  uint32_t type = 3;        // ID3v2 APIC picture type: 3 front cover, 0 other, ...
  std::string mimeType;     // "image/jpeg", "image/png", ...
  std::string description;  // UTF-8
  uint32_t width = 0;       // pixels; 0 when unknown (this and the next three)
  uint32_t height = 0;
  uint32_t depth = 0;               // bits per pixel
  uint32_t colors = 0;              // palette size, 0 for non-indexed pictures
  std::vector<unsigned char> data;  // the picture file's bytes
};

// The base64 text of the picture's FLAC picture block, the value of a
// METADATA_BLOCK_PICTURE comment, into `text`. Gives 1, or COMMENTS_TOO_LARGE for a picture
// that would not fit a comment header.
int32_t EncodePictureComment(const TagPicture& picture, std::string& text);
// The reverse. Gives 1, or COMMENTS_MALFORMED (bad base64, lengths beyond the block). The
// picture's bytes are decoded once, into the buffer `picture.data` keeps.
int32_t DecodePictureComment(std::string_view text, TagPicture& picture);

// The bytes base64 text (RFC 4648: groups of four characters, '=' padding at its end only)
// decodes to; -1 when `text` is no such text.
[[nodiscard]] int64_t Base64DecodedSize(std::string_view text);
// Decodes base64 text into Base64DecodedSize(text) bytes at `out`; false when it is not
// such text (what was written then means nothing).
[[nodiscard]] bool DecodeBase64(std::string_view text, unsigned char* out);
// The fields of the FLAC picture block of `size` bytes at `block` into `picture`, all but
// its data, which lies at `dataOffset` in the block with `dataSize` bytes; false for a
// block whose lengths run past its end.
[[nodiscard]] bool ParsePictureBlock(const unsigned char* block, size_t size, TagPicture& picture,
                                     size_t* dataOffset, size_t* dataSize);

}  // namespace tonmerle
