// A WAV file's markers (cue points named by LIST/adtl labels, as editors write them)
// become chapter comments in time order, which ffprobe lists as the same chapters as the
// source's; a marker past the end of the audio is named in a note.
#include "tags/wav_markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "platform/byte_order.h"
#include "tags/tag_list.h"
#include "tests/encode/encode_with_tags.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::TempDir;
using Bytes = std::vector<unsigned char>;

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes Chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  PutLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
  return out;
}

struct Marker {
  uint32_t id;
  uint32_t sample;
  std::string label;
};

// A "cue " chunk and a LIST/adtl chunk of labels, appended to the file and counted in its
// RIFF size.
bool AppendMarkers(const fs::path& path, const std::vector<Marker>& markers) {
  Bytes cue;
  PutLe32(cue, static_cast<uint32_t>(markers.size()));
  Bytes adtl = {'a', 'd', 't', 'l'};
  for (const Marker& m : markers) {
    PutLe32(cue, m.id);
    PutLe32(cue, m.sample);
    cue.insert(cue.end(), {'d', 'a', 't', 'a'});
    PutLe32(cue, 0);
    PutLe32(cue, 0);
    PutLe32(cue, m.sample);
    Bytes labl;
    PutLe32(labl, m.id);
    labl.insert(labl.end(), m.label.begin(), m.label.end());
    labl.push_back(0);
    const Bytes chunk = Chunk("labl", labl);
    adtl.insert(adtl.end(), chunk.begin(), chunk.end());
  }
  Bytes bytes = test::ReadFileBytes(path);
  if (bytes.size() < 12) return false;
  if (bytes.size() % 2 != 0) bytes.push_back(0);
  for (const Bytes& c : {Chunk("cue ", cue), Chunk("LIST", adtl)}) {
    bytes.insert(bytes.end(), c.begin(), c.end());
  }
  const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
  for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<unsigned char>(riff >> (8 * b));
  return test::WriteFileBytes(path, bytes);
}

struct Chapter {
  double start;
  std::string title;
};

// ffprobe's chapters of a file: start time and title, in its order.
std::vector<Chapter> ProbeChapters(const fs::path& file) {
  const test::CommandResult run = RunCommand(
      {FFPROBE_PATH, "-v", "error", "-show_chapters", "-of", "compact=p=0:nk=0", file.string()});
  std::vector<Chapter> chapters;
  size_t at = 0;
  while ((at = run.output.find("start_time=", at)) != std::string::npos) {
    Chapter c{std::strtod(run.output.c_str() + at + 11, nullptr), {}};
    const size_t title = run.output.find("tag:title=", at);
    const size_t line = run.output.find('\n', at);
    if (title != std::string::npos && title < line) {
      c.title = run.output.substr(title + 10, line - title - 10);
    }
    chapters.push_back(c);
    at = line == std::string::npos ? run.output.size() : line;
  }
  return chapters;
}

TEST(WavMarkers, CuePointsBecomeChaptersInTimeOrder) {
  TempDir dir;
  const fs::path source = dir / "take.wav";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16",
                        source.string(), "synth", "3", "sine", "440"})
                .exitStatus,
            0);
  // Out of time order in the chunk, one past the end (3 s is 132300 samples).
  ASSERT_TRUE(AppendMarkers(
      source, {{1, 66150, "Verse"}, {2, 11025, "Intro"}, {3, 200000, "Gone"}, {4, 132300, "End"}}));

  const fs::path output = dir / "take.opus";
  ItemFacts facts;
  ASSERT_EQ(test::EncodeWithTags(source, output, &facts), RESULT_CONVERTED);
  EXPECT_EQ(NoteTextsEnglish(facts.notes),
            std::vector<std::string>{"marker Gone not carried: it lies past the end of the audio"});

  const std::vector<Chapter> opus = ProbeChapters(output);
  // ffprobe lists a WAV file's markers in the order of its cue chunk.
  std::vector<Chapter> wav = ProbeChapters(source);
  std::sort(wav.begin(), wav.end(),
            [](const Chapter& a, const Chapter& b) { return a.start < b.start; });
  ASSERT_EQ(opus.size(), 3u);
  EXPECT_EQ(opus[0].title, "Intro");
  EXPECT_EQ(opus[1].title, "Verse");
  EXPECT_EQ(opus[2].title, "End");
  EXPECT_NEAR(opus[0].start, 0.25, 0.0005);
  EXPECT_NEAR(opus[1].start, 1.5, 0.0005);
  EXPECT_NEAR(opus[2].start, 3.0, 0.0005);
  // ffprobe reads the source's markers as the same chapters, and the one past the end.
  ASSERT_EQ(wav.size(), 4u);
  for (size_t i = 0; i < opus.size(); ++i) {
    EXPECT_EQ(wav[i].title, opus[i].title);
    EXPECT_NEAR(wav[i].start, opus[i].start, 0.0005);
  }
}

