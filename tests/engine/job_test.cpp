// Building a job from dropped paths: which files are taken, as what, with which length
// and output name, and which are left out and why. Every case is a real file in a
// temporary folder; Ogg files are put together here with libogg.
#include "engine/job.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<unsigned char> OpusHead(uint8_t version = 1, uint8_t channels = 2) {
  std::vector<unsigned char> packet = {'O', 'p',     'u',      's',  'H',  'e',  'a',
                                       'd', version, channels, 0x38, 0x01, 0x80, 0xBB,
                                       0,   0,       0,        0,    0};
  return packet;
}

std::vector<unsigned char> OpusTags() {
  std::vector<unsigned char> packet = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0,
                                       0,   0,   't', 'e', 's', 't', 0,   0,   0, 0};
  return packet;
}

std::vector<unsigned char> VorbisId(size_t padding = 0) {
  std::vector<unsigned char> packet = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  packet.resize(30 + padding, 0);
  return packet;
}

// One logical stream's first page (with the given packet), as bytes.
std::vector<unsigned char> FirstPage(int serial, const std::vector<unsigned char>& packet) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  ogg_packet p{};
  p.packet = const_cast<unsigned char*>(packet.data());
  p.bytes = static_cast<long>(packet.size());
  p.b_o_s = 1;
  ogg_stream_packetin(&stream, &p);
  ogg_page page;
  std::vector<unsigned char> bytes;
  while (ogg_stream_flush(&stream, &page) != 0) {
    bytes.insert(bytes.end(), page.header, page.header + page.header_len);
    bytes.insert(bytes.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&stream);
  return bytes;
}

// A page that is not a stream's first: the comment header on page 1 of the stream.
std::vector<unsigned char> SecondPage(int serial) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  ogg_page page;
  const std::vector<unsigned char> head = OpusHead();
  const std::vector<unsigned char> tags = OpusTags();
  ogg_packet p{};
  p.packet = const_cast<unsigned char*>(head.data());
  p.bytes = static_cast<long>(head.size());
  p.b_o_s = 1;
  ogg_stream_packetin(&stream, &p);
  ogg_stream_flush(&stream, &page);
  p = ogg_packet{};
  p.packet = const_cast<unsigned char*>(tags.data());
  p.bytes = static_cast<long>(tags.size());
  p.packetno = 1;
  ogg_stream_packetin(&stream, &p);
  std::vector<unsigned char> bytes;
  while (ogg_stream_flush(&stream, &page) != 0) {
    bytes.insert(bytes.end(), page.header, page.header + page.header_len);
    bytes.insert(bytes.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&stream);
  return bytes;
}

std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<unsigned char> ValidOpus() { return Concat({FirstPage(7, OpusHead()), SecondPage(7)}); }

void Write(const fs::path& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(test::WriteFileBytes(path, bytes)) << path;
}

void WriteWav(const fs::path& path, uint32_t frames, uint16_t channels = 2) {
  fs::create_directories(path.parent_path());
  test::WavSpec spec;
  spec.channels = channels;
  ASSERT_TRUE(test::WriteWav(path, spec, frames, test::Sine(440, 48000)));
}

struct Case {
  const char* name;  // relative to the temp folder; "" is the empty path
  bool taken;
  ConversionKind kind;
  uint32_t length;  // for a taken WAV; decode items are checked against the file size
  LeftOutReason reason;
};

