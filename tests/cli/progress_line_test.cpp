// The progress line's text: a long path is cut to the terminal's width by the columns its
// characters take and only between characters, so that Japanese names stay readable.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tonmerle {
namespace {

// The columns of the test's texts: ASCII takes one, each three-byte character here (kana
// and kanji) two.
size_t Columns(const std::string& text) {
  size_t columns = 0;
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x80) columns += 1;
    if (value >= 0xE0 && value < 0xF0) columns += 2;
  }
  return columns;
}

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

TEST(ProgressLine, CutsLongPathsByColumnsBetweenCharacters) {
  const std::string path = "/ホーム/音楽/アルバム名/01 はじめの曲.wav";
  ProgressLine line;
  line.currentFile = path;
  line.fileFraction = 0.5;
  line.jobFraction = 0.25;
  const std::string head = "file  50%  job  25%  ";

  // Wide enough: the whole path.
  EXPECT_EQ(FormatProgressLine(line, 120), head + path);

  for (size_t width = head.size() + 5; width < head.size() + Columns(path) + 1; ++width) {
    SCOPED_TRACE(width);
    const std::string text = FormatProgressLine(line, width);
    ASSERT_EQ(text.compare(0, head.size() + 3, head + "..."), 0) << text;
    const std::string kept = text.substr(head.size() + 3);
    // The end of the path, starting on a character, within the width (one column free).
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(IsContinuationByte(kept.front())) << text;
    EXPECT_EQ(path.compare(path.size() - kept.size(), kept.size(), kept), 0) << text;
    EXPECT_LE(Columns(text), width - 1) << text;
    // And not shorter than it need be: one more character would not fit.
    EXPECT_GE(Columns(text), width - 2) << text;
  }
  // The file name itself survives a narrow terminal.
  EXPECT_NE(FormatProgressLine(line, head.size() + 26).find("01 はじめの曲.wav"),
            std::string::npos);
}

// An input of unknown length (standard input) shows what has been read in place of the
// two percentages, which have nothing to measure.
TEST(ProgressLine, ShowsTheBytesReadOfAStream) {
  ProgressLine line;
  line.currentFile = "-";
  line.bytesRead = 12u * 1024 * 1024 + 512 * 1024;
  EXPECT_EQ(FormatProgressLine(line, 80), "read 12.5 MiB  -");
  line.fileFraction = 0.25;  // a measured item shows its percentages as before
  line.jobFraction = 0.5;
  EXPECT_EQ(FormatProgressLine(line, 80), "file  25%  job  50%  -");
}

}  // namespace
}  // namespace tonmerle
