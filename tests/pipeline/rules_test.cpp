// The rules both pipelines apply: the channel request, the output path check and the
// progress reports.
#include "pipeline/rules.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

TEST(ChannelsForRequest, KeepsCapsOrFixesTheCountAndUpMixesOnlyToStereo) {
  struct Case {
    int64_t available;
    int32_t request;
    int64_t expected;
  };
  const Case cases[] = {
      {6, 0, 6},  {6, 2, 2},  {2, 6, 2},        {1, -2, 2},        {6, -1, 1},
      {6, -6, 6}, {2, -3, 0}, {1, -3, 0},       {6, -7, 0},        {0, 0, 0},
      {0, 2, 0},  {0, -2, 2}, {255, -255, 255}, {3, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelsForRequest(c.available, c.request), c.expected)
        << c.available << " channels, request " << c.request;
  }
}

TEST(CheckOutputPath, SkipsWhatExistsOnlyWhenAskedAndRefusesAFolder) {
  test::TempDir dir;
  const auto file = dir / "out.wav";
  ASSERT_TRUE(test::WriteFileBytes(file, {1, 2, 3}));
  const auto folder = dir / "folder.wav";
  std::filesystem::create_directory(folder);
  const auto missing = dir / "missing.wav";

  EXPECT_EQ(CheckOutputPath(missing, false), RESULT_CONVERTED);
  EXPECT_EQ(CheckOutputPath(missing, true), RESULT_CONVERTED);
  EXPECT_EQ(CheckOutputPath(file, false), RESULT_CONVERTED);
  EXPECT_EQ(CheckOutputPath(file, true), RESULT_SKIPPED);
  EXPECT_EQ(CheckOutputPath(folder, false), RESULT_OUTPUT_CREATE);
  EXPECT_EQ(CheckOutputPath(folder, true), RESULT_SKIPPED);
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "nothing is touched";
}

struct Recorded {
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  size_t stopAt = SIZE_MAX;  // the report that answers stop
};

int32_t Record(uint32_t done, uint32_t total, void* context) {
  auto* recorded = static_cast<Recorded*>(context);
  recorded->reports.emplace_back(done, total);
  return recorded->reports.size() == recorded->stopAt + 1 ? 0 : 1;
}

TEST(ProgressReporter, ReportsNeverPassTheTotalAndTheLastReportCanStop) {
  Recorded recorded;
  ProgressReporter progress(Record, &recorded);
  progress.SetTotal(100);
  EXPECT_TRUE(progress.Report(40));
  EXPECT_TRUE(progress.Report(uint64_t{1} << 33));
  EXPECT_EQ(progress.Finish(RESULT_CONVERTED), RESULT_CONVERTED);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{40, 100}, {100, 100}, {100, 100}};
  EXPECT_EQ(recorded.reports, expected);

  Recorded stopping;
  stopping.stopAt = 0;
  ProgressReporter last(Record, &stopping);
  last.SetTotal(7);
  EXPECT_EQ(last.Finish(RESULT_CONVERTED), RESULT_STOPPED);
  stopping.reports.clear();
  EXPECT_EQ(last.Finish(RESULT_WRITE), RESULT_WRITE) << "a failure stays a failure";
  EXPECT_EQ(stopping.reports.size(), 1u) << "the last report is made whatever the result";

  ProgressReporter silent(nullptr, nullptr);
  EXPECT_TRUE(silent.Report(5));
  EXPECT_EQ(silent.Finish(RESULT_CONVERTED), RESULT_CONVERTED);
}

}  // namespace
}  // namespace tonmerle
