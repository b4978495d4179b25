// Items that end early: stopped at each of their progress reports, failing after their
// output was begun, killed outright, or skipped because the output exists. None of them
// may leave a partial file under the output name, and an earlier output must come through
// each of them exactly as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "platform/file.h"
#include "tests/fault/fault_support.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

// A pipeline call on one item with a callback of the test's choosing.
ResultCode Convert(const ConversionItem& item, ProgressCallback progress, void* context) {
  if (item.kind == KIND_ENCODE) {
    EncodeOptions options;
    options.complexity = 1;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = progress;
    request.context = context;
    return EncodeOggOpus(&request);
  }
  DecodeRequest request;
  request.item = &item;
  request.progress = progress;
  request.context = context;
  return DecodeOggOpus(&request);
}

// Answers "go on" until report number `stopAt` (counted from 0), which answers "stop".
struct StopAt {
  uint32_t stopAt = UINT32_MAX;
  uint32_t reports = 0;
  static int32_t Report(uint32_t, uint32_t, void* context) {
    auto* self = static_cast<StopAt*>(context);
    return self->reports++ == self->stopAt ? 0 : 1;
  }
};

// A folder with one small input of each kind: "in.wav" (a quarter second of stereo
// noise) and "in.opus" (the same, encoded by us).
class InterruptionTest : public testing::TestWithParam<ConversionKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteNoiseWav(dir_ / "in.wav", 12000));
    ASSERT_TRUE(WriteNoiseWav(dir_ / "src.tmp", 12000));
    ASSERT_TRUE(EncodeWith(dir_ / "src.tmp", dir_ / "in.opus"));
    fs::remove(dir_ / "src.tmp");
    item_.kind = GetParam();
    const bool encode = item_.kind == KIND_ENCODE;
    item_.inputPath = dir_ / (encode ? "in.wav" : "in.opus");
    fs::create_directories(dir_ / "out");
    item_.outputPath = dir_ / "out" / (encode ? "in.opus" : "in.wav");
  }

  fs::path Out() const { return dir_ / "out"; }

  test::TempDir dir_;
  ConversionItem item_;
};

TEST_P(InterruptionTest, StopAtEveryReportLeavesNoFileOrTheEarlierOne) {
  StopAt counting;
  ASSERT_EQ(Convert(item_, &StopAt::Report, &counting), RESULT_CONVERTED);
  const uint32_t reports = counting.reports;
  ASSERT_GE(reports, 4u);
  fs::remove(item_.outputPath);

  for (bool earlier : {false, true}) {
    if (earlier) {
      ASSERT_TRUE(test::WriteFileBytes(item_.outputPath, std::vector<unsigned char>(777, 7)));
    }
    const FileIdentity before = Identify(item_.outputPath);
    const auto entries = Entries(Out());
    for (uint32_t n = 0; n < reports; ++n) {
      SCOPED_TRACE((earlier ? "over an earlier output, stop at report " : "stop at report ") +
                   std::to_string(n) + " of " + std::to_string(reports));
      StopAt stop;
      stop.stopAt = n;
      EXPECT_EQ(Convert(item_, &StopAt::Report, &stop), RESULT_STOPPED);
      EXPECT_EQ(stop.reports, n == reports - 1 ? reports : n + 2)
          << "a stop is followed by exactly one final report";
      EXPECT_EQ(Entries(Out()), entries);
      EXPECT_TRUE(Identify(item_.outputPath) == before);
    }
  }
}

// Throws from report number `throwAt` (counted from 0), a failed allocation or another
// exception; answers "go on" otherwise. Stands for anything thrown below a pipeline.
struct ThrowAt {
  uint32_t throwAt = 0;
  bool badAlloc = true;
  uint32_t reports = 0;
  uint32_t lastDone = 0;
  uint32_t lastTotal = 0;
  static int32_t Report(uint32_t done, uint32_t total, void* context) {
    auto* self = static_cast<ThrowAt*>(context);
    self->lastDone = done;
    self->lastTotal = total;
    if (self->reports++ == self->throwAt) {
      if (self->badAlloc) throw std::bad_alloc();
      throw std::runtime_error("thrown below the pipeline");
    }
    return 1;
  }
};

