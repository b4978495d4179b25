// How a text from a file is shown by both front ends: every control character escaped,
// every other character, in any script, as it is.
#include "engine/shown_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tonmerle {
namespace {

TEST(ShownName, EscapesEveryControlCharacterAndNothingElse) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"take\n2\tfinal\r", "take\\n2\\tfinal\\r"},
      {"T\x1B]0;owned\x07\x1B[2J", "T\\x1B]0;owned\\x07\\x1B[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7F", "del\\x7F"},
      // C1 controls in UTF-8: U+009B starts an escape sequence on some terminals.
      {"\xC2\x9B"
       "2J\xC2\x80\xC2\x9F",
       "\\u009B2J\\u0080\\u009F"},
      // Text in any script stays, and so do bytes that are not UTF-8.
      {"Été \xC2\xA0 日本語 \xF0\x9F\x8E\xB5", "Été \xC2\xA0 日本語 \xF0\x9F\x8E\xB5"},
      {"caf\xE9-\xFF\x9B", "caf\xE9-\xFF\x9B"},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownName(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace tonmerle
