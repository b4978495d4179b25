// Byte order access and the bounds-checked writer that the header layouts rely on.
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tonmerle {
namespace {

// Checks byte layouts by storing values whose bytes mostly differ and comparing the result with
// literal arrays, so a swapped or misplaced byte shows up by index. Reads then go back over the
// same bytes at several widths. The Put and Get calls work on raw pointers, the Append calls grow
// a container, and ByteWriter tracks a position against a fixed limit.
TEST(ByteOrder, ValuesAreStoredLeastSignificantByteFirstAtAnyAddress) {
  unsigned char bytes[11] = {};
  PutLe64(bytes + 1, 0x0102030405060708ull);  // deliberately unaligned
  PutLe16(bytes + 9, 0xA1B2);
  const unsigned char expected[11] = {0, 8, 7, 6, 5, 4, 3, 2, 1, 0xB2, 0xA1};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
  EXPECT_EQ(GetLe64(bytes + 1), 0x0102030405060708ull);
  // The four lowest bytes come first (8, 7, 6, 5), so a narrower read at the same address gives
  // the low half.
  EXPECT_EQ(GetLe32(bytes + 1), 0x05060708u);
  EXPECT_EQ(GetLe16(bytes + 9), 0xA1B2);
  PutLe32(bytes, 0xFFFFFFFEu);
  EXPECT_EQ(GetLe32(bytes), 0xFFFFFFFEu) << "no sign extension from the top byte";
}

TEST(ByteOrder, BigEndianAndSyncSafeValuesAreReadMostSignificantByteFirst) {
  const unsigned char bytes[9] = {0, 0xFF, 0xFE, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(GetBe16(bytes + 1), 0xFFFE);
  EXPECT_EQ(GetBe24(bytes + 1), 0xFFFE81u);
  EXPECT_EQ(GetBe32(bytes + 1), 0xFFFE8102u) << "no sign extension from the top byte";
  EXPECT_EQ(GetBe64(bytes + 1), 0xFFFE810203040506ull);
  // Seven bits a byte: the high bit of each byte is not part of the value.
  EXPECT_EQ(GetSyncSafe32(bytes + 1), (0x7Fu << 21) | (0x7Eu << 14) | (0x01u << 7) | 0x02u);
}

TEST(ByteOrder, AppendedValuesGrowTextAndByteStringsAlike) {
  std::string text = "ab";
  AppendLe32(text, 0x04030201u);
  // 28 set bits fill four groups of seven, so each byte becomes 0x7F.
  AppendSyncSafe32(text, 0x0FFFFFFFu);
  EXPECT_EQ(text, std::string("ab\x01\x02\x03\x04\x7F\x7F\x7F\x7F", 10));
  std::vector<unsigned char> bytes;
  AppendBe32(bytes, 0x01020304u);
  AppendLe32(bytes, 0xFFFFFFFEu);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(GetSyncSafe32(reinterpret_cast<const unsigned char*>(text.data() + 6)), 0x0FFFFFFFu);
}

TEST(ByteWriter, APutThatDoesNotFitWritesNothingAndLaterPutsStillFail) {
  unsigned char buffer[8] = {};
  // The limit is two bytes short of the array, so a write past it would show in buffer[6] or
  // buffer[7].
  ByteWriter out(buffer, 6);
  ASSERT_TRUE(out.PutLe32(0x44332211u));
  EXPECT_FALSE(out.PutLe32(0x88776655u));
  EXPECT_FALSE(out.PutBytes("abc", 3));
  EXPECT_EQ(out.position(), 4u);
  // A refused put leaves the position at 4, so two bytes still fit.
  ASSERT_TRUE(out.PutLe16(0x6655));
  EXPECT_FALSE(out.PutU8(0x77));
  EXPECT_TRUE(out.PutBytes(nullptr, 0));
  EXPECT_EQ(out.position(), 6u);
  const unsigned char expected[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], expected[i]) << "byte " << i;
}

}  // namespace
}  // namespace tonmerle
