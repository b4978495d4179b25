// The job builder both front ends use: the output folder's spelling, the folders it
// makes, what it leaves out and counts, and how a job's paths are named to the user.
#include "engine/job_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "engine/result_text.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool WriteTone(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::WavSpec spec;
  return test::WriteWav(path, spec, 4800, test::Sine(440.0, spec.rate));
}

BuiltJob Build(std::vector<fs::path> paths, std::optional<std::string> folder) {
  JobRequest request;
  request.paths = std::move(paths);
  request.outputFolder = std::move(folder);
  BuiltJob built;
  EXPECT_EQ(BuildJobFromPaths(request, &built), 1);
  EXPECT_NE(built.job, nullptr);
  return built;
}

// One separator joins the folder and the name, whether or not the folder text ends in
// one; an empty folder text names the root folder; without a folder the output lies
// beside its input.
TEST(BuildJobFromPaths, OutputFolderIsJoinedWithOneSeparator) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "in/a.wav"));
  const std::string out = (dir / "out").string();
  const struct {
    std::optional<std::string> folder;
    std::string output;
  } cases[] = {
      {out, out + "/a.opus"},
      {out + "/", out + "/a.opus"},
      {std::string(), "/a.opus"},
      {std::nullopt, (dir / "in/a.opus").string()},
  };
  for (const auto& c : cases) {
    const BuiltJob built = Build({dir / "in/a.wav"}, c.folder);
    ASSERT_EQ(built.job->items.count, 1u) << c.output;
    EXPECT_EQ(built.job->items.items[0].outputPath.string(), c.output);
  }
}

// A missing output folder is made, with the places of a walked folder's files below it;
// nothing is made without an output folder.
TEST(BuildJobFromPaths, MakesTheOutputFolders) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "music/sub/b.wav"));
  ASSERT_TRUE(WriteTone(dir / "loose.wav"));
  const BuiltJob built = Build({dir / "music", dir / "loose.wav"}, (dir / "out/new").string());
  ASSERT_EQ(built.job->items.count, 2u);
  EXPECT_EQ(built.job->items.items[0].outputPath, dir / "out/new/music/sub/b.opus");
  EXPECT_EQ(built.job->items.items[1].outputPath, dir / "out/new/loose.opus");
  EXPECT_TRUE(fs::is_directory(dir / "out/new/music/sub"));

  const BuiltJob beside = Build({dir / "music"}, std::nullopt);
  EXPECT_EQ(beside.job->items.items[0].outputPath, dir / "music/sub/b.opus");
  EXPECT_EQ(fs::directory_iterator(dir / "music/sub")->path().filename(), "b.wav");
}