// Both pipelines meet anything thrown below them alike at their edge: the item fails with
// RESULT_CONVERT, the partial output goes, an earlier output stays, and the item still
// ends with its one final report (total, total), unless that report itself threw.
TEST_P(InterruptionTest, AnExceptionBelowEndsTheItemAlikeInBothPipelines) {
  StopAt counting;
  ASSERT_EQ(Convert(item_, &StopAt::Report, &counting), RESULT_CONVERTED);
  const uint32_t final = counting.reports - 1;
  ASSERT_TRUE(test::WriteFileBytes(item_.outputPath, std::vector<unsigned char>(333, 3)));
  const FileIdentity before = Identify(item_.outputPath);
  const auto entries = Entries(Out());
  for (bool badAlloc : {true, false}) {
    for (uint32_t at : {0u, 2u, final}) {
      SCOPED_TRACE(std::string(badAlloc ? "bad_alloc" : "another exception") + " at report " +
                   std::to_string(at));
      ThrowAt thrower;
      thrower.throwAt = at;
      thrower.badAlloc = badAlloc;
      ResultCode result = RESULT_UNFINISHED;
      EXPECT_NO_THROW(result = Convert(item_, &ThrowAt::Report, &thrower));
      EXPECT_EQ(result, RESULT_CONVERT);
      EXPECT_EQ(thrower.reports, at == final ? at + 1 : at + 2)
          << "the throw is followed by exactly one final report";
      EXPECT_EQ(thrower.lastDone, thrower.lastTotal);
      EXPECT_EQ(Entries(Out()), entries);
      EXPECT_TRUE(Identify(item_.outputPath) == before);
    }
  }
}

// A conversion killed with SIGKILL in the middle of its item: nothing appears under the
// output name and an earlier output is untouched. Where the folder takes unnamed files,
// nothing new is left at all; where it does not (the exFAT volume, or the disk with unnamed
// files refused), the killed process's file stays behind under a hidden name that says
// what it is, and the next conversion into the folder removes it.
TEST_P(InterruptionTest, KilledMidItemLeavesNothingUnderTheOutputName) {
  struct Way {
    const char* what;
    fs::path folder;
    bool refuseUnnamed;
  };
  test::ExfatVolume card;
  std::vector<Way> ways = {{"as the folder allows", Out(), false}, {"named", Out(), true}};
  if (card.mounted()) {
    ways.push_back({"exFAT", card.path(), false});
  } else {
    std::cout << "not tried on exFAT: " << card.why() << "\n";
  }
  for (const Way& way : ways) {
    for (bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(way.what) + (earlier ? ", over an earlier output" : ""));
      ConversionItem item = item_;
      item.outputPath = way.folder / item_.outputPath.filename();
      fs::remove(item.outputPath);
      if (earlier) {
        ASSERT_TRUE(test::WriteFileBytes(item.outputPath, std::vector<unsigned char>(555, 5)));
      }
      const FileIdentity before = Identify(item.outputPath);
      const auto entries = Entries(way.folder);

      int toParent[2];
      ASSERT_EQ(::pipe(toParent), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(toParent[0]);
        RefuseUnnamedFiles(way.refuseUnnamed);
        struct Hold {
          int fd;
          uint32_t reports = 0;
          static int32_t Report(uint32_t, uint32_t, void* context) {
            auto* self = static_cast<Hold*>(context);
            if (++self->reports == 3) {
              const char ready = 'r';
              if (::write(self->fd, &ready, 1) != 1) ::_exit(3);
              for (;;) ::pause();
            }
            return 1;
          }
        } hold{toParent[1]};
        Convert(item, &Hold::Report, &hold);
        ::_exit(4);  // the item ended before its third report
      }
      ::close(toParent[1]);
      pollfd wait{toParent[0], POLLIN, 0};
      ASSERT_EQ(::poll(&wait, 1, 60000), 1);
      char ready = 0;
      ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
      ::close(toParent[0]);
      // The item is under way: its file is being written, with a name only where the
      // folder takes no unnamed files.
      const bool unnamed = !way.refuseUnnamed && test::TakesUnnamedFiles(way.folder);
      EXPECT_EQ(Entries(way.folder).size(), entries.size() + (unnamed ? 0 : 1));

      ASSERT_EQ(::kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

      EXPECT_TRUE(Identify(item.outputPath) == before);
      std::vector<std::string> left;
      for (const std::string& name : Entries(way.folder)) {
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) left.push_back(name);
      }
      EXPECT_EQ(left.size(), unnamed ? 0u : 1u);
      const std::string ending = "-" + item.outputPath.filename().string() + kTemporarySuffix;
      for (const std::string& name : left) {
        // What the killed process left must not pass for a finished output.
        EXPECT_EQ(name.front(), '.') << name;
        EXPECT_NE(fs::path(name).extension(), item.outputPath.extension()) << name;
        EXPECT_EQ(name.rfind(kTemporaryPrefix, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - ending.size()), ending) << name;
      }

      // The next conversion into the folder clears it.
      ForgetSweptFolders();
      EXPECT_EQ(Convert(item, nullptr, nullptr), RESULT_CONVERTED);
      std::vector<std::string> after = entries;
      if (!earlier) after.push_back(item.outputPath.filename());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(Entries(way.folder), after);
    }
  }
}

