// The output committer on real files: outputs handed over are on the disk under their
// names when their end is told, in the order they were handed over; a stop removes what
// has no name yet and leaves what stood there before; a step that fails loses only its
// own output.
#include "engine/output_committer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A finished output: written whole, its commit not begun.
std::unique_ptr<OutputFile> Finished(const fs::path& target, const std::string& text) {
  auto output = std::make_unique<OutputFile>();
  EXPECT_TRUE(output->Create(target)) << target;
  EXPECT_EQ(output->file().Write(text.data(), static_cast<uint32_t>(text.size())),
            static_cast<int64_t>(text.size()));
  return output;
}

// The names in `folder`, temporaries included.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Committer : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { RefuseUnnamedFiles(GetParam()); }
  void TearDown() override { RefuseUnnamedFiles(false); }
};

TEST_P(Committer, OutputsStandUnderTheirNamesWhenTheirEndIsTold) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  ASSERT_TRUE(test::WriteFileBytes(dir / "a/old.opus", Bytes("earlier")));
  ::chmod((dir / "a/old.opus").c_str(), 0640);
  const int descriptors = test::CountOpenDescriptors();

  struct Case {
    const char* name;  // below dir; nullptr: an item without an output
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a/1.opus", "one"},   {"b/2.opus", "two"},   {nullptr, nullptr},
      {"a/3.opus", "three"}, {"a/old.opus", "new"}, {"b/4.wav", "four"},
  };
  std::vector<CommitOutcome> told;
  std::vector<std::string> problems;
  OutputCommitter committer([&](const CommitOutcome& outcome) {
    // Told on the committer's thread; the test thread only reads `told` after Finish.
    const Case& c = cases[outcome.id];
    if (c.name != nullptr && test::ReadFileBytes(dir / c.name) != Bytes(c.text)) {
      problems.push_back(std::string(c.name) + " is not whole under its name when told");
    }
    told.push_back(outcome);
  });
  for (uint32_t id = 0; id < cases.size(); ++id) {
    const Case& c = cases[id];
    committer.Hand(id, c.name == nullptr ? nullptr : Finished(dir / c.name, c.text));
  }
  committer.Finish(false);

  EXPECT_EQ(problems, std::vector<std::string>{});
  ASSERT_EQ(told.size(), cases.size());
  for (uint32_t id = 0; id < cases.size(); ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(told[id].id, id);  // in the order handed over
    EXPECT_EQ(told[id].hadOutput, cases[id].name != nullptr);
    EXPECT_EQ(told[id].committed, cases[id].name != nullptr);
    EXPECT_FALSE(told[id].stopped);
    EXPECT_EQ(told[id].detail, 0);
    if (told[id].committed) {
      EXPECT_GT(told[id].committedAt, 0);
    }
  }
  EXPECT_EQ(Names(dir / "a"), (std::vector<std::string>{"1.opus", "3.opus", "old.opus"}));
  EXPECT_EQ(Names(dir / "b"), (std::vector<std::string>{"2.opus", "4.wav"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/old.opus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's permissions stay
  EXPECT_EQ(test::CountOpenDescriptors(), descriptors);

  // After the end, an output handed over is committed at once.
  bool toldLate = false;
  OutputCommitter late([&](const CommitOutcome& outcome) { toldLate = outcome.committed; });
  late.Finish(false);
  late.Hand(0, Finished(dir / "late.opus", "late"));
  EXPECT_TRUE(toldLate);
  EXPECT_EQ(test::ReadFileBytes(dir / "late.opus"), Bytes("late"));
}

TEST_P(Committer, AStopRemovesEveryOutputWithoutItsNameAndKeepsWhatStoodThere) {
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFileBytes(dir / "2.opus", Bytes("earlier")));
  std::mutex lock;
  std::condition_variable changed;
  bool firstTold = false;
  bool allHanded = false;
  std::vector<CommitOutcome> told;
  std::unique_ptr<OutputCommitter> committer;
  committer = std::make_unique<OutputCommitter>([&](const CommitOutcome& outcome) {
    told.push_back(outcome);
    if (outcome.id != 0) return;
    // The first item's end: the others are handed over meanwhile, then the job stops.
    std::unique_lock<std::mutex> hold(lock);
    firstTold = true;
    changed.notify_all();
    changed.wait(hold, [&] { return allHanded; });
    committer->Finish(true);
  });
  committer->Hand(0, Finished(dir / "1.opus", "one"));
  {
    // The first output is committed alone: the others come while its end is told.
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return firstTold; });
  }
  committer->Hand(1, Finished(dir / "2.opus", "two"));
  committer->Hand(2, nullptr);
  committer->Hand(3, Finished(dir / "3.opus", "three"));
  {
    std::lock_guard<std::mutex> hold(lock);
    allHanded = true;
  }
  changed.notify_all();
  committer->Finish(true);

  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[0].committed);
  for (uint32_t id : {1u, 3u}) {
    EXPECT_TRUE(told[id].hadOutput);
    EXPECT_FALSE(told[id].committed);
    EXPECT_TRUE(told[id].stopped);
  }
  EXPECT_FALSE(told[2].hadOutput);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"1.opus", "2.opus"}));
  EXPECT_EQ(test::ReadFileBytes(dir / "2.opus"), Bytes("earlier"));

  // After a stop, an output handed over is removed at once.
  CommitOutcome late;
  OutputCommitter stopped([&](const CommitOutcome& outcome) { late = outcome; });
  stopped.Finish(true);
  stopped.Hand(7, Finished(dir / "late.opus", "late"));
  EXPECT_EQ(late.id, 7u);
  EXPECT_TRUE(late.stopped);
  EXPECT_FALSE(fs::exists(dir / "late.opus"));
}

TEST_P(Committer, AStepThatFailsLosesOnlyItsOwnOutputAndSaysWhy) {
  test::TempDir dir;
  std::vector<CommitOutcome> told;
  OutputCommitter committer([&](const CommitOutcome& outcome) { told.push_back(outcome); });
  std::unique_ptr<OutputFile> blocked = Finished(dir / "fifo.opus", "lost");
  // A FIFO put at the output's name meanwhile is never replaced.
  ASSERT_EQ(::mkfifo((dir / "fifo.opus").c_str(), 0644), 0);
  committer.Hand(0, Finished(dir / "before.opus", "before"));
  committer.Hand(1, std::move(blocked));
  committer.Hand(2, Finished(dir / "after.opus", "after"));
  committer.Finish(false);

  ASSERT_EQ(told.size(), 3u);
  EXPECT_TRUE(told[0].committed);
  EXPECT_FALSE(told[1].committed);
  EXPECT_FALSE(told[1].stopped);
  EXPECT_EQ(told[1].detail, EEXIST);
  EXPECT_TRUE(told[2].committed);
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"after.opus", "before.opus", "fifo.opus"}));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.opus"));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, Committer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Named") : std::string("Unnamed");
                         });

}  // namespace
}  // namespace tonmerle