TEST(BuildConversionItems, TakesKnownReadableFilesAndSaysWhyOthersAreLeftOut) {
  TempDir dir;
  WriteWav(dir / "c.wav", 100);       // 400 bytes of PCM
  WriteWav(dir / "mono.wav", 30, 1);  // 60 bytes
  WriteWav(dir / "empty.wav", 0);     // taken with length 0
  WriteWav(dir / "a.WAV", 10);        // extensions in any case
  Write(dir / "d.opus", ValidOpus());
  Write(dir / "e.oga", ValidOpus());
  Write(dir / "b.Opus", ValidOpus());
  Write(dir / "f.ogg", ValidOpus());
  Write(dir / "x.y/file", {1, 2, 3});  // the dot is in a folder name
  Write(dir / "dir/file", {1, 2, 3});
  fs::create_directories(dir / "clips.wav");  // a folder cannot be opened
  Write(dir / "text.wav", std::vector<unsigned char>(64, 'x'));
  Write(dir / "id3.opus", Concat({{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}, ValidOpus()}));
  Write(dir / "vorbis.oga", FirstPage(3, VorbisId()));
  Write(dir / "notbos.opus", SecondPage(7));  // the stream's second page only
  Write(dir / "badversion.opus", FirstPage(7, OpusHead(16)));
  Write(dir / "nochannels.opus", FirstPage(7, OpusHead(1, 0)));
  const std::vector<unsigned char> valid = ValidOpus();
  Write(dir / "short.opus", std::vector<unsigned char>(valid.begin(), valid.begin() + 30));
  // Another stream's first page before the Opus one, both within the first 512 bytes.
  Write(dir / "multiplexed.opus",
        Concat({FirstPage(3, VorbisId()), FirstPage(7, OpusHead()), SecondPage(7)}));
  // The Opus stream's first page ends beyond byte 512: not looked at.
  Write(dir / "late.opus", Concat({FirstPage(3, VorbisId(480)), FirstPage(7, OpusHead())}));
  Write(dir / "nothing.opus", {});
  // An interrupted download (ends before its RIFF size says), and the same recording
  // written to a pipe (sizes left as 0xFFFFFFFF, the audio runs to the end of the file).
  test::WavSpec spec;
  std::vector<unsigned char> whole = test::MakeWav(spec, 100, test::Sine(440, 48000));
  Write(dir / "cut.wav", std::vector<unsigned char>(whole.begin(), whole.end() - 10));
  for (size_t at : {4u, 40u}) {
    for (size_t i = 0; i < 4; ++i) whole[at + i] = 0xFF;
  }
  Write(dir / "streamed.wav", whole);
  // The other sources: a FLAC and an AIFF file, a FLAC file that is none, an AIFF file
  // whose FORM size passes its end.
  ASSERT_EQ(test::RunCommand({SOX_PATH, "-V1", (dir / "c.wav").string(), (dir / "g.FLAC").string()})
                .exitStatus,
            0);
  ASSERT_EQ(test::RunCommand({SOX_PATH, "-V1", (dir / "c.wav").string(), (dir / "h.aiff").string()})
                .exitStatus,
            0);
  Write(dir / "text.flac", std::vector<unsigned char>(64, 'x'));
  std::vector<unsigned char> aiff = test::ReadFileBytes(dir / "h.aiff");
  aiff.resize(aiff.size() - 10);
  Write(dir / "cut.aif", aiff);
  // Sources named as another kind are taken for what they hold, and one that cannot be
  // read is named by what it holds; a rate outside the rule has its own reason.
  fs::copy_file(dir / "g.FLAC", dir / "flac.wav");
  fs::copy_file(dir / "c.wav", dir / "wav.flac");
  std::vector<unsigned char> badFormat = test::ReadFileBytes(dir / "c.wav");
  badFormat[34] = 12;  // 12 bits a sample
  Write(dir / "riff.flac", badFormat);
  test::WavSpec slow;
  slow.rate = 999;
  Write(dir / "rate.wav", test::MakeWav(slow, 100, test::Sine(100, 999)));

  const std::vector<Case> cases = {
      {"c.wav", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"a.WAV", true, KIND_ENCODE, 40, LEFT_OUT_NONE},
      {"b.Opus", true, KIND_DECODE, 0, LEFT_OUT_NONE},
      {"f.ogg", false, KIND_DECODE, 0, LEFT_OUT_EXTENSION},
      {"d.opus", true, KIND_DECODE, 0, LEFT_OUT_NONE},
      {"mono.wav", true, KIND_ENCODE, 60, LEFT_OUT_NONE},
      {"e.oga", true, KIND_DECODE, 0, LEFT_OUT_NONE},
      {"x.y/file", false, KIND_DECODE, 0, LEFT_OUT_NO_EXTENSION},
      {"dir/file", false, KIND_DECODE, 0, LEFT_OUT_NO_EXTENSION},
      {"", false, KIND_DECODE, 0, LEFT_OUT_NO_EXTENSION},
      {"clips.wav", false, KIND_ENCODE, 0, LEFT_OUT_CANNOT_OPEN},
      {"missing.wav", false, KIND_ENCODE, 0, LEFT_OUT_CANNOT_OPEN},
      {"missing.opus", false, KIND_DECODE, 0, LEFT_OUT_CANNOT_OPEN},
      {"text.wav", false, KIND_ENCODE, 0, LEFT_OUT_NOT_WAV},
      {"id3.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"vorbis.oga", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"notbos.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"badversion.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"nochannels.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"short.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"multiplexed.opus", true, KIND_DECODE, 0, LEFT_OUT_NONE},
      {"late.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"nothing.opus", false, KIND_DECODE, 0, LEFT_OUT_NOT_OPUS},
      {"empty.wav", true, KIND_ENCODE, 0, LEFT_OUT_NONE},
      {"cut.wav", false, KIND_ENCODE, 0, LEFT_OUT_TRUNCATED},
      {"streamed.wav", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"g.FLAC", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"h.aiff", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"text.flac", false, KIND_ENCODE, 0, LEFT_OUT_NOT_AUDIO},
      {"cut.aif", false, KIND_ENCODE, 0, LEFT_OUT_TRUNCATED},
      {"missing.caf", false, KIND_ENCODE, 0, LEFT_OUT_CANNOT_OPEN},
      {"flac.wav", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"wav.flac", true, KIND_ENCODE, 400, LEFT_OUT_NONE},
      {"riff.flac", false, KIND_ENCODE, 0, LEFT_OUT_NOT_WAV},
      {"rate.wav", false, KIND_ENCODE, 0, LEFT_OUT_SAMPLE_RATE},
      {"f.mp3", false, KIND_ENCODE, 0, LEFT_OUT_EXTENSION},
  };
  std::vector<fs::path> drop;
  for (const Case& c : cases) drop.push_back(*c.name ? dir / c.name : fs::path());

  ConversionItemList list;
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);

  size_t item = 0;
  size_t left = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.taken) {
      ASSERT_LT(item, list.items.size());
      const ConversionItem& got = list.items[item++];
      EXPECT_EQ(got.inputPath, drop[i]);
      EXPECT_EQ(got.kind, c.kind);
      EXPECT_EQ(got.result, RESULT_UNFINISHED);
      const uint32_t length =
          c.kind == KIND_ENCODE ? c.length : static_cast<uint32_t>(fs::file_size(drop[i]));
      EXPECT_EQ(got.length, length);
      total += length;
    } else {
      ASSERT_LT(left, list.leftOut.size());
      EXPECT_EQ(list.leftOut[left].path, drop[i]);
      EXPECT_EQ(list.leftOut[left].reason, c.reason);
      ++left;
    }
  }
  EXPECT_EQ(item, list.items.size());
  EXPECT_EQ(left, list.leftOut.size());
  EXPECT_EQ(list.count, list.items.size());
  EXPECT_EQ(list.totalLength, total);
}

