// The Opus comment header both ways: the untagged header byte for byte, round trips, a
// header written by opusenc (comments and a picture), and a table of malformed packets
// that must be refused without reading past their end.
#include "tags/vorbis_comment.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pipeline/opus_header.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the entries into a vector of pairs, in list order and with repeated names kept, so that
// EXPECT_EQ can compare two lists exactly.
Pairs PairsOf(const TagList& tags) {
  Pairs pairs;
  for (const TagEntry& e : tags.entries) pairs.emplace_back(e.name, e.value);
  return pairs;
}

// Fills the entries directly, with no check on names or values, so the refusal tests can hand
// BuildOpusTagsPacket a name such as "A=B".
TagList ListOf(const Pairs& pairs) {
  TagList tags;
  for (const auto& [name, value] : pairs) tags.entries.push_back({name, value});
  return tags;
}

// Lowest byte first through shifts, whatever the byte order of the host: 13 becomes 13, 0, 0, 0.
void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}
// `a` is taken by value, so the caller's packet stays as it was and only the copy grows.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A comment header laid out by hand: `count` as given, whatever the entries are.
Bytes HandMade(const std::string& vendor, uint32_t count, const std::vector<std::string>& entries) {
  // Built without BuildOpusTagsPacket, so the parser is tested apart from the builder. The vendor
  // and entry lengths are true to their texts; only the count can disagree with what follows.
  Bytes packet;
  PutText(packet, "OpusTags");
  PutLe32(packet, static_cast<uint32_t>(vendor.size()));
  PutText(packet, vendor);
  PutLe32(packet, count);
  for (const std::string& e : entries) {
    PutLe32(packet, static_cast<uint32_t>(e.size()));
    PutText(packet, e);
  }
  return packet;
}

TEST(OpusComments, UntaggedHeaderIsTheVendorOnlyPacket) {
  Bytes packet;
  // 29 bytes: 8 of magic, 4 of vendor length, 13 of vendor and 4 of a comment count of zero.
  ASSERT_EQ(BuildOpusTagsPacket("Tonmerle 0.02", TagList{}, packet), 29);
  Bytes expected = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 13, 0, 0, 0};
  PutText(expected, "Tonmerle 0.02");
  PutLe32(expected, 0);
  EXPECT_EQ(packet, expected);
  OpusComments parsed;
  // The result is the number of comments kept, so 0 is success here; refusals are negative.
  EXPECT_EQ(ParseOpusComments(packet.data(), packet.size(), parsed), 0);
  EXPECT_EQ(parsed.vendor, "Tonmerle 0.02");
}

