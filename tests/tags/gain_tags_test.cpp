// The loudness gains among the comments: ReplayGain into R128 on the way into an Ogg
// Opus file, R128 moved by an output gain and given in the ReplayGain form on the way out.
#include "tags/gain_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/note_text.h"

namespace tonmerle {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TagList ListOf(const Pairs& pairs) {
  TagList tags;
  for (const auto& [name, value] : pairs) AddTag(tags, name, value);
  return tags;
}

Pairs PairsOf(const TagList& tags) {
  Pairs pairs;
  for (const TagEntry& entry : tags.entries) pairs.emplace_back(entry.name, entry.value);
  return pairs;
}

TEST(GainTags, ReplayGainBecomesR128) {
  using Notes = std::vector<std::string>;
  struct Case {
    Pairs in, out;
    int32_t removed;
    Notes notes;
  };
  const std::string converted = "ReplayGain gains carried as R128 gains";
  const std::vector<Case> cases = {
      // -6 dB to -18 LUFS is -11 dB to -23 LUFS: -2816/256.
      {{{"TITLE", "x"}, {"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.98"}},
       {{"TITLE", "x"}, {"R128_TRACK_GAIN", "-2816"}},
       2,
       {converted, "REPLAYGAIN_TRACK_PEAK not carried: Ogg Opus files carry loudness gains only"}},
      {{{"replaygain_album_gain", "+1.5 dB"}, {"REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB"}},
       {{"R128_ALBUM_GAIN", "-896"}},
       2,
       {converted,
        "REPLAYGAIN_REFERENCE_LOUDNESS not carried: Ogg Opus files carry loudness gains only"}},
      // Rounded to the nearest 1/256 dB, and held to the Q7.8 range.
      {{{"REPLAYGAIN_TRACK_GAIN", "0.001dB"}, {"REPLAYGAIN_ALBUM_GAIN", "200 dB"}},
       {{"R128_TRACK_GAIN", "-1280"}, {"R128_ALBUM_GAIN", "32767"}},
       2,
       {converted}},
      // An R128 gain already there wins; a value that is no number is not carried.
      {{{"R128_TRACK_GAIN", "-100"},
        {"REPLAYGAIN_TRACK_GAIN", "-6 dB"},
        {"REPLAYGAIN_ALBUM_GAIN", "loud"}},
       {{"R128_TRACK_GAIN", "-100"}},
       2,
       {"REPLAYGAIN_TRACK_GAIN not carried: the R128 gain of the file gives it",
        "REPLAYGAIN_ALBUM_GAIN not carried: not a gain in dB"}},
      // Both forms of one gain, as a decoded WAV file holds them: nothing is lost.
      {{{"R128_TRACK_GAIN", "-1281"}, {"REPLAYGAIN_TRACK_GAIN", "-0.00 dB"}},
       {{"R128_TRACK_GAIN", "-1281"}},
       1,
       {}},
      {{{"ARTIST", "a"}}, {{"ARTIST", "a"}}, 0, {}},
  };
  for (const Case& c : cases) {
    TagList tags = ListOf(c.in);
    std::vector<Note> notes;
    EXPECT_EQ(ReplayGainToR128(tags, &notes), c.removed);
    EXPECT_EQ(PairsOf(tags), c.out);
    EXPECT_EQ(NoteTextsEnglish(notes), c.notes);
  }
}

TEST(GainTags, ShiftedR128AndItsReplayGainForm) {
  TagList tags = ListOf({{"R128_TRACK_GAIN", "256"}, {"R128_ALBUM_GAIN", "+0"}, {"TITLE", "t"}});
  ShiftR128Gains(tags, -1536);
  AddReplayGainFromR128(tags);
  EXPECT_EQ(PairsOf(tags), (Pairs{{"R128_TRACK_GAIN", "-1280"},
                                  {"R128_ALBUM_GAIN", "-1536"},
                                  {"TITLE", "t"},
                                  {"REPLAYGAIN_TRACK_GAIN", "+0.00 dB"},
                                  {"REPLAYGAIN_ALBUM_GAIN", "-1.00 dB"}}));
  // Clamped, and a value that is no number left alone.
  TagList edge = ListOf({{"R128_TRACK_GAIN", "32000"}, {"R128_ALBUM_GAIN", "n/a"}});
  ShiftR128Gains(edge, 1000);
  EXPECT_EQ(PairsOf(edge), (Pairs{{"R128_TRACK_GAIN", "32767"}, {"R128_ALBUM_GAIN", "n/a"}}));
  int32_t gain = 0;
  EXPECT_FALSE(ReadR128Gain(edge, kR128AlbumGain, &gain));
  EXPECT_TRUE(ReadR128Gain(edge, kR128TrackGain, &gain));
  EXPECT_EQ(gain, 32767);
}

}  // namespace
}  // namespace tonmerle