TEST(BuildConversionItems, NamesOutputsNextToTheInputOrInTheFolderAsGiven) {
  TempDir dir;
  WriteWav(dir / "music/a.b.wav", 10);
  Write(dir / "music/take1.oga", ValidOpus());
  const std::string base = dir.path().string();

  struct Naming {
    const char* folder;     // nullptr: next to the input
    const char* subfolder;  // as the command line gives it
    const char* encoded;    // output of music/a.b.wav, relative to base unless absolute
    const char* decoded;    // output of music/take1.oga
  };
  const Naming table[] = {
      {nullptr, "", "/music/a.b.opus", "/music/take1.wav"},
      {nullptr, "ignored/without/folder", "/music/a.b.opus", "/music/take1.wav"},
      {"/out/", "", "/out/a.b.opus", "/out/take1.wav"},
      {"/out\\x/", "", "/out\\x/a.b.opus", "/out\\x/take1.wav"},  // used unchanged
      {"/out//", "", "/out//a.b.opus", "/out//take1.wav"},
      {"/out/", "music/artist", "/out/music/artist/a.b.opus", "/out/music/artist/take1.wav"},
      {"/out/", "music/", "/out/music/a.b.opus", "/out/music/take1.wav"},
  };
  for (const Naming& n : table) {
    SCOPED_TRACE(std::string(n.folder ? n.folder : "(none)") + " + " + n.subfolder);
    const std::vector<DroppedPath> drop = {{dir / "music/a.b.wav", n.subfolder},
                                           {dir / "music/take1.oga", n.subfolder}};
    const std::string folder = n.folder ? base + n.folder : std::string();
    ConversionItemList list;
    ASSERT_EQ(BuildConversionItems(&list, &drop, n.folder ? &folder : nullptr), 1);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.items[0].outputPath.string(), base + n.encoded);
    EXPECT_EQ(list.items[0].kind, KIND_ENCODE);
    EXPECT_EQ(list.items[1].outputPath.string(), base + n.decoded);
    EXPECT_EQ(list.items[1].kind, KIND_DECODE);
  }

  // The root folder as the prefix (the window's empty folder box gives "/").
  const std::string root = "/";
  const std::vector<fs::path> drop = {dir / "music/a.b.wav"};
  ConversionItemList list;
  ASSERT_EQ(BuildConversionItems(&list, &drop, &root), 1);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.items[0].outputPath, "/a.b.opus");

  // An extension in capitals or mixed case gives the lower-case output extension.
  WriteWav(dir / "music/REC01.WAV", 10);
  Write(dir / "music/Take2.Opus", ValidOpus());
  const std::vector<fs::path> cased = {dir / "music/REC01.WAV", dir / "music/Take2.Opus"};
  ASSERT_EQ(BuildConversionItems(&list, &cased, nullptr), 1);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.items[0].outputPath, dir / "music/REC01.opus");
  EXPECT_EQ(list.items[1].outputPath, dir / "music/Take2.wav");
}

