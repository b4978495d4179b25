// --shard through the real command line: the runs of a job's shards write disjoint sets of
// outputs that together are the outputs of the whole job, and report between them every
// left-out path and every file of another kind once, on a tree copied with its folders filled in
// the opposite order (on tmpfs where /dev/shm is one); a shard run again with --skip-existing
// converts only what is missing; a shard without files of its own has not failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::FilesBelow;
using test::Lines;
using test::RunCli;
using test::TempDir;

// A folder on tmpfs where /dev/shm is one, else under the temporary folder; removed with
// its contents.
class OtherFileSystemDir {
 public:
  OtherFileSystemDir() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) {
      std::string pattern = "/dev/shm/tonmerle-shard-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    if (path_.empty()) path_ = fallback_.path();
  }
  ~OtherFileSystemDir() {
    std::error_code ignored;
    if (path_ != fallback_.path()) fs::remove_all(path_, ignored);
  }
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  TempDir fallback_;
  fs::path path_;
};

// Two dozen short WAV files in folders at several depths (names repeating across folders,
// one not UTF-8), two Opus files, a WAV that is not one and a cover; made in the given
// order of names or in the opposite one.
void MakeTree(const fs::path& root, bool reversed) {
  std::vector<std::string> names;
  for (const char* folder : {"", "a/", "a/deep/", "b/", "c d/", "e\xff/"}) {
    for (int i = 0; i < 4; ++i) names.push_back(std::string(folder) + "take" + char('0' + i));
  }
  if (reversed) std::reverse(names.begin(), names.end());
  test::WavSpec spec;
  spec.channels = 1;
  for (const std::string& name : names) {
    fs::create_directories((root / name).parent_path());
    ASSERT_TRUE(test::WriteWav(root / (name + ".wav"), spec, 480, test::Sine(440, spec.rate)));
  }
  ASSERT_TRUE(test::MakeOpusFile(root / "b/spoken.opus", 960));
  ASSERT_TRUE(test::MakeOpusFile(root / "b/spoken.oga", 960));  // the same output: left out
  ASSERT_TRUE(test::WriteFileBytes(root / "a/bad.wav", {'n', 'o'}));
  ASSERT_TRUE(test::WriteFileBytes(root / "b/cover.jpg", {'x'}));
}

struct ShardRun {
  int exitStatus = -1;
  uint32_t converted = 0, skipped = 0, failed = 0, inOtherShards = 0, passedOver = 0;
  std::set<std::string> leftOut;  // the left-out lines, with the tree's folder cut out
};

ShardRun RunShard(const fs::path& tree, const fs::path& out, const std::string& shard,
                  std::vector<std::string> more = {}) {
  std::vector<std::string> arguments = {"-o", out.string()};
  if (!shard.empty()) arguments.insert(arguments.end(), {"--shard", shard});
  arguments.insert(arguments.end(), more.begin(), more.end());
  arguments.push_back(tree.string());
  const CommandResult run = RunCli(arguments);
  ShardRun result;
  result.exitStatus = run.exitStatus;
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_FALSE(lines.empty()) << run.output;
  if (lines.empty()) return result;
  EXPECT_EQ(std::sscanf(lines[0].c_str(), "converted %u, skipped %u, failed %u", &result.converted,
                        &result.skipped, &result.failed),
            3)
      << run.output;
  for (const std::string& line : lines) {
    unsigned count = 0;
    char word[16] = {};
    if (std::sscanf(line.c_str(), "%u %15s", &count, word) == 2 &&
        line.find(" to other shards") != std::string::npos) {
      result.inOtherShards = count;
    }
    std::sscanf(line.c_str(), "passed over %u other", &result.passedOver);
    if (line.rfind("left out: ", 0) == 0) {
      std::string shown = line.substr(10);
      const std::string prefix = tree.string() + "/";
      if (shown.rfind(prefix, 0) == 0) shown.erase(0, prefix.size());
      result.leftOut.insert(shown);
    }
    EXPECT_EQ(line.find("nothing to convert"), std::string::npos) << line;
  }
  return result;
}

