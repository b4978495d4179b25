// The walk over named files and folders that the command line and folder drops share,
// on real folders; and the counts of a job's results.
#include "engine/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/tally.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(test::WriteFileBytes(path, {'x'})) << path;
}

// The walk's paths relative to `base`, each with its subfolder.
std::vector<std::pair<std::string, std::string>> Found(const FolderWalk& walk,
                                                       const fs::path& base) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const DroppedPath& path : walk.paths) {
    found.emplace_back(path.path.lexically_relative(base).generic_string(), path.subfolder);
  }
  return found;
}

using Found_t = std::vector<std::pair<std::string, std::string>>;

TEST(WalkNamedPaths, FoldersGiveTheirKnownFilesSortedWithTheirPlaces) {
  TempDir dir;
  for (const char* name : {"music/b.wav", "music/a/z.opus", "music/a/c.oga", "music/notes.txt",
                           "music/a/deep/e.wav", "music/noext", "single.txt"}) {
    Touch(dir / name);
  }
  fs::create_directories(dir / "music/empty");
  // Links that are not followed, and named: one to a folder, one of a kind converted that
  // leads nowhere. One to a file is the file; a dangling one of another kind is passed over.
  fs::create_directory_symlink(dir / "music/a", dir / "music/link");
  fs::create_symlink("gone.wav", dir / "music/a/lost.wav");
  fs::create_symlink("gone.jpg", dir / "music/cover.jpg");
  fs::create_symlink("b.wav", dir / "music/same.wav");

  const FolderWalk walk = WalkNamedPaths({dir / "single.txt", dir / "music/", dir / "missing.wav"});
  std::vector<std::pair<std::string, LeftOutReason>> problems;
  for (const WalkProblem& problem : walk.problems) {
    problems.emplace_back(problem.folder.lexically_relative(dir.path()).generic_string(),
                          problem.reason);
    EXPECT_EQ(problem.root, dir / "music/");
  }
  EXPECT_EQ(problems, (std::vector<std::pair<std::string, LeftOutReason>>{
                          {"music/a/lost.wav", LEFT_OUT_DANGLING_LINK},
                          {"music/link", LEFT_OUT_LINK_TO_FOLDER}}));
  EXPECT_EQ(Found(walk, dir.path()), (Found_t{{"single.txt", ""},
                                              {"music/a/c.oga", "music/a"},
                                              {"music/a/deep/e.wav", "music/a/deep"},
                                              {"music/a/z.opus", "music/a"},
                                              {"music/b.wav", "music/"},
                                              {"music/same.wav", "music/"},
                                              {"missing.wav", ""}}));
}

TEST(WalkNamedPaths, LeavesTheOutputFolderOut) {
  TempDir dir;
  for (const char* name :
       {"music/a.wav", "music/out/music/a.opus", "music/music/old.opus", "music/sub/b.wav"}) {
    Touch(dir / name);
  }
  struct Case {
    fs::path output;
    Found_t found;
  };
  const std::vector<Case> table = {
      // The output folder inside the walked folder, spelt with a trailing separator.
      {dir / "music/out/",
       {{"music/a.wav", "music/"},
        {"music/music/old.opus", "music/music"},
        {"music/sub/b.wav", "music/sub"}}},
      // The walked folder is the output folder: its outputs go to music/music.
      {dir / "music",
       {{"music/a.wav", "music/"},
        {"music/out/music/a.opus", "music/out/music"},
        {"music/sub/b.wav", "music/sub"}}},
      // Through another spelling of the same folder.
      {dir / "music/sub/../out",
       {{"music/a.wav", "music/"},
        {"music/music/old.opus", "music/music"},
        {"music/sub/b.wav", "music/sub"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.output.string());
    const FolderWalk walk = WalkNamedPaths({dir / "music"}, &c.output);
    EXPECT_EQ(Found(walk, dir.path()), c.found);
  }
  // Without an output folder, everything.
  EXPECT_EQ(WalkNamedPaths({dir / "music"}).paths.size(), 4u);
}

// A folder that cannot be opened is a problem, named as found, and becomes a left-out path;
// the rest of the walk goes on.
TEST(WalkNamedPaths, FoldersThatCannotBeOpenedAreProblems) {
  TempDir dir;
  Touch(dir / "music/a.wav");
  Touch(dir / "music/locked/b.wav");
  Touch(dir / "closed/c.wav");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "music/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
  // Root reads every folder: walk as nobody.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(seteuid(65534), 0);
  }
  const FolderWalk walk = WalkNamedPaths({dir / "music", dir / "closed"});
  if (root) {
    ASSERT_EQ(seteuid(0), 0);
  }
  chmod((dir / "music/locked").c_str(), 0755);
  chmod((dir / "closed").c_str(), 0755);

  EXPECT_EQ(Found(walk, dir.path()), (Found_t{{"music/a.wav", "music/"}}));
  ASSERT_EQ(walk.problems.size(), 2u);
  EXPECT_EQ(walk.problems[0].folder, dir / "music/locked");
  EXPECT_EQ(walk.problems[1].folder, dir / "closed");
  EXPECT_EQ(walk.problems[0].error, std::errc::permission_denied);

  ConversionItemList list;
  list.leftOut.push_back({dir / "x.txt", LEFT_OUT_EXTENSION});
  LeaveOutWalkProblems(walk, &list);
  ASSERT_EQ(list.leftOut.size(), 3u);
  EXPECT_EQ(list.leftOut[0].reason, LEFT_OUT_EXTENSION);
  EXPECT_EQ(list.leftOut[1].path, dir / "music/locked");
  EXPECT_EQ(list.leftOut[1].reason, LEFT_OUT_CANNOT_OPEN);
  EXPECT_EQ(list.leftOut[2].path, dir / "closed");
  EXPECT_EQ(list.leftOut[2].reason, LEFT_OUT_CANNOT_OPEN);
}

TEST(TallyJob, CountsEveryItemOnceByItsResult) {
  struct Case {
    std::vector<ResultCode> results;
    JobTally expected;
  };
  const std::vector<Case> table = {
      {{}, {}},
      {{RESULT_CONVERTED, RESULT_CONVERTED, RESULT_SKIPPED}, {2, 1, 0, 0, 0}},
      {{RESULT_STOPPED, RESULT_UNFINISHED, RESULT_UNFINISHED}, {0, 0, 1, 2, 0}},
      {{RESULT_CONVERT, RESULT_CONVERTED, static_cast<ResultCode>(99)}, {1, 0, 0, 0, 2}},
  };
  for (const Case& c : table) {
    ConversionJob job;
    for (ResultCode result : c.results) {
      ConversionItem item;
      item.result = result;
      job.items.items.push_back(item);
    }
    job.items.count = static_cast<uint32_t>(job.items.items.size());
    const JobTally tally = TallyJob(&job);
    EXPECT_EQ(tally.converted, c.expected.converted);
    EXPECT_EQ(tally.skipped, c.expected.skipped);
    EXPECT_EQ(tally.stopped, c.expected.stopped);
    EXPECT_EQ(tally.notStarted, c.expected.notStarted);
    EXPECT_EQ(tally.failed, c.expected.failed);
  }
  const JobTally none = TallyJob(nullptr);
  EXPECT_EQ(none.converted + none.skipped + none.stopped + none.notStarted + none.failed, 0u);
}

}  // namespace
}  // namespace tonmerle