TEST(BuildConversionItems, LeavesOutItemsThatWouldOverwriteAnotherInputOrOutput) {
  TempDir dir;
  WriteWav(dir / "a.wav", 10);
  Write(dir / "a.opus", ValidOpus());
  Write(dir / "two/song.opus", ValidOpus());
  Write(dir / "two/song.oga", ValidOpus());
  WriteWav(dir / "solo.wav", 10);
  WriteWav(dir / "other/solo.wav", 10);
  WriteWav(dir / "other/a.wav", 10);
  Write(dir / "x.opus", ValidOpus());
  Write(dir / "x.oga", ValidOpus());
  WriteWav(dir / "x.wav", 10);
  WriteWav(dir / "song.wav", 10);
  ASSERT_EQ(
      test::RunCommand({SOX_PATH, "-V1", (dir / "song.wav").string(), (dir / "song.flac").string()})
          .exitStatus,
      0);
  ASSERT_EQ(test::RunCommand(
                {SOX_PATH, "-V1", (dir / "song.wav").string(), (dir / "other/song.aif").string()})
                .exitStatus,
            0);

  struct PairCase {
    std::vector<DroppedPath> drop;
    const char* folder;
    std::vector<std::string> taken;  // relative input paths, in order
    std::vector<std::pair<std::string, LeftOutReason>> leftOut;
  };
  const std::string sub;
  const std::vector<PairCase> table = {
      // Encoding a.wav would replace a.opus, decoding a.opus would replace a.wav.
      {{{dir / "a.wav", sub}, {dir / "a.opus", sub}},
       nullptr,
       {},
       {{"a.wav", LEFT_OUT_INPUT_OF_OTHER}, {"a.opus", LEFT_OUT_INPUT_OF_OTHER}}},
      // Both give song.wav: the first one keeps it.
      {{{dir / "two/song.opus", sub}, {dir / "two/song.oga", sub}},
       nullptr,
       {"two/song.opus"},
       {{"two/song.oga", LEFT_OUT_SAME_OUTPUT}}},
      // The same file twice, spelt differently.
      {{{dir / "solo.wav", sub}, {dir / "./other/../solo.wav", sub}},
       nullptr,
       {"solo.wav"},
       {{"./other/../solo.wav", LEFT_OUT_SAME_OUTPUT}}},
      // Two inputs of one name from different folders meet in the output folder.
      {{{dir / "solo.wav", sub}, {dir / "other/solo.wav", sub}},
       "out/",
       {"solo.wav"},
       {{"other/solo.wav", LEFT_OUT_SAME_OUTPUT}}},
      // ... unless they keep their places below it.
      {{{dir / "solo.wav", "top"}, {dir / "other/solo.wav", "top/other"}},
       "out/",
       {"solo.wav", "other/solo.wav"},
       {}},
      // An output folder that holds another input: the item writing over it goes, and so
      // does a.opus, whose output would replace a.wav beside it there.
      {{{dir / "other/a.wav", sub}, {dir / "a.opus", sub}},
       "",
       {},
       {{"other/a.wav", LEFT_OUT_INPUT_OF_OTHER}, {"a.opus", LEFT_OUT_PAIRED}}},
      // Two kinds of source beside each other give one output: neither owns it.
      {{{dir / "song.flac", sub}, {dir / "song.wav", sub}},
       nullptr,
       {},
       {{"song.flac", LEFT_OUT_SAME_OUTPUT}, {"song.wav", LEFT_OUT_SAME_OUTPUT}}},
      // From two folders into one output folder, the first keeps it, as for two WAV files.
      {{{dir / "song.wav", sub}, {dir / "other/song.aif", sub}},
       "out/",
       {"song.wav"},
       {{"other/song.aif", LEFT_OUT_SAME_OUTPUT}}},
      // A ring of three: each would overwrite another's input.
      {{{dir / "x.opus", sub}, {dir / "x.oga", sub}, {dir / "x.wav", sub}},
       nullptr,
       {},
       {{"x.opus", LEFT_OUT_INPUT_OF_OTHER},
        {"x.oga", LEFT_OUT_INPUT_OF_OTHER},
        {"x.wav", LEFT_OUT_INPUT_OF_OTHER}}},
  };
  const std::string base = dir.path().string() + "/";
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const PairCase& c = table[i];
    const std::string folder = c.folder ? base + c.folder : std::string();
    ConversionItemList list;
    ASSERT_EQ(BuildConversionItems(&list, &c.drop, c.folder ? &folder : nullptr), 1);
    ASSERT_EQ(list.items.size(), c.taken.size());
    for (size_t k = 0; k < c.taken.size(); ++k) {
      EXPECT_EQ(list.items[k].inputPath, dir / c.taken[k]);
    }
    ASSERT_EQ(list.leftOut.size(), c.leftOut.size());
    for (size_t k = 0; k < c.leftOut.size(); ++k) {
      EXPECT_EQ(list.leftOut[k].path, dir / c.leftOut[k].first);
      EXPECT_EQ(list.leftOut[k].reason, c.leftOut[k].second);
    }
  }
}

