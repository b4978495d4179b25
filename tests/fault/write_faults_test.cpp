// Writing outputs where the system refuses: a file size limit reached mid-file (what a
// full disk looks like to a writer), and an output folder that is missing, is a file, or
// cannot be written. Each failing item must end with its code and leave nothing behind,
// while the rest of the job goes on and the job ends normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fault/fault_support.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

struct DiskFullCase {
  const char* name;
  ConversionKind kind;
  rlim_t sizeLimit;
  std::vector<ResultCode> expected;  // of the big item and the small one
};

class DiskFullTest : public testing::TestWithParam<DiskFullCase> {};

// A job of two items in a child with a file size limit: between the two outputs' sizes
// (the first, larger output hits it and the second fits) or below the first write of any
// output. An earlier file under the first output name must survive byte for byte.
TEST_P(DiskFullTest, FailingItemLeavesNothingAndTheNextStillRuns) {
  const DiskFullCase& c = GetParam();
  test::TempDir dir;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);

  std::vector<fs::path> inputs;
  std::string outExt;
  if (c.kind == KIND_ENCODE) {
    // Four seconds at 192 kbit/s, constant rate: about 96 KiB of Ogg Opus.
    ASSERT_TRUE(WriteNoiseWav(in / "big.wav", 4 * 48000));
    ASSERT_TRUE(WriteNoiseWav(in / "small.wav", 12000));
    inputs = {in / "big.wav", in / "small.wav"};
    outExt = ".opus";
  } else {
    // One second of 48 kHz stereo 16-bit is 192 KB of WAV; a tenth of it fits.
    ASSERT_TRUE(WriteNoiseWav(in / "big.src", 48000));
    ASSERT_TRUE(WriteNoiseWav(in / "small.src", 4800));
    ASSERT_TRUE(EncodeWith(in / "big.src", in / "big.opus"));
    ASSERT_TRUE(EncodeWith(in / "small.src", in / "small.opus"));
    inputs = {in / "big.opus", in / "small.opus"};
    outExt = ".wav";
  }
  const fs::path earlier = out / ("big" + outExt);
  ASSERT_TRUE(test::WriteFileBytes(earlier, std::vector<unsigned char>(3000, 0x5A)));
  const FileIdentity before = Identify(earlier);

  const std::string folder = out.string() + "/";
  int status = 0;
  const std::vector<int32_t> results = RunInChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {};
        limit.rlim_cur = c.sizeLimit;
        limit.rlim_max = c.sizeLimit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::vector<int32_t>{-100};
        auto job = MakeJob(inputs, &folder);
        job->encodeOptions.bitRate = 192000;
        job->encodeOptions.vbrMode = 1;
        job->encodeOptions.complexity = 1;
        JobOutcome outcome = RunJob(std::move(job));
        std::vector<int32_t> values = outcome.results;
        values.push_back(outcome.ended ? 1 : 0);
        values.insert(values.end(), outcome.notices.begin(), outcome.notices.end());
        return values;
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // results of the two items, ended, the notices.
  std::vector<int32_t> expected = c.expected;
  expected.push_back(1);
  expected.push_back(JOB_END_FINISHED);
  EXPECT_EQ(results, expected);

  std::vector<std::string> outputs{"big" + outExt};
  if (c.expected[1] == RESULT_CONVERTED) outputs.push_back("small" + outExt);
  EXPECT_EQ(Entries(out), outputs);
  EXPECT_TRUE(Identify(earlier) == before) << "the earlier output was changed";
  if (c.expected[1] != RESULT_CONVERTED) return;
  const auto small = test::ReadFileBytes(out / ("small" + outExt));
  if (c.kind == KIND_ENCODE) {
    const auto pages = test::ReadOgg(small).pages;
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back().end(), small.size());
    EXPECT_TRUE(pages.back().eos) << "the small output has no end-of-stream page";
  } else {
    const test::DecodedWav wav = test::ReadWav(out / "small.wav");
    ASSERT_TRUE(wav.ok);
    EXPECT_GE(wav.frames, 4800u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, DiskFullTest,
    testing::Values(
        DiskFullCase{"OggOpus", KIND_ENCODE, 64 * 1024, {RESULT_WRITE, RESULT_CONVERTED}},
        DiskFullCase{"Wav", KIND_DECODE, 64 * 1024, {RESULT_WRITE, RESULT_CONVERTED}},
        // The first header page does not fit.
        DiskFullCase{"OggOpusNoRoom", KIND_ENCODE, 16, {RESULT_WRITE, RESULT_WRITE}},
        // Not even the placeholder header: the output cannot be made.
        DiskFullCase{"WavNoRoom", KIND_DECODE, 16, {RESULT_OUTPUT_CREATE, RESULT_OUTPUT_CREATE}}),
    [](const auto& p) { return std::string(p.param.name); });

// Output folders that cannot take a file: every item ends with 7, nothing is created
// anywhere, and the job still ends with its normal notice.
TEST(OutputFolderTest, UnusableFolderFailsEveryItemAndCreatesNothing) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  const fs::path place = dir / "place";
  fs::create_directories(in);
  fs::create_directories(place);
  ASSERT_TRUE(WriteNoiseWav(in / "a.wav", 4800));
  ASSERT_TRUE(WriteNoiseWav(in / "b.src", 4800));
  ASSERT_TRUE(EncodeWith(in / "b.src", in / "b.opus"));
  ASSERT_TRUE(test::WriteFileBytes(place / "plain", {1, 2, 3}));
  fs::create_directories(place / "readonly");
  fs::permissions(place / "readonly", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::others_read);

  struct Case {
    const char* name;
    fs::path folder;
    bool needsPermissions;
  };
  const std::vector<Case> cases = {
      {"missing", place / "missing", false},
      {"missing twice", place / "missing" / "deeper", false},
      {"a file", place / "plain", false},
      {"under a file", place / "plain" / "sub", false},
      {"read-only", place / "readonly", true},
  };
  const auto before = Entries(place);
  const FileIdentity plainBefore = Identify(place / "plain");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root writes into read-only folders; there is nothing to test then.
    if (c.needsPermissions && ::geteuid() == 0) continue;
    const std::string folder = c.folder.string() + "/";
    JobOutcome outcome = RunJob(MakeJob({in / "a.wav", in / "b.opus"}, &folder));
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.results,
              (std::vector<ResultCode>{RESULT_OUTPUT_CREATE, RESULT_OUTPUT_CREATE}));
    EXPECT_EQ(outcome.notices, std::vector<int32_t>{JOB_END_FINISHED});
    EXPECT_EQ(Entries(place), before);
    EXPECT_TRUE(Entries(place / "readonly").empty());
    EXPECT_TRUE(Identify(place / "plain") == plainBefore);
    EXPECT_EQ(Entries(in), (std::vector<std::string>{"a.wav", "b.opus", "b.src"}));
  }
}

}  // namespace
}  // namespace tonmerle::fault
