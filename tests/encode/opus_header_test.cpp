// The identification and comment header layouts and the option defaults.
#include "pipeline/opus_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/encode_pipeline.h"

namespace tonmerle {
namespace {

// Every channel gets its own uncoupled stream and an identity mapping. The multi-byte fields have
// unequal bytes, so a swapped byte order cannot pass unnoticed: preSkip 0x0138, rate 44100 =
// 0xAC44, gain -256 = 0xFF00.
OpusHeader MakeHeader(int32_t channels, int32_t family) {
  OpusHeader header;
  header.version = 1;
  header.channelCount = channels;
  header.preSkip = 0x0138;
  header.inputSampleRate = 44100;
  header.outputGain = -256;
  header.mappingFamily = family;
  header.streamCount = channels;
  header.coupledCount = 0;
  for (int32_t c = 0; c < channels && c < 255; ++c) {
    header.channelMapping[c] = static_cast<unsigned char>(c);
  }
  return header;
}

TEST(OpusHeadPacket, StereoFamilyZeroIsNineteenBytesLittleEndian) {
  unsigned char buffer[kOpusHeaderBufferBytes] = {};
  const OpusHeader header = MakeHeader(2, 0);
  // A null buffer asks for the length alone, here 8 (magic) + 1 + 1 + 2 + 4 + 2 + 1 = 19.
  ASSERT_EQ(BuildOpusHeadPacket(header, nullptr), 19);
  ASSERT_EQ(BuildOpusHeadPacket(header, buffer), 19);
  const std::vector<unsigned char> expected = {'O',  'p',  'u',  's',  'H',  'e',  'a',  'd',  1, 2,
                                               0x38, 0x01, 0x44, 0xAC, 0x00, 0x00, 0x00, 0xFF, 0};
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 19), expected);
  EXPECT_EQ(buffer[19], 0) << "nothing written past the packet";
}

TEST(OpusHeadPacket, MappedFamiliesCarryStreamCountsAndTable) {
  unsigned char buffer[kOpusHeaderBufferBytes] = {};
  OpusHeader header = MakeHeader(6, 1);
  header.streamCount = 4;
  header.coupledCount = 2;
  // A nonzero family adds the stream count, the coupled count and one table byte per channel after
  // byte 18: 19 + 2 + 6 = 27.
  ASSERT_EQ(BuildOpusHeadPacket(header, buffer), 27);
  EXPECT_EQ(buffer[18], 1);
  EXPECT_EQ(buffer[19], 4);
  EXPECT_EQ(buffer[20], 2);
  for (int c = 0; c < 6; ++c) EXPECT_EQ(buffer[21 + c], c);

  // The length follows the channel count, not the stream counts: 21 + 9 = 30.
  EXPECT_EQ(BuildOpusHeadPacket(MakeHeader(9, 255), buffer), 30);
  EXPECT_EQ(buffer[18], 255);
}

TEST(OpusHeadPacket, RefusesMoreThan235ChannelsWithoutWriting) {
  unsigned char buffer[kOpusHeaderBufferBytes] = {};
  // 21 + 235 = 256 bytes is the longest packet that is still built.
  EXPECT_EQ(BuildOpusHeadPacket(MakeHeader(235, 255), buffer), 256);
  unsigned char untouched[kOpusHeaderBufferBytes] = {};
  // The length query still answers 21 + 236 = 257; the refusal comes only when there is a buffer
  // to write to. A second, zeroed buffer is needed because the first already holds the 235-channel
  // packet.
  EXPECT_EQ(BuildOpusHeadPacket(MakeHeader(236, 255), nullptr), 257);
  EXPECT_EQ(BuildOpusHeadPacket(MakeHeader(236, 255), untouched), -1);
  for (unsigned char byte : untouched) ASSERT_EQ(byte, 0);
}