// An output is compared with the inputs as a file, not as a path: the same file under
// another name (a hard link, a link, another way there) and a name that a case-insensitive
// volume takes for an input are inputs too. A link at the output, even one whose target
// is missing, is seen as the file it leads to.
TEST(BuildConversionItems, SeesInputsBehindOtherNamesCasesAndLinks) {
  TempDir dir;
  WriteWav(dir / "Take1.WAV", 10);
  Write(dir / "Take1.opus", ValidOpus());
  Write(dir / "Rec.Opus", ValidOpus());
  WriteWav(dir / "Rec.wav", 10);
  WriteWav(dir / "keep.wav", 10);
  WriteWav(dir / "hard.wav", 10);
  fs::create_hard_link(dir / "keep.wav", dir / "hard.opus");
  WriteWav(dir / "soft.wav", 10);
  fs::create_symlink("keep.wav", dir / "soft.opus");
  WriteWav(dir / "sub/q.wav", 10);
  fs::create_directory_symlink("sub", dir / "alias");
  Write(dir / "alias/q.opus", ValidOpus());
  WriteWav(dir / "a.wav", 10);
  WriteWav(dir / "c.wav", 10);
  fs::create_symlink("c.opus", dir / "a.opus");  // dangling
  WriteWav(dir / "other/Take1.wav", 10);
  Write(dir / "Été.Opus", ValidOpus());
  WriteWav(dir / "ÉTÉ.wav", 10);

  struct PairCase {
    std::vector<std::string> drop;
    std::vector<std::string> taken;  // in order
    std::vector<std::pair<std::string, LeftOutReason>> leftOut;
  };
  const std::vector<PairCase> table = {
      // Take1.opus decodes to Take1.wav, which an exFAT card takes for Take1.WAV.
      {{"Take1.WAV", "Take1.opus"},
       {},
       {{"Take1.WAV", LEFT_OUT_INPUT_OF_OTHER}, {"Take1.opus", LEFT_OUT_INPUT_OF_OTHER}}},
      {{"Rec.Opus", "Rec.wav"},
       {},
       {{"Rec.Opus", LEFT_OUT_INPUT_OF_OTHER}, {"Rec.wav", LEFT_OUT_INPUT_OF_OTHER}}},
      // Beyond ASCII, as the volume's upper-case table has it.
      {{"Été.Opus", "ÉTÉ.wav"},
       {},
       {{"Été.Opus", LEFT_OUT_INPUT_OF_OTHER}, {"ÉTÉ.wav", LEFT_OUT_INPUT_OF_OTHER}}},
      // Only in the same folder: other/Take1.wav is no name of Take1.WAV (which, on the
      // disk beside it, pairs with Take1.opus all the same).
      {{"Take1.opus", "other/Take1.wav"}, {"other/Take1.wav"}, {{"Take1.opus", LEFT_OUT_PAIRED}}},
      // hard.opus is keep.wav under a second name, soft.opus leads to it.
      {{"hard.wav", "soft.wav", "keep.wav"},
       {"keep.wav"},
       {{"hard.wav", LEFT_OUT_INPUT_OF_OTHER}, {"soft.wav", LEFT_OUT_INPUT_OF_OTHER}}},
      // alias/q.opus decodes to alias/q.wav, which is sub/q.wav.
      {{"alias/q.opus", "sub/q.wav"},
       {},
       {{"alias/q.opus", LEFT_OUT_INPUT_OF_OTHER}, {"sub/q.wav", LEFT_OUT_INPUT_OF_OTHER}}},
      // a.opus leads to c.opus, which c.wav writes too: neither may have it.
      {{"a.wav", "c.wav"}, {}, {{"a.wav", LEFT_OUT_SAME_OUTPUT}, {"c.wav", LEFT_OUT_SAME_OUTPUT}}},
      // Alone, a.wav makes c.opus through the link (the pipeline checks where it leads).
      {{"a.wav"}, {"a.wav"}, {}},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const PairCase& c = table[i];
    std::vector<DroppedPath> drop;
    for (const std::string& name : c.drop) drop.push_back({dir / name, "", {}});
    ConversionItemList list;
    ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);
    std::vector<std::string> taken;
    for (const ConversionItem& item : list.items) {
      taken.push_back(item.inputPath.lexically_relative(dir.path()));
    }
    EXPECT_EQ(taken, c.taken);
    std::vector<std::pair<std::string, LeftOutReason>> leftOut;
    for (const LeftOutPath& path : list.leftOut) {
      leftOut.emplace_back(path.path.lexically_relative(dir.path()), path.reason);
    }
    EXPECT_EQ(leftOut, c.leftOut);

    // Skipping existing outputs: an item left out for an input under its output's name is
    // taken, to be skipped, as its output counts as existing.
    ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr, true), 1);
    for (const auto& [name, reason] : c.leftOut) {
      if (reason != LEFT_OUT_INPUT_OF_OTHER && reason != LEFT_OUT_PAIRED) continue;
      const auto item =
          std::find_if(list.items.begin(), list.items.end(),
                       [&](const ConversionItem& each) { return each.inputPath == dir / name; });
      ASSERT_NE(item, list.items.end()) << name;
      EXPECT_TRUE(item->outputNameTaken || fs::exists(item->outputPath)) << name;
    }
  }
}