// The settings reach the job; the build's left-out paths come first, then the folders
// that could not be read; files of other kinds in walked folders are only counted.
TEST(BuildJobFromPaths, CarriesSettingsLeftOutPathsAndCounts) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "music/a.wav"));
  ASSERT_TRUE(test::WriteFileBytes(dir / "music/bad.wav", {'b', 'a', 'd'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "music/cover.jpg", {'x'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes.txt", {'x'}));
  JobRequest request;
  request.paths = {dir / "music", dir / "notes.txt", dir / "gone.wav", dir / "gone"};
  request.encodeOptions.bitRate = 64000;
  request.decodeOptions.outputFormat = 3;
  BuiltJob built;
  ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
  EXPECT_EQ(built.job->encodeOptions.bitRate, 64000);
  EXPECT_EQ(built.job->decodeOptions.outputFormat, 3);
  ASSERT_EQ(built.job->items.count, 1u);
  EXPECT_EQ(built.job->items.items[0].inputPath, dir / "music/a.wav");
  EXPECT_EQ(built.passedOver, 1u);
  const std::vector<LeftOutPath>& leftOut = built.job->items.leftOut;
  ASSERT_EQ(leftOut.size(), 4u);
  EXPECT_EQ(leftOut[0].path, dir / "music/bad.wav");
  EXPECT_EQ(leftOut[0].reason, LEFT_OUT_NOT_WAV);
  EXPECT_EQ(leftOut[1].path, dir / "notes.txt");
  EXPECT_EQ(leftOut[1].reason, LEFT_OUT_EXTENSION);
  EXPECT_EQ(leftOut[2].reason, LEFT_OUT_CANNOT_OPEN);
  EXPECT_EQ(leftOut[3].path, dir / "gone");
  EXPECT_EQ(leftOut[3].reason, LEFT_OUT_NO_EXTENSION);
  EXPECT_EQ(BuildJobFromPaths(request, nullptr), 0);
}

// An output folder that cannot be made leaves its items out with the reason of the level
// that failed; one of any depth the system can name is made.
TEST(BuildJobFromPaths, AnOutputFolderThatCannotBeMadeLeavesItsItemsOut) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "in/a.wav"));
  ASSERT_TRUE(test::WriteFileBytes(dir / "file", {'x'}));
  std::string deep = (dir / "deep").string();
  for (int level = 0; level < 1100; ++level) deep += "/d";
  std::string deeper = (dir / "deeper").string();
  for (int level = 0; level < 2100; ++level) deeper += "/d";  // past PATH_MAX
  const struct {
    std::string folder;
    int error;  // 0: made, and the item taken
  } cases[] = {
      {deep, 0},
      {(dir / "file/sub").string(), ENOTDIR},
      {deeper, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const BuiltJob built = Build({dir / "in/a.wav"}, c.folder);
    if (c.error == 0) {
      EXPECT_EQ(built.job->items.count, 1u);
      EXPECT_TRUE(fs::is_directory(c.folder));
      continue;
    }
    EXPECT_EQ(built.job->items.count, 0u);
    EXPECT_EQ(built.job->items.totalLength, 0u);
    ASSERT_EQ(built.job->items.leftOut.size(), 1u);
    const LeftOutPath& left = built.job->items.leftOut[0];
    EXPECT_EQ(left.path, dir / "in/a.wav");
    EXPECT_EQ(left.reason, LEFT_OUT_FOLDER_NOT_MADE);
    EXPECT_EQ(left.error, c.error);
  }
  EXPECT_EQ(LeftOutReasonEnglish({dir / "in/a.wav", LEFT_OUT_FOLDER_NOT_MADE, ENOTDIR}),
            "the folder of its output could not be made: a file stands where a folder of its "
            "path should be");
  EXPECT_EQ(fs::file_size(dir / "file"), 1u);
}

// A second drop on the window (or a second run) over a folder already converted beside its
// files takes nothing, whatever the kind of each source; skipping existing outputs, it
// takes every file, to be skipped.
TEST(BuildJobFromPaths, ASecondDropOverAConvertedFolderTakesNothing) {
  TempDir dir;
  const fs::path music = dir / "music";
  ASSERT_TRUE(WriteTone(dir / "tone.wav"));
  fs::create_directories(music);
  std::vector<std::string> sources = {"a.wav",  "b.flac", "c.aif", "d.aiff",
                                      "e.aifc", "f.w64",  "g.CAF"};
  for (const std::string& source : sources) {
    std::string written = source;  // as sox names the kinds, then renamed
    for (char& c : written) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(
        test::RunCommand({SOX_PATH, "-V1", (dir / "tone.wav").string(), (music / written).string()})
            .exitStatus,
        0)
        << source;
    fs::rename(music / written, music / source);
    ASSERT_TRUE(test::MakeOpusFile(music / fs::path(source).replace_extension(".opus"), 480));
  }
  // A decode's output beside its source, in another case.
  ASSERT_TRUE(test::MakeOpusFile(music / "h.opus", 480));
  ASSERT_TRUE(WriteTone(music / "H.WAV"));

  JobRequest request;
  request.paths = {music};
  BuiltJob built;
  ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
  EXPECT_EQ(built.job->items.count, 0u);
  std::set<std::string> leftOut;
  for (const LeftOutPath& path : built.job->items.leftOut) {
    leftOut.insert(path.path.filename().string());
    EXPECT_TRUE(path.reason == LEFT_OUT_PAIRED || path.reason == LEFT_OUT_INPUT_OF_OTHER)
        << path.path;
  }
  EXPECT_EQ(leftOut.size(), 2 * sources.size() + 2);

  request.encodeOptions.skipExisting = 1;
  ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
  EXPECT_EQ(built.job->items.count, 2 * sources.size() + 2);
  EXPECT_TRUE(built.job->items.leftOut.empty());
  for (const ConversionItem& item : built.job->items.items) {
    EXPECT_TRUE(item.outputNameTaken || fs::exists(item.outputPath)) << item.inputPath;
  }
}

// With no file handle left, a file that cannot be opened is left out with that reason,
// not as missing or unreadable.
TEST(BuildJobFromPaths, SaysWhenNoFileHandleIsLeft) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "a.wav"));
  ASSERT_TRUE(test::MakeOpusFile(dir / "b.opus", 480));
  JobRequest request;
  request.paths = {dir / "a.wav", dir / "b.opus"};
  BuiltJob built;
  std::vector<int> taken;  // every descriptor the process may still open
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int why = errno;
  BuildJobFromPaths(request, &built);
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(why, EMFILE);
  ASSERT_EQ(built.job->items.leftOut.size(), 2u);
  for (const LeftOutPath& path : built.job->items.leftOut) {
    EXPECT_EQ(path.reason, LEFT_OUT_CANNOT_OPEN);
    EXPECT_EQ(path.error, EMFILE);
    EXPECT_NE(LeftOutReasonEnglish(path).find("too many files open"), std::string::npos);
  }
}