TEST(OpusComments, RoundTripKeepsOrderRepeatsAndText) {
  // A repeated name must stay two entries in their order, a value may hold '=' and a line feed
  // (the name ends at the first '='), and an empty value is still a comment.
  const Pairs pairs = {{"TITLE", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語
                       {"ARTIST", "A"},
                       {"ARTIST", "B"},
                       {"COMMENT", "a=b\nsecond line"},
                       {"EMPTY", ""},
                       {"COMMENT:DESC", "x"}};
  Bytes packet;
  const int32_t length = BuildOpusTagsPacket("vendor", ListOf(pairs), packet);
  ASSERT_EQ(length, static_cast<int32_t>(packet.size()));
  OpusComments parsed;
  ASSERT_EQ(ParseOpusComments(packet.data(), packet.size(), parsed), 6);
  EXPECT_EQ(parsed.vendor, "vendor");
  EXPECT_EQ(PairsOf(parsed.tags), pairs);

  // Names are written upper-case; a bad name or value refuses the whole build.
  ASSERT_GT(BuildOpusTagsPacket("v", ListOf({{"title", "t"}}), packet), 0);
  // The last entry ends the packet, with nothing after it, so its seven characters are the last
  // seven bytes.
  EXPECT_EQ(std::string(packet.end() - 7, packet.end()), "TITLE=t");
  EXPECT_EQ(BuildOpusTagsPacket("v", ListOf({{"A=B", "t"}}), packet), COMMENTS_BAD_ENTRY);
  EXPECT_EQ(BuildOpusTagsPacket("v", ListOf({{"T", "\xFF"}}), packet), COMMENTS_BAD_ENTRY);
  // `packet` still held the successful "TITLE=t" build before the two refusals, so this shows that
  // a refused build leaves no old bytes behind.
  EXPECT_TRUE(packet.empty());
  // The value alone is as long as the limit, so the magic, the lengths and "T=" push the packet
  // over it.
  EXPECT_EQ(
      BuildOpusTagsPacket("v", ListOf({{"T", std::string(kMaxCommentHeaderBytes, 'x')}}), packet),
      COMMENTS_TOO_LARGE);
}

TEST(OpusComments, MalformedPacketsAreRefusedAsATable) {
  // 31 bytes: magic at 0 to 7, vendor length at 8 to 11, "v" at 12, count at 13 to 16, then two
  // entries of 4 + 3 bytes. The cuts and patched bytes below depend on these offsets.
  const Bytes good = HandMade("v", 2, {"A=1", "B=2"});
  Bytes badMagic = good;
  badMagic[4] = 'X';
  Bytes hugeVendor = good;
  // The vendor length becomes 0xFFFFFFFF, a value that would wrap if it were added to a 32-bit
  // offset before the check.
  hugeVendor[8] = 0xFF, hugeVendor[9] = 0xFF, hugeVendor[10] = 0xFF, hugeVendor[11] = 0xFF;
  struct Case {
    const char* name;
    Bytes packet;
    int32_t expected;
  };
  // A broken length or count refuses the whole packet, while a sound entry with bad content is
  // only dropped. Of the five such entries "A=1" alone stays: the others have no '=', an empty
  // name, a value that is not UTF-8, and a name with 0x7E, just above the range Vorbis comments
  // allow.
  const Case cases[] = {
      {"good", good, 2},
      {"empty", {}, COMMENTS_NOT_TAGS},
      {"seven bytes of magic", Bytes(good.begin(), good.begin() + 7), COMMENTS_NOT_TAGS},
      {"another magic", badMagic, COMMENTS_NOT_TAGS},
      {"magic only", Bytes(good.begin(), good.begin() + 8), COMMENTS_MALFORMED},
      {"vendor beyond the end", hugeVendor, COMMENTS_MALFORMED},
      {"no count", Bytes(good.begin(), good.begin() + 13), COMMENTS_MALFORMED},
      {"count beyond what fits", HandMade("v", 0xFFFFFFFF, {"A=1"}), COMMENTS_MALFORMED},
      {"count one too many", HandMade("v", 3, {"A=1", "B=2"}), COMMENTS_MALFORMED},
      {"entry beyond the end", Cat(HandMade("v", 1, {}), {9, 0, 0, 0, 'A', '='}),
       COMMENTS_MALFORMED},
      {"entries that break the rules are dropped",
       HandMade("v", 5, {"A=1", "no equals", "=x", "B=\xFF", "C\x7E=3"}), 1},
      {"padding after the comments", Cat(HandMade("v", 1, {"A=1"}), {1, 2, 3}), 1},
      {"lower-case names", HandMade("v", 1, {"title=x"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpusComments parsed;
    // Filled beforehand so that the check below proves a refused parse clears the result, not
    // merely that it wrote nothing.
    parsed.vendor = "left over";
    EXPECT_EQ(ParseOpusComments(c.packet.data(), c.packet.size(), parsed), c.expected);
    if (c.expected < 0) {
      EXPECT_TRUE(parsed.vendor.empty() && parsed.tags.entries.empty());
    }
  }
  // Every cut of a good packet is refused, never read past (ASan watches the copies).
  for (size_t cut = 8; cut < good.size(); ++cut) {
    // Each cut gets a vector of its own, since a shorter size over `good` itself would let a read
    // past the end land in valid memory. Cuts start at 8 because anything shorter fails as
    // COMMENTS_NOT_TAGS instead.
    const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    OpusComments parsed;
    EXPECT_EQ(ParseOpusComments(part.data(), part.size(), parsed), COMMENTS_MALFORMED) << cut;
  }
  // Above the size limit the packet is passed over without being read.
  Bytes large = HandMade("v", 1, {"A=" + std::string(kMaxCommentHeaderBytes, 'x')});
  OpusComments parsed;
  EXPECT_EQ(ParseOpusComments(large.data(), large.size(), parsed), COMMENTS_TOO_LARGE);
}

TEST(OpusComments, PictureCommentRoundTripAndRefusals) {
  TagPicture picture;
  picture.type = 3;
  picture.mimeType = "image/png";
  picture.description = "\xE8\xA1\xA8\xE7\xB4\x99";  // 表紙
  picture.width = 4, picture.height = 3, picture.depth = 24, picture.colors = 0;
  // 7 is odd, so the wrapped products run through all 256 byte values, zero included.
  for (int i = 0; i < 1000; ++i) picture.data.push_back(static_cast<unsigned char>(i * 7));
  std::string text;
  ASSERT_EQ(EncodePictureComment(picture, text), 1);
  TagPicture back;
  ASSERT_EQ(DecodePictureComment(text, back), 1);
  EXPECT_EQ(back.type, 3u);
  EXPECT_EQ(back.mimeType, picture.mimeType);
  EXPECT_EQ(back.description, picture.description);
  EXPECT_EQ(back.width, 4u);
  EXPECT_EQ(back.height, 3u);
  EXPECT_EQ(back.depth, 24u);
  // Compared inside EXPECT_TRUE so that a failure does not print a thousand bytes.
  EXPECT_TRUE(back.data == picture.data);

  // Base64 of blocks whose lengths run past their end, and text that is not base64.
  const std::string refused[] = {"", "!!!!", "AAAAAw==", text.substr(0, text.size() / 2 & ~3u),
                                 "AAAAA/////8="};
  // "AAAAAw==" decodes to the type 3 and nothing more; "AAAAA/////8=" to type 3 and a MIME length
  // of 0xFFFFFFFF. The halved text is cut to a multiple of four, so it is still valid base64 and
  // fails only because the picture data is short.
  for (const std::string& t : refused) {
    TagPicture none;
    none.mimeType = "left over";
    EXPECT_EQ(DecodePictureComment(t, none), COMMENTS_MALFORMED) << t;
    EXPECT_TRUE(none.mimeType.empty());
  }
}

// Base64 as pictures carry it: every length of padding decodes to the bytes TagLib's
// encoder was given, and text with padding or other characters where they do not belong
// is refused.
TEST(OpusComments, Base64DecodesEveryPaddingAndRefusesTheRest) {
  // The block is 41 + size bytes, so the sizes pass through every remainder by 3: 41 bytes end in
  // one '=', 42 in none, 43 in two. Size 0 also covers a picture without data.
  for (size_t size = 0; size < 7; ++size) {
    SCOPED_TRACE(size);
    TagPicture picture;
    picture.mimeType = "image/png";
    for (size_t i = 0; i < size; ++i) picture.data.push_back(static_cast<unsigned char>(200 + i));
    std::string text;
    ASSERT_EQ(EncodePictureComment(picture, text), 1);
    const int64_t decoded = Base64DecodedSize(text);
    // 32 is the eight 4-byte fields of a picture block: type, three lengths, width, height, depth
    // and colours. The description is empty and adds nothing.
    ASSERT_EQ(decoded, static_cast<int64_t>(32 + picture.mimeType.size() + size));
    // DecodeBase64 is given no output size, so the buffer must be sized from Base64DecodedSize
    // first.
    Bytes block(static_cast<size_t>(decoded));
    ASSERT_TRUE(DecodeBase64(text, block.data()));
    TagPicture fields;
    size_t offset = 0;
    size_t bytes = 0;
    ASSERT_TRUE(ParsePictureBlock(block.data(), block.size(), fields, &offset, &bytes));
    EXPECT_EQ(bytes, size);
    // The picture data is the block's last field, so from `offset` to the end there must be
    // exactly these bytes.
    EXPECT_TRUE(Bytes(block.begin() + static_cast<std::ptrdiff_t>(offset), block.end()) ==
                picture.data);
    TagPicture back;
    ASSERT_EQ(DecodePictureComment(text, back), 1);
    EXPECT_TRUE(back.data == picture.data);
    // No type was set above, so this also pins 3 as the type written by default.
    EXPECT_EQ(PictureCommentType(text), 3u);
  }
  unsigned char out[8];
  // In turn: a lone character, padding before a character, one character's 6 bits where a byte
  // needs 8, text after the padding, '-' from the URL alphabet, and a space.
  for (const char* bad : {"A", "AA=A", "A===", "AA==AAAA", "AAA-", "AA A"}) {
    EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
  }
  // 0 stands for text that cannot be decoded.
  EXPECT_EQ(PictureCommentType("!!!!!!!!"), 0u);
}

// opusenc's comment header, with a picture, parsed here: its comments and the picture as
// opusenc describes it.
TEST(OpusComments, ReadsTheHeaderThatOpusencWrites) {
  test::TempDir dir;
  ASSERT_TRUE(
      test::WriteWav(dir / "in.wav", test::WavSpec{2, 48000, 1}, 4800, test::Sine(440, 48000)));
  const auto png =
      test::RunCommand({FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=6x4",
                        "-frames:v", "1", (dir / "cover.png").string()});
  ASSERT_EQ(png.exitStatus, 0) << png.output;
  const auto run = test::RunCommand(
      {OPUSENC_PATH, "--quiet", "--title", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "--artist", "A",
       "--comment", "GENRE=Rock", "--picture", (dir / "cover.png").string(),
       (dir / "in.wav").string(), (dir / "out.opus").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const test::OggRead ogg = test::ReadOgg(dir / "out.opus");
  // An Ogg Opus stream starts with the OpusHead packet and the comment header comes second, hence
  // index 1 below.
  ASSERT_GE(ogg.packets.size(), 2u);
  const Bytes& packet = ogg.packets[1].bytes;
  OpusComments parsed;
  ASSERT_GT(ParseOpusComments(packet.data(), packet.size(), parsed), 0);
  EXPECT_NE(parsed.vendor.find("libopus"), std::string::npos);
  ASSERT_NE(FindTag(parsed.tags, "TITLE"), nullptr);
  EXPECT_EQ(*FindTag(parsed.tags, "TITLE"), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  EXPECT_EQ(*FindTag(parsed.tags, "ARTIST"), "A");
  EXPECT_EQ(*FindTag(parsed.tags, "GENRE"), "Rock");
  const std::string* pictureText = FindTag(parsed.tags, kPictureTagName);
  ASSERT_NE(pictureText, nullptr);
  TagPicture picture;
  ASSERT_EQ(DecodePictureComment(*pictureText, picture), 1);
  // opusenc was given only a file name, for which it writes type 3, the front cover.
  EXPECT_EQ(picture.type, 3u);
  EXPECT_EQ(picture.mimeType, "image/png");
  EXPECT_EQ(picture.width, 6u);
  EXPECT_EQ(picture.height, 4u);
  // The image file is embedded byte for byte, not encoded again.
  EXPECT_TRUE(picture.data == test::ReadFileBytes(dir / "cover.png"));

  // And what we build from that list parses to the same list.
  Bytes rebuilt;
  // The picture travels through this as an ordinary text entry, so its long base64 value is
  // covered by the round trip too.
  ASSERT_GT(BuildOpusTagsPacket(parsed.vendor, parsed.tags, rebuilt), 0);
  OpusComments again;
  ASSERT_GT(ParseOpusComments(rebuilt.data(), rebuilt.size(), again), 0);
  EXPECT_EQ(PairsOf(again.tags), PairsOf(parsed.tags));
}

}  // namespace
}  // namespace tonmerle