TEST(Shards, TogetherWriteTheWholeJobAndNoFileTwice) {
  TempDir dir;
  OtherFileSystemDir other;
  const fs::path first = dir / "archive";
  const fs::path second = other.path() / "archive";
  MakeTree(first, false);
  MakeTree(second, true);
  if (HasFatalFailure()) return;

  const ShardRun whole = RunShard(first, dir / "whole", "");
  EXPECT_EQ(whole.exitStatus, 1);  // two audio files left out
  const std::set<std::string> wholeOutputs = FilesBelow(dir / "whole");
  ASSERT_EQ(wholeOutputs.size(), 25u);  // 24 takes and spoken.wav
  EXPECT_EQ(whole.converted, 25u);
  ASSERT_EQ(whole.leftOut.size(), 2u);  // a/bad.wav, b/spoken.opus
  EXPECT_EQ(whole.passedOver, 1u);

  for (const int count : {1, 2, 7}) {
    for (const fs::path& tree : {first, second}) {
      SCOPED_TRACE(tree.string() + " in " + std::to_string(count));
      const fs::path outs =
          dir / ("n" + std::to_string(count) + tree.parent_path().filename().string());
      std::multiset<std::string> written;
      std::set<std::string> leftOut;
      size_t leftOutLines = 0;
      uint32_t passedOver = 0;
      for (int index = 0; index < count; ++index) {
        const fs::path out = outs / std::to_string(index);
        const ShardRun run =
            RunShard(tree, out, std::to_string(index) + "/" + std::to_string(count));
        EXPECT_EQ(run.exitStatus, run.leftOut.empty() ? 0 : 1) << index;
        const std::set<std::string> files = FilesBelow(out);
        EXPECT_EQ(run.converted, files.size()) << index;
        EXPECT_EQ(run.failed, 0u);
        EXPECT_EQ(run.converted + run.inOtherShards, wholeOutputs.size()) << index;
        written.insert(files.begin(), files.end());
        leftOut.insert(run.leftOut.begin(), run.leftOut.end());
        leftOutLines += run.leftOut.size();
        passedOver += run.passedOver;
      }
      EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), wholeOutputs);
      EXPECT_EQ(written.size(), wholeOutputs.size());  // no output written by two shards
      EXPECT_EQ(leftOut, whole.leftOut);
      EXPECT_EQ(leftOutLines, whole.leftOut.size());
      EXPECT_EQ(passedOver, whole.passedOver);  // the cover, by one shard
    }
  }

  // A shard run again over its own outputs, two of them lost: only those two are made.
  const fs::path out = dir / "rerun";
  const ShardRun once = RunShard(second, out, "1/2");
  ASSERT_GE(once.converted, 2u);
  std::set<std::string> files = FilesBelow(out);
  auto lost = files.begin();
  fs::remove(out / *lost++);
  fs::remove(out / *lost);
  const ShardRun again = RunShard(second, out, "1/2", {"--skip-existing"});
  EXPECT_EQ(again.exitStatus, again.leftOut.empty() ? 0 : 1);
  EXPECT_EQ(again.converted, 2u);
  // Skipping also takes an item the pairing rules left out whose output exists (b/spoken's
  // second file, where it falls in this shard).
  EXPECT_GE(again.skipped, once.converted - 2);
  EXPECT_EQ(FilesBelow(out), files);
  const ShardRun complete = RunShard(second, out, "1/2", {"--skip-existing"});
  EXPECT_EQ(complete.converted, 0u);
  EXPECT_EQ(complete.skipped, again.converted + again.skipped);
}

// A shard holding none of the job's files has not failed and says where they are; a job
// with no files at all is still nothing to convert.
TEST(Shards, AShardWithoutFilesOfItsOwnHasNotFailed) {
  TempDir dir;
  test::WavSpec spec;
  ASSERT_TRUE(test::WriteWav(dir / "one.wav", spec, 480, test::Sine(440, spec.rate)));
  std::map<int, std::string> outputs;
  for (const char* shard : {"0/2", "1/2"}) {
    const CommandResult run =
        RunCli({"--shard", shard, "-o", (dir / shard).string(), (dir / "one.wav").string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    outputs[fs::exists(dir / shard / "one.opus") ? 1 : 0] = run.output;
  }
  ASSERT_EQ(outputs.size(), 2u) << "exactly one shard writes the file";
  EXPECT_EQ(outputs[1], "converted 1, skipped 0, failed 0\n");
  EXPECT_EQ(outputs[0], "converted 0, skipped 0, failed 0\n1 file belongs to other shards\n");

  ASSERT_TRUE(test::WriteFileBytes(dir / "notes.txt", {'x'}));
  const CommandResult none = RunCli({"--shard", "0/2", (dir / "notes.txt").string()});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_NE(none.output.find("nothing to convert"), std::string::npos);
}

}  // namespace
}  // namespace tonmerle