// Each item carries the folder its output must stay in: the output folder, else the
// folder the path was found in, else the input's own folder.
TEST(BuildConversionItems, EachItemCarriesItsOutputRoot) {
  TempDir dir;
  WriteWav(dir / "music/sub/a.wav", 10);
  WriteWav(dir / "loose.wav", 10);
  const fs::path music = dir / "music";
  const std::vector<DroppedPath> drop = {{music / "sub/a.wav", "music/sub", music},
                                         {dir / "loose.wav", "", {}}};
  ConversionItemList list;
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.items[0].outputRoot, fs::canonical(music));
  EXPECT_EQ(list.items[1].outputRoot, fs::canonical(dir.path()));
  fs::create_directory(dir / "out");
  const std::string out = (dir / "out").string() + "/";
  ASSERT_EQ(BuildConversionItems(&list, &drop, &out), 1);
  ASSERT_EQ(list.count, 2u);
  for (const ConversionItem& item : list.items) {
    EXPECT_EQ(item.outputRoot, fs::canonical(dir / "out"));
  }
}

// A job that skips existing outputs writes over nothing that exists: an item whose output
// exists is taken, to be skipped; outputs still to be written keep the rule that one item
// writes each.
TEST(BuildConversionItems, WhenSkippingTakesItemsWhoseOutputExists) {
  TempDir dir;
  WriteWav(dir / "a.wav", 10);
  Write(dir / "a.opus", ValidOpus());
  Write(dir / "song.opus", ValidOpus());
  Write(dir / "song.oga", ValidOpus());
  Write(dir / "x.opus", ValidOpus());
  Write(dir / "x.oga", ValidOpus());
  WriteWav(dir / "x.wav", 10);
  const std::vector<DroppedPath> drop = {
      {dir / "a.wav", ""},  {dir / "a.opus", ""}, {dir / "song.opus", ""}, {dir / "song.oga", ""},
      {dir / "x.opus", ""}, {dir / "x.oga", ""},  {dir / "x.wav", ""}};
  ConversionItemList list;
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr, true), 1);
  std::vector<fs::path> taken;
  for (const ConversionItem& item : list.items) taken.push_back(item.inputPath);
  EXPECT_EQ(taken, (std::vector<fs::path>{dir / "a.wav", dir / "a.opus", dir / "song.opus",
                                          dir / "x.opus", dir / "x.oga", dir / "x.wav"}));
  ASSERT_EQ(list.leftOut.size(), 1u);
  EXPECT_EQ(list.leftOut[0].path, dir / "song.oga");
  EXPECT_EQ(list.leftOut[0].reason, LEFT_OUT_SAME_OUTPUT);
  EXPECT_EQ(list.count, 6u);

  // Overwriting: the pairs are left out as before.
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr, false), 1);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.items[0].inputPath, dir / "song.opus");
}