TEST(IsOtherKind, OnlyTheExtensionReasons) {
  for (LeftOutReason reason : {LEFT_OUT_NO_EXTENSION, LEFT_OUT_EXTENSION}) {
    EXPECT_TRUE(IsOtherKind(reason)) << reason;
    EXPECT_FALSE(LeavesAudioOut(reason)) << reason;
  }
  // A link to a folder is no audio file left out either; every other reason is.
  EXPECT_FALSE(IsOtherKind(LEFT_OUT_LINK_TO_FOLDER));
  EXPECT_FALSE(LeavesAudioOut(LEFT_OUT_LINK_TO_FOLDER));
  for (LeftOutReason reason :
       {LEFT_OUT_NOT_WAV, LEFT_OUT_NOT_OPUS, LEFT_OUT_INPUT_OF_OTHER, LEFT_OUT_SAME_OUTPUT,
        LEFT_OUT_CANNOT_OPEN, LEFT_OUT_TRUNCATED, LEFT_OUT_NOT_AUDIO, LEFT_OUT_EMPTY_STREAM,
        LEFT_OUT_STREAM_KIND, LEFT_OUT_PAIRED, LEFT_OUT_DANGLING_LINK, LEFT_OUT_OUTPUT_KIND,
        LEFT_OUT_FOLDER_NOT_MADE, LEFT_OUT_SAMPLE_RATE, LEFT_OUT_CODING}) {
    EXPECT_FALSE(IsOtherKind(reason)) << reason;
    EXPECT_TRUE(LeavesAudioOut(reason)) << reason;
  }
}

TEST(NameInRequest, NamesAPathByItsPlaceBelowWhatWasNamed) {
  const std::vector<fs::path> named = {"/x/music", "/x/music/live/take.wav", "rel/album/",
                                       "/y/loose.wav"};
  const struct {
    fs::path path;
    std::string name;
  } cases[] = {
      {"/x/music/a/c.opus", "music/a/c.opus"},
      {"/x/music/b/c.opus", "music/b/c.opus"},
      {"/x/music", "music"},
      {"/x/music/live/take.wav", "take.wav"},  // named itself, though inside a named folder
      {"rel/album/disc1/t.wav", "album/disc1/t.wav"},
      {"/y/loose.wav", "loose.wav"},
      {"/x/musical/c.opus", "/x/musical/c.opus"},  // under nothing named: the full path
      {"/x/other.wav", "/x/other.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameInRequest(named, c.path), c.name) << c.path;
  // "." is named by the current folder's own name.
  const std::string here = fs::current_path().filename().string();
  EXPECT_EQ(NameInRequest({"."}, "./song.wav"), here + "/song.wav");
}

}  // namespace
}  // namespace tonmerle