// An AIFF file's named markers (a "MARK" chunk, as audio editors write them) become the
// same chapters, in time order, and a marker past the end is noted.
TEST(WavMarkers, AiffMarkersBecomeChapters) {
  TempDir dir;
  const fs::path source = dir / "take.aiff";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16",
                        source.string(), "synth", "3", "sine", "440"})
                .exitStatus,
            0);
  const std::vector<Marker> markers = {
      {1, 66150, "Verse"}, {2, 11025, "Intro"}, {3, 200000, "Gone"}, {4, 0, "Top"}};
  Bytes mark = {0, static_cast<unsigned char>(markers.size())};
  for (const Marker& m : markers) {
    mark.insert(mark.end(), {0, static_cast<unsigned char>(m.id)});
    for (int b = 3; b >= 0; --b) mark.push_back(static_cast<unsigned char>(m.sample >> (8 * b)));
    mark.push_back(static_cast<unsigned char>(m.label.size()));
    mark.insert(mark.end(), m.label.begin(), m.label.end());
    if (m.label.size() % 2 == 0) mark.push_back(0);  // the count byte and text, made even
  }
  Bytes bytes = test::ReadFileBytes(source);
  ASSERT_GE(bytes.size(), 12u);
  bytes.insert(bytes.end(), {'M', 'A', 'R', 'K'});
  for (int b = 3; b >= 0; --b) bytes.push_back(static_cast<unsigned char>(mark.size() >> (8 * b)));
  bytes.insert(bytes.end(), mark.begin(), mark.end());
  const auto form = static_cast<uint32_t>(bytes.size() - 8);
  for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<unsigned char>(form >> (8 * (3 - b)));
  ASSERT_TRUE(test::WriteFileBytes(source, bytes));

  const fs::path output = dir / "take.opus";
  ItemFacts facts;
  ASSERT_EQ(test::EncodeWithTags(source, output, &facts), RESULT_CONVERTED);
  EXPECT_EQ(NoteTextsEnglish(facts.notes),
            std::vector<std::string>{"marker Gone not carried: it lies past the end of the audio"});
  const std::vector<Chapter> opus = ProbeChapters(output);
  ASSERT_EQ(opus.size(), 3u);
  EXPECT_EQ(opus[0].title, "Top");
  EXPECT_EQ(opus[1].title, "Intro");
  EXPECT_EQ(opus[2].title, "Verse");
  EXPECT_NEAR(opus[0].start, 0.0, 0.0005);
  EXPECT_NEAR(opus[1].start, 0.25, 0.0005);
  EXPECT_NEAR(opus[2].start, 1.5, 0.0005);
}