TEST(ClassifyExtension, TheExtensionAfterTheLastSeparatorDecidesInAnyCase) {
  struct ExtensionCase {
    const char* path;
    std::optional<ConversionKind> kind;
  };
  const ExtensionCase cases[] = {
      {"a.wav", KIND_ENCODE},      {"dir/b.opus", KIND_DECODE},  {"c.tar.oga", KIND_DECODE},
      {"a.WAV", KIND_ENCODE},      {"a.Opus", KIND_DECODE},      {"a.OGA", KIND_DECODE},
      {"a.wAv", KIND_ENCODE},      {"a.WAVE", std::nullopt},     {"a.OGG", std::nullopt},
      {"a.wav.txt", std::nullopt}, {"x.wav/name", std::nullopt}, {"x.wav\\name", std::nullopt},
      {"noext", std::nullopt},     {".wav", KIND_ENCODE},        {"", std::nullopt},
      {"a.", std::nullopt},
  };
  for (const ExtensionCase& c : cases) EXPECT_EQ(ClassifyExtension(c.path), c.kind) << c.path;
}

TEST(BuildConversionItems, AbsentArgumentsAndEmptyingTheList) {
  TempDir dir;
  WriteWav(dir / "a.wav", 10);
  const std::vector<fs::path> drop = {dir / "notes.txt", dir / "a.wav"};
  ConversionItemList list;
  EXPECT_EQ(BuildConversionItems(nullptr, &drop, nullptr), 0);
  EXPECT_EQ(
      BuildConversionItems(&list, static_cast<const std::vector<fs::path>*>(nullptr), nullptr), 0);

  // The first path is left out, the second is the only item.
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.items[0].inputPath, dir / "a.wav");

  // Building again replaces what was there; a drop of nothing usable leaves it empty.
  const std::vector<fs::path> nothing = {dir / "notes.txt"};
  ASSERT_EQ(BuildConversionItems(&list, &nothing, nullptr), 1);
  EXPECT_EQ(list.count, 0u);
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(list.totalLength, 0u);
  EXPECT_EQ(list.leftOut.size(), 1u);

  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);
  EXPECT_EQ(FreeConversionItems(&list), 1);
  EXPECT_EQ(FreeConversionItems(&list), 1);
  EXPECT_EQ(list.count, 0u);
  EXPECT_TRUE(list.items.empty() && list.leftOut.empty());
  EXPECT_EQ(FreeConversionItems(nullptr), 0);
}

}  // namespace
}  // namespace tonmerle
