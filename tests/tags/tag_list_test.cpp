// The comment list's rules: which names and values it takes, and how the command line's
// NAME=VALUE assignments add and replace entries.
#include "tags/tag_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tonmerle {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const TagList& tags) {
  Pairs pairs;
  for (const TagEntry& e : tags.entries) pairs.emplace_back(e.name, e.value);
  return pairs;
}

TEST(TagList, NamesAndValuesFollowTheCommentRules) {
  struct Case {
    std::string text;
    bool name;
    bool utf8;
  };
  const Case cases[] = {
      {"TITLE", true, true},
      {"Title }", true, true},
      {"", false, true},
      {"A=B", false, true},
      {std::string("A\x7E", 2), false, true},
      {std::string("A\x1F", 2), false, true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", false, true},  // 日本: UTF-8, never a name
      {"\xF0\x9F\x8E\xB5", false, true},          // U+1F3B5
      {"\xC3", false, false},                     // cut short
      {"\xC0\xAF", false, false},                 // overlong '/'
      {"\xED\xA0\x80", false, false},             // a surrogate
      {"\xF4\x90\x80\x80", false, false},         // above U+10FFFF
      {"\x93\xFA\x96\x7B", false, false},         // 日本 in CP932
      {"caf\xE9", false, false},                  // Latin-1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidTagName(c.text), c.name) << c.text;
    EXPECT_EQ(IsValidUtf8(c.text), c.utf8) << c.text;
  }
}

TEST(TagList, AssignmentsAddReplaceAndRefuse) {
  TagList tags;
  ASSERT_EQ(AddTag(tags, "artist", "A"), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(tags, "Title", "T"), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(tags, "ARTIST", "B"), TAG_EDIT_OK);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"ARTIST", "A"}, {"TITLE", "T"}, {"ARTIST", "B"}}));

  // Replacing keeps the place of the first entry and drops the others of that name.
  EXPECT_EQ(ApplyTagAssignment(tags, "Artist=C=D"), TAG_EDIT_OK);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"ARTIST", "C=D"}, {"TITLE", "T"}}));
  EXPECT_EQ(ApplyTagAssignment(tags, "GENRE="), TAG_EDIT_OK);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"ARTIST", "C=D"}, {"TITLE", "T"}, {"GENRE", ""}}));

  EXPECT_EQ(ApplyTagAssignment(tags, "TITLE"), TAG_EDIT_NO_EQUALS);
  EXPECT_EQ(ApplyTagAssignment(tags, "=x"), TAG_EDIT_BAD_NAME);
  EXPECT_EQ(ApplyTagAssignment(tags, "T\xC3\xA9=x"), TAG_EDIT_BAD_NAME);
  EXPECT_EQ(ApplyTagAssignment(tags, "TITLE=caf\xE9"), TAG_EDIT_BAD_VALUE);
  EXPECT_EQ(AddTag(tags, "TITLE", "\xC3"), TAG_EDIT_BAD_VALUE);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"ARTIST", "C=D"}, {"TITLE", "T"}, {"GENRE", ""}}));

  ASSERT_NE(FindTag(tags, "title"), nullptr);
  EXPECT_EQ(*FindTag(tags, "title"), "T");
  EXPECT_EQ(FindTag(tags, "ALBUM"), nullptr);
  EXPECT_EQ(RemoveTag(tags, "artist"), 1);
  EXPECT_EQ(RemoveTag(tags, "artist"), 0);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"TITLE", "T"}, {"GENRE", ""}}));
}

}  // namespace
}  // namespace tonmerle