TEST(OpusTagsPacket, VendorOnlyIsSixteenBytesPlusTheVendorWithNoComments) {
  unsigned char buffer[kOpusHeaderBufferBytes] = {};
  // 8 (magic) + 4 (vendor length) + 13 (vendor) + 4 (comment count) = 29.
  ASSERT_EQ(BuildOpusTagsPacket("Tonmerle 0.02", nullptr, nullptr, 0), 29);
  ASSERT_EQ(BuildOpusTagsPacket("Tonmerle 0.02", nullptr, buffer, sizeof buffer), 29);
  // The explicit lengths keep the NUL bytes, at which a string built from the bare literal would
  // end.
  const std::string expected =
      std::string("OpusTags\x0D\0\0\0", 12) + "Tonmerle 0.02" + std::string("\0\0\0\0", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 29), expected);
  EXPECT_EQ(buffer[29], 0) << "nothing written past the packet";

  const TagList none;
  // An empty list gives the same layout as a null one, with a comment count of zero: 8 + 4 + 0 + 4
  // = 16.
  EXPECT_EQ(BuildOpusTagsPacket("", &none, buffer, sizeof buffer), 16);
}

TEST(OpusTagsPacket, CommentsFollowAsLengthAndNameEqualsValueAndMustFit) {
  const TagList comments = {{{"TITLE", "Merle"}, {"ARTIST", ""}}};
  unsigned char buffer[64] = {};
  // The fixed 16 bytes, the vendor "ab", then a 4-byte length before each of "TITLE=Merle" (11)
  // and "ARTIST=" (7), 44 in all. An empty value keeps its name and equals sign.
  const int32_t length = 16 + 2 + 4 + 11 + 4 + 7;
  ASSERT_EQ(BuildOpusTagsPacket("ab", &comments, nullptr, 0), length);
  ASSERT_EQ(BuildOpusTagsPacket("ab", &comments, buffer, sizeof buffer), length);
  const std::string expected = std::string("OpusTags\x02\0\0\0ab\x02\0\0\0", 18) +
                               std::string("\x0B\0\0\0TITLE=Merle", 15) +
                               std::string("\x07\0\0\0ARTIST=", 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), length), expected);
  // One byte too few, 43 for 44, is refused rather than cut short.
  EXPECT_EQ(BuildOpusTagsPacket("ab", &comments, buffer, length - 1), -1);
}

TEST(EncodeDefaults, FillOnlyTheDefaultedZeroFields) {
  EXPECT_EQ(ApplyEncodeDefaults(nullptr), 0);
  EncodeOptions options;
  // Zero is a valid mode here and must survive the defaults, unlike a zero bit rate.
  options.vbrMode = 0;
  ASSERT_EQ(ApplyEncodeDefaults(&options), 1);
  EXPECT_EQ(options.bitRate, 128000);
  EXPECT_EQ(options.codingSampleRate, 48000u);
  EXPECT_EQ(options.frameSize, 960u);
  // This 10 is the record's own initial value; ApplyEncodeDefaults leaves a zero complexity alone,
  // as the last case shows.
  EXPECT_EQ(options.complexity, 10);
  EXPECT_EQ(options.maxPageDelay, 48000u);
  EXPECT_EQ(options.channelRequest, 0);
  EXPECT_EQ(options.vbrMode, 0);
  EXPECT_EQ(options.skipExisting, 0);

  // Field by field, so that a field added to the record needs no change here.
  EncodeOptions set;
  set.bitRate = 64000;
  set.codingSampleRate = 16000;
  set.frameSize = 480;
  set.channelRequest = -2;
  set.complexity = 5;
  set.vbrMode = 2;
  set.maxPageDelay = 9600;
  set.skipExisting = 1;
  ApplyEncodeDefaults(&set);
  // Each value checked from here on differs from its default above, so a default written over it
  // would show.
  EXPECT_EQ(set.bitRate, 64000);
  EXPECT_EQ(set.codingSampleRate, 16000u);
  EXPECT_EQ(set.frameSize, 480u);
  EXPECT_EQ(set.complexity, 5);
  EXPECT_EQ(set.maxPageDelay, 9600u);

  // Complexity starts at 10, and 0 is the fastest level, not a request for the default.
  EncodeOptions fastest;
  EXPECT_EQ(fastest.complexity, 10);
  fastest.complexity = 0;
  ApplyEncodeDefaults(&fastest);
  EXPECT_EQ(fastest.complexity, 0);
}

}  // namespace
}  // namespace tonmerle