// A FLAC file's cue sheet (written by flac from a CD cue sheet) gives a chapter at each
// track's start: its index 1, past the pregap of index 0.
TEST(WavMarkers, FlacCueSheetTracksBecomeChapters) {
  TempDir dir;
  const fs::path wav = dir / "disc.wav";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(),
                        "synth", "3", "sine", "440"})
                .exitStatus,
            0);
  const std::string sheet =
      "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 00:01:30\n"
      "  TRACK 03 AUDIO\n    INDEX 01 00:02:00\n";
  ASSERT_TRUE(test::WriteFileBytes(dir / "disc.cue", Bytes(sheet.begin(), sheet.end())));
  const fs::path source = dir / "disc.flac";
  ASSERT_EQ(RunCommand({FLAC_PATH, "-s", "--cuesheet=" + (dir / "disc.cue").string(), wav.string(),
                        "-o", source.string()})
                .exitStatus,
            0);
  const fs::path output = dir / "disc.opus";
  ItemFacts facts;
  ASSERT_EQ(test::EncodeWithTags(source, output, &facts), RESULT_CONVERTED);
  EXPECT_EQ(NoteTextsEnglish(facts.notes), std::vector<std::string>{});
  const std::vector<Chapter> opus = ProbeChapters(output);
  ASSERT_EQ(opus.size(), 3u);
  EXPECT_NEAR(opus[0].start, 0.0, 0.0005);
  EXPECT_NEAR(opus[1].start, 1.4, 0.0005);  // 1 s and 30 of 75 frames
  EXPECT_NEAR(opus[2].start, 2.0, 0.0005);
  for (const Chapter& c : opus) EXPECT_EQ(c.title, "");
}

// Decoded back to WAV, trimmed and untrimmed, the chapters are markers at the same times
// of the audio as written: untrimmed, the pre-skip the file begins with comes first.
TEST(WavMarkers, ChaptersComeBackAsMarkers) {
  TempDir dir;
  const fs::path source = dir / "take.wav";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "48000", "-c", "1", "-b", "16",
                        source.string(), "synth", "2", "sine", "440"})
                .exitStatus,
            0);
  ASSERT_TRUE(AppendMarkers(source, {{7, 12000, "Intro"}, {9, 72000, "Verse"}}));
  const fs::path opus = dir / "take.opus";
  ASSERT_EQ(test::EncodeWithTags(source, opus), RESULT_CONVERTED);
  for (const int32_t trim : {1, 0}) {
    SCOPED_TRACE(trim);
    const fs::path written = dir / (trim != 0 ? "trimmed.wav" : "untrimmed.wav");
    ItemFacts facts;
    ASSERT_EQ(test::DecodeWithTags(opus, written, &facts, trim), RESULT_CONVERTED);
    EXPECT_EQ(NoteTextsEnglish(facts.notes), std::vector<std::string>{});
    const std::vector<Chapter> back = ProbeChapters(written);
    ASSERT_EQ(back.size(), 2u);
    // The pre-skip of libopus's encoder at 48 kHz: 312 samples.
    const double lead = trim != 0 ? 0.0 : 312.0 / 48000;
    EXPECT_EQ(back[0].title, "Intro");
    EXPECT_EQ(back[1].title, "Verse");
    EXPECT_NEAR(back[0].start, 0.25 + lead, 1.0 / 48000);
    EXPECT_NEAR(back[1].start, 1.5 + lead, 1.0 / 48000);
  }
}

// A chapter whose time does not parse is named in a note and leaves no point behind; the
// comments of the chapters leave the tags.
TEST(WavMarkers, ChapterTimesThatDoNotParseAreNoted) {
  TagList tags;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"TITLE", "Take"},
                                                        {"CHAPTER000", "00:00:01.5"},
                                                        {"CHAPTER000NAME", "Verse"},
                                                        {"CHAPTER001", "soon"},
                                                        {"CHAPTER001NAME", "Chorus"}}) {
    ASSERT_EQ(AddTag(tags, name, value), TAG_EDIT_OK);
  }
  std::vector<unsigned char> chunks;
  std::vector<Note> notes;
  EXPECT_EQ(TakeChapters(tags, 48000, 0, chunks, &notes), 1u);
  EXPECT_EQ(
      NoteTextsEnglish(notes),
      std::vector<std::string>{"tag CHAPTER001 not carried: not a chapter time (HH:MM:SS.mmm)"});
  ASSERT_EQ(tags.entries.size(), 1u);
  EXPECT_EQ(tags.entries[0].name, "TITLE");
  ASSERT_GE(chunks.size(), 8u + 4 + 24);
  EXPECT_EQ(std::string(chunks.begin(), chunks.begin() + 4), "cue ");
  EXPECT_EQ(GetLe32(chunks.data() + 8), 1u);              // one point
  EXPECT_EQ(GetLe32(chunks.data() + 8 + 4 + 4), 72000u);  // at 1.5 s
}

}  // namespace
}  // namespace tonmerle
