// The tag paths on arbitrary bytes. The first byte chooses: odd, the rest is an Opus
// comment header for the parser (and what it accepts must build and parse back the
// same, its pictures included); even, the rest is a WAV file for TagLib's reader (and
// what it reads must render into chunks that TagLib reads again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/opus_header.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tags/wav_tags.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

namespace {

// Holds for both sources of tags, comment headers and WAV files. A name must already be its own
// upper-case form, so code that looks up a tag can compare names directly, as the picture loop
// below does.
void RequireValidEntries(const TagList& tags) {
  for (const TagEntry& e : tags.entries) {
    Require(IsValidTagName(e.name), "an entry with a bad name");
    Require(UpperTagName(e.name) == e.name, "a name that is not upper-case");
    Require(IsValidUtf8(e.value), "a value that is not UTF-8");
  }
}

// Order counts: the same entries in another order are a difference. The size check first keeps the
// index valid for `b`.
bool SameEntries(const TagList& a, const TagList& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].name != b.entries[i].name || a.entries[i].value != b.entries[i].value) {
      return false;
    }
  }
  return true;
}

void CommentHeader(const uint8_t* data, size_t size) {
  OpusComments comments;
  const int32_t parsed = ParseOpusComments(data, size, comments);
  // COMMENTS_TOO_LARGE is the lowest result allowed. Negative results are refusals; zero is a
  // valid header without entries and goes on through the round trip.
  Require(parsed >= COMMENTS_TOO_LARGE, "parse result out of range");
  if (parsed < 0) {
    // A refusal must not leave a half-filled list, even when the parser fails after reading some
    // entries.
    Require(comments.vendor.empty() && comments.tags.entries.empty(), "refused but filled");
    return;
  }
  Require(static_cast<size_t>(parsed) == comments.tags.entries.size(), "count differs");
  RequireValidEntries(comments.tags);

  std::vector<unsigned char> packet;
  const int32_t built = BuildOpusTagsPacket(comments.vendor, comments.tags, packet);
  // The smallest packet is 16 bytes: the 8-byte "OpusTags" mark, a 4-byte vendor length and a
  // 4-byte entry count, with an empty vendor and no entries.
  Require(built >= 16 && static_cast<size_t>(built) == packet.size(),
          "a parsed list does not build");
  // Rebuilding may drop bytes the parser did not keep, but must not add any.
  Require(static_cast<size_t>(built) <= size, "rebuilt header longer than the parsed one");
  OpusComments again;
  Require(ParseOpusComments(packet.data(), packet.size(), again) == parsed,
          "rebuilt count differs");
  Require(again.vendor == comments.vendor && SameEntries(again.tags, comments.tags),
          "rebuilt header parses differently");

  // A picture entry may hold any text, so one that does not decode is passed over. One that does
  // is compared by its fields after the round trip, not by its text, which may be encoded
  // differently.
  for (const TagEntry& e : comments.tags.entries) {
    if (e.name != kPictureTagName) continue;
    TagPicture picture;
    if (DecodePictureComment(e.value, picture) != 1) continue;
    std::string text;
    Require(EncodePictureComment(picture, text) == 1, "a decoded picture does not encode");
    TagPicture back;
    Require(DecodePictureComment(text, back) == 1, "an encoded picture does not decode");
    Require(back.type == picture.type && back.mimeType == picture.mimeType &&
                back.description == picture.description && back.data == picture.data,
            "picture round trip differs");
  }
  // Zero is accepted here: a list may render to no chunks at all.
  std::vector<unsigned char> chunks;
  Require(RenderWavTagChunks(comments.tags, chunks) >= 0, "parsed tags do not render");
}

void WavFile(const uint8_t* data, size_t size) {
  const auto path = fuzz::WriteScratchFile("in.wav", data, size);
  TagList tags;
  const int32_t read = ReadWavTags(path, tags);
  Require(read == WAV_TAGS_READ || read == WAV_TAGS_NOT_WAV || read == WAV_TAGS_FAILED,
          "read result out of range");
  if (read != WAV_TAGS_READ) {
    Require(tags.entries.empty(), "tags from a file that was not read");
    return;
  }
  RequireValidEntries(tags);

  std::vector<unsigned char> chunks;
  const int32_t rendered = RenderWavTagChunks(tags, chunks);
  Require(rendered >= 0 && static_cast<size_t>(rendered) == chunks.size(), "tags do not render");
  // With no chunks there is nothing for the reader to find again.
  if (rendered == 0) return;
  // The chunks after a minimal WAV file's empty data chunk, read again.
  std::vector<unsigned char> wav = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                                    'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                    1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E, 0,   0,   2,
                                    0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  wav.insert(wav.end(), chunks.begin(), chunks.end());
  // The RIFF size leaves out the 8 bytes of its own header and is stored little-endian. The
  // template has 44 bytes, so 20 bytes of chunks give 64 - 8 = 56, stored as 56, 0, 0, 0.
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  const auto out = fuzz::WriteScratchFile("out.wav", wav.data(), wav.size());
  TagList back;
  Require(ReadWavTags(out, back) == WAV_TAGS_READ, "rendered tags are not readable");
  // Only the validity of the entries is checked, not that they equal `tags`.
  RequireValidEntries(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Only the lowest bit of the first byte chooses, and that byte is not passed on. A one-byte
  // input therefore tests an empty header or an empty file.
  if (data[0] & 1) {
    CommentHeader(data + 1, size - 1);
  } else {
    WavFile(data + 1, size - 1);
  }
  return 0;
}