// Failures after the output was begun (no audio at all in the input) leave the earlier
// output exactly as it was.
TEST_P(InterruptionTest, FailureLeavesTheEarlierOutputAsItWas) {
  if (item_.kind == KIND_ENCODE) {
    test::WavSpec spec;
    ASSERT_TRUE(test::WriteWav(item_.inputPath, spec, 0, test::Sine(440, 48000)));
  } else {
    const auto pages = test::ReadOgg(item_.inputPath).pages;
    ASSERT_GE(pages.size(), 3u);
    fs::resize_file(item_.inputPath, pages[1].end());
  }
  ASSERT_TRUE(test::WriteFileBytes(item_.outputPath, std::vector<unsigned char>(999, 9)));
  const FileIdentity before = Identify(item_.outputPath);
  const ResultCode result = Convert(item_, nullptr, nullptr);
  EXPECT_EQ(result, item_.kind == KIND_ENCODE ? RESULT_CONVERT : RESULT_DECODE);
  EXPECT_TRUE(Identify(item_.outputPath) == before);
  EXPECT_EQ(Entries(Out()), std::vector<std::string>{item_.outputPath.filename().string()});
}

// A folder under the output name can never be replaced by the output: with overwrite on
// the item fails with 7 as creating the file fails, and the folder stays as it was.
TEST_P(InterruptionTest, FolderUnderTheOutputNameIsNeverReplaced) {
  fs::create_directory(item_.outputPath);
  ASSERT_TRUE(test::WriteFileBytes(item_.outputPath / "inside", {4, 2}));
  const FileIdentity inside = Identify(item_.outputPath / "inside");
  StopAt progress;
  EXPECT_EQ(Convert(item_, &StopAt::Report, &progress), RESULT_OUTPUT_CREATE);
  EXPECT_TRUE(fs::is_directory(item_.outputPath));
  EXPECT_TRUE(Identify(item_.outputPath / "inside") == inside);
  EXPECT_EQ(Entries(item_.outputPath), std::vector<std::string>{"inside"});
  EXPECT_EQ(Entries(Out()), std::vector<std::string>{item_.outputPath.filename().string()});
}

INSTANTIATE_TEST_SUITE_P(Pipelines, InterruptionTest, testing::Values(KIND_ENCODE, KIND_DECODE),
                         [](const auto& p) {
                           return std::string(p.param == KIND_ENCODE ? "Encode" : "Decode");
                         });

// With skip on, existing outputs (a file and a folder) in an output folder are never
// opened, written, moved or replaced, and nothing new appears beside them; inotify sees
// every open. (Beside their sources they would pair with them and be left out.)
TEST(SkipExistingTest, ExistingOutputsAreNeverOpened) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  fs::create_directory(in);
  fs::create_directory(out);
  ASSERT_TRUE(WriteNoiseWav(in / "a.wav", 4800));
  ASSERT_TRUE(WriteNoiseWav(in / "b.src", 4800));
  ASSERT_TRUE(EncodeWith(in / "b.src", in / "b.opus"));
  ASSERT_TRUE(WriteNoiseWav(in / "c.wav", 4800));
  ASSERT_TRUE(test::WriteFileBytes(out / "a.opus", std::vector<unsigned char>(100, 1)));
  ASSERT_TRUE(test::WriteFileBytes(out / "b.wav", std::vector<unsigned char>(200, 2)));
  fs::create_directory(out / "c.opus");
  const auto entries = Entries(out);
  const FileIdentity a = Identify(out / "a.opus");
  const FileIdentity b = Identify(out / "b.wav");
  const FileIdentity c = Identify(out / "c.opus");

  const std::string folder = out.string() + "/";
  auto job = MakeJob({in / "a.wav", in / "b.opus", in / "c.wav"}, &folder);
  ASSERT_EQ(job->items.count, 3u);
  job->encodeOptions.skipExisting = 1;
  job->decodeOptions.skipExisting = 1;

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* name : {"a.opus", "b.wav", "c.opus"}) {
    ASSERT_GE(::inotify_add_watch(watch, (out / name).c_str(), IN_ALL_EVENTS), 0);
  }
  ASSERT_GE(
      ::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
      0);
  const JobOutcome outcome = RunJob(std::move(job));
  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);

  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.results,
            (std::vector<ResultCode>{RESULT_SKIPPED, RESULT_SKIPPED, RESULT_SKIPPED}));
  EXPECT_LT(got, 0) << "the existing outputs or their folder saw " << got << " bytes of events";
  EXPECT_TRUE(Identify(out / "a.opus") == a);
  EXPECT_TRUE(Identify(out / "b.wav") == b);
  EXPECT_TRUE(Identify(out / "c.opus") == c);
  EXPECT_EQ(Entries(out), entries);
}

}  // namespace
}  // namespace tonmerle::fault
