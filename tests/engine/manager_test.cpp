// The conversion manager running real jobs of small files through the real pipelines,
// watched through a display and a taskbar that record every call.
#include "engine/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// How long a test waits for something the manager must do before calling it a hang.
constexpr auto kWatchdog = 60s;

struct Call {
  enum Kind {
    CURRENT_FILE,
    FILE_FRACTION,
    JOB_FRACTION,
    JOB_DONE,
    TASKBAR_STATE,
    TASKBAR_VALUE,
    ITEM_ENDED,  // path: the input; value: the result; completed: the frames converted
  };
  Kind kind;
  std::string path;
  double fraction = 0;
  int32_t value = 0;
  uint64_t completed = 0;
  uint64_t total = 0;
};

class Recorder final : public ProgressDisplay, public TaskbarProgress {
 public:
  // Runs on the dispatcher thread inside ShowCurrentFile, before the item is handed to
  // the worker.
  std::function<void(const fs::path&)> onCurrentFile;

  void ShowCurrentFile(const fs::path& input) override {
    if (onCurrentFile) onCurrentFile(input);
    Add({Call::CURRENT_FILE, input.string()});
  }
  void ShowFileProgress(double fraction) override { Add({Call::FILE_FRACTION, "", fraction}); }
  void ShowJobProgress(double fraction) override { Add({Call::JOB_FRACTION, "", fraction}); }
  void SetProgressState(TaskbarState state) override { Add({Call::TASKBAR_STATE, "", 0, state}); }
  void SetProgressValue(uint64_t completed, uint64_t total) override {
    Add({Call::TASKBAR_VALUE, "", 0, 0, completed, total});
  }
  void ItemEnded(const ConversionItem& item) override {
    Add({Call::ITEM_ENDED, item.inputPath.string(), 0, item.result, item.facts.audioFrames});
  }
  void JobDone(int32_t outcome) { Add({Call::JOB_DONE, "", 0, outcome}); }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // Waits until `ready` holds for the calls so far; false when the watchdog runs out.
  bool WaitUntil(const std::function<bool(const std::vector<Call>&)>& ready) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kWatchdog, [&] { return ready(calls_); });
  }
  bool WaitForJobDone() {
    return WaitUntil(
        [](const std::vector<Call>& calls) { return Count(calls, Call::JOB_DONE) > 0; });
  }
  static size_t Count(const std::vector<Call>& calls, Call::Kind kind) {
    size_t n = 0;
    for (const Call& call : calls) n += call.kind == kind;
    return n;
  }
  static std::vector<Call> Only(const std::vector<Call>& calls, Call::Kind kind) {
    std::vector<Call> some;
    for (const Call& call : calls) {
      if (call.kind == kind) some.push_back(call);
    }
    return some;
  }

 private:
  void Add(Call call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

void MakeWav(const fs::path& path, uint32_t frames) {
  test::WavSpec spec;  // 16-bit stereo 48 kHz: 4 bytes a frame
  ASSERT_TRUE(test::WriteWav(path, spec, frames, test::Sine(440, 48000)));
}

std::unique_ptr<ConversionJob> MakeJob(Recorder& recorder, const std::vector<fs::path>& inputs,
                                       bool skipExisting = false) {
  auto job = std::make_unique<ConversionJob>();
  job->display = &recorder;
  job->postJobDone = [&recorder](int32_t outcome) { recorder.JobDone(outcome); };
  EXPECT_EQ(BuildConversionItems(&job->items, &inputs, nullptr, skipExisting), 1);
  EXPECT_EQ(job->items.count, inputs.size());
  return job;
}

std::vector<ResultCode> Results(const ConversionManager* manager) {
  std::vector<ResultCode> results;
  for (const ConversionItem& item : ConversionManagerJob(manager)->items.items) {
    results.push_back(item.result);
  }
  return results;
}

std::vector<std::string> FolderContents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Pauses the manager from inside the display call that shows `path`: the worker is then
// held at the first progress report of that item. The manager pointer may not be stored
// yet when the first item is shown, hence the wait for it.
void PauseWhenShown(Recorder& recorder, std::atomic<ConversionManager*>& manager,
                    const fs::path& path) {
  recorder.onCurrentFile = [&manager, path](const fs::path& shown) {
    if (shown != path) return;
    while (manager.load() == nullptr) std::this_thread::yield();
    PauseWorkers(manager.load());
  };
}

TEST(ConversionManager, RunsEveryItemInOrderAndAccountsProgress) {
  TempDir dir;
  MakeWav(dir / "a.wav", 14400);
  MakeWav(dir / "b.wav", 4800);
  ASSERT_TRUE(test::MakeOpusFile(dir / "c.opus", 9600));
  MakeWav(dir / "d.wav", 9600);
  const std::vector<fs::path> inputs = {dir / "a.wav", dir / "b.wav", dir / "c.opus",
                                        dir / "d.wav"};
  Recorder recorder;
  auto job = MakeJob(recorder, inputs);
  const uint64_t total = job->items.totalLength;
  EXPECT_EQ(total, (14400 + 4800 + 9600) * 4u + fs::file_size(dir / "c.opus"));

  ConversionManager* manager = CreateConversionManager(job, &recorder);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(job, nullptr);
  ASSERT_TRUE(recorder.WaitForJobDone());
  EXPECT_EQ(StopConversionManager(manager, false), 1);
  EXPECT_EQ(Results(manager), (std::vector<ResultCode>{0, 0, 0, 0}));
  for (const char* output : {"a.opus", "b.opus", "c.wav", "d.opus"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / output)) << output;
  }

  const std::vector<Call> calls = recorder.Calls();
  std::vector<std::string> shown;
  for (const Call& call : Recorder::Only(calls, Call::CURRENT_FILE)) shown.push_back(call.path);
  EXPECT_EQ(shown, (std::vector<std::string>{inputs[0], inputs[1], inputs[2], inputs[3]}));
  EXPECT_EQ(Recorder::Count(calls, Call::JOB_DONE), 1u);
  EXPECT_EQ(Recorder::Only(calls, Call::JOB_DONE)[0].value, JOB_END_FINISHED);
  // Each item is told as it ends, with its result and what its pipeline learnt, before
  // the end of the job.
  const auto ended = Recorder::Only(calls, Call::ITEM_ENDED);
  ASSERT_EQ(ended.size(), inputs.size());
  const uint64_t frames[] = {14400, 4800, 0, 9600};  // the decode's frames include its delay
  for (size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].path, inputs[i].string());
    EXPECT_EQ(ended[i].value, RESULT_CONVERTED);
    if (frames[i] != 0) {
      EXPECT_EQ(ended[i].completed, frames[i]) << i;
    }
  }
  EXPECT_GT(ended[2].completed, 9600u);
  for (size_t i = 0, seen = 0; i < calls.size(); ++i) {
    seen += calls[i].kind == Call::ITEM_ENDED;
    if (calls[i].kind == Call::JOB_DONE) {
      EXPECT_EQ(seen, inputs.size());
    }
  }

  // Fractions are 0..1 or NaN (0 of 0); the job's never goes back; both end at 1.
  const auto files = Recorder::Only(calls, Call::FILE_FRACTION);
  const auto jobs = Recorder::Only(calls, Call::JOB_FRACTION);
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(files.size(), jobs.size());
  double last = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(std::isnan(files[i].fraction) ||
                (files[i].fraction >= 0 && files[i].fraction <= 1));
    ASSERT_FALSE(std::isnan(jobs[i].fraction));
    EXPECT_GE(jobs[i].fraction, last);
    EXPECT_LE(jobs[i].fraction, 1.0);
    last = jobs[i].fraction;
  }
  EXPECT_EQ(files.back().fraction, 1.0);
  EXPECT_EQ(jobs.back().fraction, 1.0);

  // The taskbar: normal from the start, the same sums as the job bar, full at the end.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Call::TASKBAR_STATE);
  EXPECT_EQ(calls.front().value, TASKBAR_NORMAL);
  const auto values = Recorder::Only(calls, Call::TASKBAR_VALUE);
  ASSERT_EQ(values.size(), jobs.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].total, total);
    EXPECT_DOUBLE_EQ(static_cast<double>(values[i].completed) / total, jobs[i].fraction);
  }
  EXPECT_EQ(values.back().completed, total);

  EXPECT_EQ(DestroyConversionManager(manager), 1);
  const std::vector<Call> after = recorder.Calls();
  ASSERT_GE(after.size(), calls.size() + 2);
  EXPECT_EQ(after[after.size() - 2].kind, Call::TASKBAR_STATE);
  EXPECT_EQ(after[after.size() - 2].value, TASKBAR_NOPROGRESS);
  EXPECT_EQ(after.back().kind, Call::TASKBAR_VALUE);
  EXPECT_EQ(after.back().completed, 0u);
  EXPECT_EQ(after.back().total, 0u);
}

// Between items nothing is being converted: 0 of 0 blanks the file bar while the job
// bar shows the finished items. Pausing holds the worker at a progress report while the
// dispatcher goes on refreshing.
TEST(ConversionManager, PauseHoldsTheWorkerWhileTheDispatcherShowsZeroOfZero) {
  TempDir dir;
  MakeWav(dir / "a.wav", 4800);
  MakeWav(dir / "empty.wav", 0);  // reports (0, 0) once set up, then fails with 13
  MakeWav(dir / "c.wav", 2400);
  Recorder recorder;
  std::atomic<ConversionManager*> current{nullptr};
  PauseWhenShown(recorder, current, dir / "empty.wav");
  auto job = MakeJob(recorder, {dir / "a.wav", dir / "empty.wav", dir / "c.wav"});
  const double expected = 4800.0 * 4 / (4800.0 * 4 + 2400.0 * 4);

  ConversionManager* manager = CreateConversionManager(job, &recorder);
  ASSERT_NE(manager, nullptr);
  current = manager;
  // The worker is held at the empty item's only report; the counters it left behind
  // are 0 of 0 with the first item finished, and the dispatcher shows them.
  ASSERT_TRUE(recorder.WaitUntil([&](const std::vector<Call>& calls) {
    for (size_t i = 1; i < calls.size(); ++i) {
      if (calls[i - 1].kind == Call::FILE_FRACTION && std::isnan(calls[i - 1].fraction) &&
          calls[i].kind == Call::JOB_FRACTION && calls[i].fraction == expected) {
        return true;
      }
    }
    return false;
  }));
  std::this_thread::sleep_for(300ms);  // room for a worker that was not held to go on
  std::vector<Call> calls = recorder.Calls();
  EXPECT_EQ(Recorder::Count(calls, Call::CURRENT_FILE), 2u);
  EXPECT_EQ(Recorder::Count(calls, Call::JOB_DONE), 0u);

  EXPECT_EQ(ResumeWorkers(manager), 1);
  ASSERT_TRUE(recorder.WaitForJobDone());
  EXPECT_EQ(StopConversionManager(manager, false), 1);
  EXPECT_EQ(Results(manager), (std::vector<ResultCode>{0, RESULT_CONVERT, 0}));
  calls = recorder.Calls();
  EXPECT_EQ(Recorder::Count(calls, Call::CURRENT_FILE), 3u);
  EXPECT_EQ(Recorder::Only(calls, Call::JOB_DONE)[0].value, JOB_END_FINISHED);
  EXPECT_EQ(DestroyConversionManager(manager), 1);
}

// Jobs that convert nothing still end normally at 100%; a job whose total length is 0
// keeps its bar blank until then.
TEST(ConversionManager, JobsOfOnlySkippedOrFailedItemsEndAtFullProgress) {
  struct Case {
    const char* name;
    bool skip;
    uint32_t frames;
    ResultCode result;
  };
  for (const Case& c : {Case{"skipped", true, 2400, RESULT_SKIPPED},
                        Case{"failed, total 0", false, 0, RESULT_CONVERT}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeWav(dir / "a.wav", c.frames);
    MakeWav(dir / "b.wav", c.frames);
    const std::vector<unsigned char> existing = {'k', 'e', 'e', 'p'};
    if (c.skip) {
      ASSERT_TRUE(test::WriteFileBytes(dir / "a.opus", existing));
      ASSERT_TRUE(test::WriteFileBytes(dir / "b.opus", existing));
    }
    Recorder recorder;
    auto job = MakeJob(recorder, {dir / "a.wav", dir / "b.wav"}, c.skip);
    job->encodeOptions.skipExisting = c.skip ? 1 : 0;
    const uint64_t total = job->items.totalLength;
    ConversionManager* manager = CreateConversionManager(job, &recorder);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(recorder.WaitForJobDone());
    EXPECT_EQ(StopConversionManager(manager, false), 1);
    EXPECT_EQ(Results(manager), (std::vector<ResultCode>{c.result, c.result}));
    const std::vector<Call> calls = recorder.Calls();
    EXPECT_EQ(Recorder::Only(calls, Call::JOB_DONE)[0].value, JOB_END_FINISHED);
    const auto jobs = Recorder::Only(calls, Call::JOB_FRACTION);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().fraction, 1.0);
    if (total == 0) {
      for (size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_TRUE(std::isnan(jobs[i].fraction));
    }
    const auto values = Recorder::Only(calls, Call::TASKBAR_VALUE);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back().completed, total);
    EXPECT_EQ(values.back().total, total);
    if (c.skip) {
      EXPECT_EQ(test::ReadFileBytes(dir / "a.opus"), existing);
    } else {
      EXPECT_FALSE(fs::exists(dir / "a.opus"));
    }
    EXPECT_EQ(DestroyConversionManager(manager), 1);
  }
}

// A stop ends the current item with 2 at its next report (its output is removed), starts
// no other, and posts only the notice it was asked for: never the completion, even
// during the last item.
TEST(ConversionManager, StopDuringAnItemLeavesNoOutputAndStartsNoOther) {
  struct Case {
    int items;
    bool notice;
  };
  for (const Case& c : {Case{3, true}, Case{3, false}, Case{1, true}, Case{1, false}}) {
    SCOPED_TRACE(std::to_string(c.items) + (c.notice ? " items, notice" : " items, quiet"));
    TempDir dir;
    std::vector<fs::path> inputs;
    for (int i = 0; i < c.items; ++i) {
      inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
      MakeWav(inputs.back(), 9600);
    }
    const std::vector<std::string> before = FolderContents(dir.path());
    Recorder recorder;
    std::atomic<ConversionManager*> current{nullptr};
    PauseWhenShown(recorder, current, inputs[0]);
    auto job = MakeJob(recorder, inputs);
    ConversionManager* manager = CreateConversionManager(job, &recorder);
    ASSERT_NE(manager, nullptr);
    current = manager;
    // Held at the first report: its total has been booked, so a refresh shows 0 %.
    ASSERT_TRUE(recorder.WaitUntil([](const std::vector<Call>& calls) {
      for (const Call& call : calls) {
        if (call.kind == Call::FILE_FRACTION && call.fraction == 0.0) return true;
      }
      return false;
    }));

    EXPECT_EQ(StopConversionManager(manager, c.notice), 1);
    std::vector<ResultCode> expected(c.items, RESULT_UNFINISHED);
    expected[0] = RESULT_STOPPED;
    EXPECT_EQ(Results(manager), expected);
    EXPECT_EQ(FolderContents(dir.path()), before);  // no output, no temporary file
    // Only the item that was taken up is told as ended; the others never began.
    const auto ended = Recorder::Only(recorder.Calls(), Call::ITEM_ENDED);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].path, inputs[0].string());
    EXPECT_EQ(ended[0].value, RESULT_STOPPED);
    const auto done = Recorder::Only(recorder.Calls(), Call::JOB_DONE);
    if (c.notice) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].value, JOB_END_EXIT);
    } else {
      EXPECT_TRUE(done.empty());
    }
    // A second stop finds nothing left to stop.
    EXPECT_EQ(StopConversionManager(manager, false), 1);
    EXPECT_EQ(Recorder::Count(recorder.Calls(), Call::JOB_DONE), done.size());
    EXPECT_EQ(DestroyConversionManager(manager), 1);
  }
}

// The front ends hold the manager through its owner: letting the owner go mid-item stops
// the job as a quiet stop does (no output, no temporary file, no end notice) and releases
// it; an owner that could not start leaves the job with the caller.
TEST(ConversionManager, LettingTheOwnerGoStopsAndReleasesTheJob) {
  TempDir dir;
  const std::vector<fs::path> inputs = {dir / "in0.wav", dir / "in1.wav"};
  for (const fs::path& input : inputs) MakeWav(input, 9600);
  const std::vector<std::string> before = FolderContents(dir.path());
  Recorder recorder;
  std::atomic<ConversionManager*> current{nullptr};
  PauseWhenShown(recorder, current, inputs[0]);
  auto job = MakeJob(recorder, inputs);
  ManagerPtr owner = StartConversionManager(job, &recorder);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(job, nullptr);
  current = owner.get();
  ASSERT_TRUE(recorder.WaitUntil([](const std::vector<Call>& calls) {
    return !Recorder::Only(calls, Call::FILE_FRACTION).empty();
  }));
  owner.reset();
  EXPECT_EQ(FolderContents(dir.path()), before);
  EXPECT_EQ(Recorder::Count(recorder.Calls(), Call::JOB_DONE), 0u);

  std::unique_ptr<ConversionJob> none;
  EXPECT_EQ(StartConversionManager(none), nullptr);
}

// Items that each end sooner than the refresh interval must not put the refresh off for
// good: a job that runs for a while shows progress before its end, however short its
// items are.
TEST(ConversionManager, RunsOfShortItemsStillRefreshTheDisplay) {
  TempDir dir;
  std::vector<fs::path> inputs;
  for (int i = 0; i < 60; ++i) {
    inputs.push_back(dir / ("short" + std::to_string(i) + ".wav"));
    MakeWav(inputs.back(), 24000);
  }
  Recorder recorder;
  auto job = MakeJob(recorder, inputs);
  job->encodeOptions.complexity = 1;
  const auto start = std::chrono::steady_clock::now();
  ConversionManager* manager = CreateConversionManager(job, &recorder);
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(recorder.WaitForJobDone());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(DestroyConversionManager(manager), 1);
  const auto jobs = Recorder::Only(recorder.Calls(), Call::JOB_FRACTION);
  ASSERT_FALSE(jobs.empty());
  // Only a job that lasted several intervals must have been shown before its end.
  if (took > 400ms) {
    EXPECT_GE(jobs.size(), 2u) << "no refresh in " << std::chrono::duration<double>(took).count()
                               << " s";
  }
}

TEST(ConversionManager, AbsentManagerOrJob) {
  std::unique_ptr<ConversionJob> none;
  EXPECT_EQ(CreateConversionManager(none), nullptr);
  EXPECT_EQ(StopConversionManager(nullptr, true), 0);
  EXPECT_EQ(DestroyConversionManager(nullptr), 0);
  EXPECT_EQ(PauseWorkers(nullptr), 0);
  EXPECT_EQ(ResumeWorkers(nullptr), 0);
  EXPECT_EQ(ConversionManagerJob(nullptr), nullptr);

  // An empty job ends at once; without a display or a taskbar nothing is shown.
  auto job = std::make_unique<ConversionJob>();
  std::mutex lock;
  std::condition_variable ended;
  int outcome = 99;
  job->postJobDone = [&](int32_t value) {
    std::lock_guard<std::mutex> hold(lock);
    outcome = value;
    ended.notify_all();
  };
  ConversionManager* manager = CreateConversionManager(job);
  ASSERT_NE(manager, nullptr);
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(ended.wait_for(hold, kWatchdog, [&] { return outcome != 99; }));
    EXPECT_EQ(outcome, JOB_END_FINISHED);
  }
  EXPECT_EQ(DestroyConversionManager(manager), 1);
}

// The same rules with several workers: items go out in list order to whichever worker is
// free, every item is converted once, the counters sum the items in flight, and pause,
// stop and the end of the job behave as with one worker. 1 is in the table so that the
// table's cases also hold for the one-after-another manager.
class ManagerWithWorkers : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, ManagerWithWorkers, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return std::to_string(param.param);
                         });

// Temporary outputs (".name...") in `folder`.
size_t TemporaryFiles(const fs::path& folder) {
  size_t n = 0;
  for (const std::string& name : FolderContents(folder)) n += name.front() == '.';
  return n;
}

// Outputs this process is writing in `folder`: a pipeline opens one once it is past its
// start, before its first progress report. They are found among the open descriptors, as
// an output being written has no name in the folder where the file system takes unnamed
// files (the link then reads "folder/#inode (deleted)"), else a hidden one.
size_t OutputsBeingWritten(const fs::path& folder) {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.parent_path() != folder) continue;
    const std::string name = target.filename().string();
    n += !name.empty() && (name.front() == '.' || name.front() == '#');
  }
  return n;
}

// Every output decoded by opusdec (encodes) or read back (decodes) has its own input's
// length: an item converted twice, or two workers writing into each other's files,
// would not.
TEST_P(ManagerWithWorkers, ConvertsEveryItemOnceInListOrder) {
  TempDir dir;
  std::vector<fs::path> inputs;
  std::vector<uint32_t> frames;
  for (int i = 0; i < 7; ++i) {
    frames.push_back(4800 + 960 * static_cast<uint32_t>(i));
    if (i == 2 || i == 5) {
      inputs.push_back(dir / ("in" + std::to_string(i) + ".opus"));
      ASSERT_TRUE(test::MakeOpusFile(inputs.back(), frames.back()));
    } else {
      inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
      MakeWav(inputs.back(), frames.back());
    }
  }
  Recorder recorder;
  auto job = MakeJob(recorder, inputs);
  job->decodeOptions.trim = 1;  // decodes then give their source's exact length
  const uint64_t total = job->items.totalLength;
  ConversionManager* manager = CreateConversionManager(job, &recorder, GetParam());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ConversionManagerWorkers(manager), GetParam());
  ASSERT_TRUE(recorder.WaitForJobDone());
  EXPECT_EQ(StopConversionManager(manager, false), 1);
  EXPECT_EQ(ConversionManagerWorkers(manager), 0u);
  EXPECT_EQ(Results(manager), std::vector<ResultCode>(inputs.size(), RESULT_CONVERTED));

  const std::vector<Call> calls = recorder.Calls();
  std::vector<std::string> shown;
  for (const Call& call : Recorder::Only(calls, Call::CURRENT_FILE)) shown.push_back(call.path);
  std::vector<std::string> expectedShown;
  for (const fs::path& input : inputs) expectedShown.push_back(input.string());
  EXPECT_EQ(shown, expectedShown);
  const auto done = Recorder::Only(calls, Call::JOB_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value, JOB_END_FINISHED);

  // The job's share never goes back, also while items end out of order; the file bar is
  // a share of the items in flight or blank; the taskbar carries the job's sums.
  const auto files = Recorder::Only(calls, Call::FILE_FRACTION);
  const auto jobs = Recorder::Only(calls, Call::JOB_FRACTION);
  const auto values = Recorder::Only(calls, Call::TASKBAR_VALUE);
  ASSERT_FALSE(jobs.empty());
  ASSERT_EQ(files.size(), jobs.size());
  ASSERT_EQ(values.size(), jobs.size());
  double last = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_TRUE(std::isnan(files[i].fraction) ||
                (files[i].fraction >= 0 && files[i].fraction <= 1));
    EXPECT_GE(jobs[i].fraction, last);
    last = jobs[i].fraction;
    EXPECT_EQ(values[i].total, total);
    EXPECT_DOUBLE_EQ(static_cast<double>(values[i].completed) / total, jobs[i].fraction);
  }
  EXPECT_EQ(files.back().fraction, 1.0);
  EXPECT_EQ(jobs.back().fraction, 1.0);
  EXPECT_EQ(values.back().completed, total);
  EXPECT_EQ(DestroyConversionManager(manager), 1);

  EXPECT_EQ(TemporaryFiles(dir.path()), 0u);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].string());
    test::DecodedWav decoded;
    if (inputs[i].extension() == ".wav") {
      const auto run = test::RunCommand({OPUSDEC_PATH, "--quiet", "--rate", "48000",
                                         fs::path(inputs[i]).replace_extension(".opus").string(),
                                         (dir / "check.wav").string()});
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      decoded = test::ReadWav(dir / "check.wav");
    } else {
      decoded = test::ReadWav(fs::path(inputs[i]).replace_extension(".wav"));
    }
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.frames, frames[i]);
  }
}

// Outputs are committed (flushed and named) off the workers, in groups: an item ends only
// once its output stands whole under its name, the items are told in the order of their
// commits, and a stop at any moment leaves each output whole or absent, with no
// temporary file and no file still open.
TEST_P(ManagerWithWorkers, EveryOutputIsCommittedBeforeItsItemEndsAndAStopLeavesNoneHalfWritten) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped after five items" : "run to its end");
    TempDir dir;
    std::vector<fs::path> inputs;
    for (int i = 0; i < 30; ++i) {
      inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
      MakeWav(inputs.back(), 4800);
    }
    Recorder recorder;
    auto job = MakeJob(recorder, inputs);
    ConversionManager* manager = CreateConversionManager(job, &recorder, GetParam());
    ASSERT_NE(manager, nullptr);
    if (stop) {
      ASSERT_TRUE(recorder.WaitUntil([](const std::vector<Call>& calls) {
        return Recorder::Count(calls, Call::ITEM_ENDED) >= 5;
      }));
    } else {
      ASSERT_TRUE(recorder.WaitForJobDone());
    }
    EXPECT_EQ(StopConversionManager(manager, false), 1);

    const std::vector<ConversionItem>& items = ConversionManagerJob(manager)->items.items;
    std::map<std::string, const ConversionItem*> byInput;
    size_t converted = 0;
    for (const ConversionItem& item : items) {
      SCOPED_TRACE(item.inputPath.string());
      byInput[item.inputPath.string()] = &item;
      if (!stop) {
        EXPECT_EQ(item.result, RESULT_CONVERTED);
      }
      if (item.result == RESULT_CONVERTED) {
        ++converted;
        EXPECT_GT(item.facts.committedAt, 0);
        const auto run = test::RunCommand({OPUSDEC_PATH, "--quiet", "--rate", "48000",
                                           item.outputPath.string(), (dir / "check.wav").string()});
        ASSERT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_EQ(test::ReadWav(dir / "check.wav").frames, 4800u);
      } else {
        EXPECT_TRUE(item.result == RESULT_STOPPED || item.result == RESULT_UNFINISHED)
            << item.result;
        EXPECT_EQ(item.facts.committedAt, 0);
        EXPECT_FALSE(fs::exists(item.outputPath));
      }
    }
    if (stop) {
      EXPECT_GE(converted, 5u);
    }
    EXPECT_EQ(TemporaryFiles(dir.path()), 0u);
    EXPECT_EQ(OutputsBeingWritten(dir.path()), 0u);
    // Told in the order of the commits: a report lists the items as they came to stand.
    int64_t last = 0;
    size_t told = 0;
    for (const Call& call : Recorder::Only(recorder.Calls(), Call::ITEM_ENDED)) {
      const ConversionItem& item = *byInput.at(call.path);
      EXPECT_EQ(call.value, item.result);
      ++told;
      if (item.result != RESULT_CONVERTED) continue;
      EXPECT_GE(item.facts.committedAt, last) << call.path;
      last = item.facts.committedAt;
    }
    EXPECT_EQ(told, static_cast<size_t>(std::count_if(items.begin(), items.end(), [](auto& item) {
                return item.result != RESULT_UNFINISHED;
              })));
    EXPECT_EQ(DestroyConversionManager(manager), 1);
  }
}

// Paused as the first item goes out, every worker is held at the first report of its
// item and no further item is handed out; the stop then ends each of those items with 2,
// leaves nothing on disk and starts nothing more.
TEST_P(ManagerWithWorkers, PauseHoldsEveryWorkerAndStopEndsEachBusyItem) {
  const uint32_t workers = GetParam();
  TempDir dir;
  std::vector<fs::path> inputs;
  for (uint32_t i = 0; i < workers + 2; ++i) {
    inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
    MakeWav(inputs.back(), 48000);
  }
  const std::vector<std::string> before = FolderContents(dir.path());
  Recorder recorder;
  std::atomic<ConversionManager*> current{nullptr};
  PauseWhenShown(recorder, current, inputs[0]);
  auto job = MakeJob(recorder, inputs);
  ConversionManager* manager = CreateConversionManager(job, &recorder, workers);
  ASSERT_NE(manager, nullptr);
  current = manager;

  // Every busy worker is past the start of its item once its output is open.
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (OutputsBeingWritten(dir.path()) < workers) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers never started";
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);  // room for a worker that was not held to go on
  EXPECT_EQ(Recorder::Count(recorder.Calls(), Call::CURRENT_FILE), workers);
  EXPECT_EQ(OutputsBeingWritten(dir.path()), workers);

  EXPECT_EQ(StopConversionManager(manager, true), 1);
  std::vector<ResultCode> expected(inputs.size(), RESULT_UNFINISHED);
  std::fill_n(expected.begin(), workers, RESULT_STOPPED);
  EXPECT_EQ(Results(manager), expected);
  EXPECT_EQ(FolderContents(dir.path()), before);
  const std::vector<Call> calls = recorder.Calls();
  EXPECT_EQ(Recorder::Count(calls, Call::CURRENT_FILE), workers);
  const auto done = Recorder::Only(calls, Call::JOB_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value, JOB_END_EXIT);
  EXPECT_EQ(DestroyConversionManager(manager), 1);
}

TEST_P(ManagerWithWorkers, JobsOfOnlySkippedOrFailedItemsEndAtFullProgress) {
  struct Case {
    const char* name;
    bool skip;
    uint32_t frames;
    ResultCode result;
  };
  for (const Case& c : {Case{"skipped", true, 2400, RESULT_SKIPPED},
                        Case{"failed, total 0", false, 0, RESULT_CONVERT}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<fs::path> inputs;
    const std::vector<unsigned char> existing = {'k', 'e', 'e', 'p'};
    for (int i = 0; i < 6; ++i) {
      inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
      MakeWav(inputs.back(), c.frames);
      if (c.skip) {
        ASSERT_TRUE(
            test::WriteFileBytes(fs::path(inputs.back()).replace_extension(".opus"), existing));
      }
    }
    const std::vector<std::string> before = FolderContents(dir.path());
    Recorder recorder;
    auto job = MakeJob(recorder, inputs, c.skip);
    job->encodeOptions.skipExisting = c.skip ? 1 : 0;
    const uint64_t total = job->items.totalLength;
    ConversionManager* manager = CreateConversionManager(job, &recorder, GetParam());
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(recorder.WaitForJobDone());
    EXPECT_EQ(StopConversionManager(manager, false), 1);
    EXPECT_EQ(Results(manager), std::vector<ResultCode>(inputs.size(), c.result));
    const std::vector<Call> calls = recorder.Calls();
    const auto done = Recorder::Only(calls, Call::JOB_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value, JOB_END_FINISHED);
    EXPECT_EQ(Recorder::Count(calls, Call::CURRENT_FILE), inputs.size());
    const auto jobs = Recorder::Only(calls, Call::JOB_FRACTION);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().fraction, 1.0);
    if (total == 0) {
      for (size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_TRUE(std::isnan(jobs[i].fraction));
    }
    const auto values = Recorder::Only(calls, Call::TASKBAR_VALUE);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back().completed, total);
    EXPECT_EQ(values.back().total, total);
    // Skipped outputs are left as they were; failed items leave nothing.
    EXPECT_EQ(FolderContents(dir.path()), before);
    if (c.skip) {
      EXPECT_EQ(test::ReadFileBytes(dir / "in0.opus"), existing);
    }
    EXPECT_EQ(DestroyConversionManager(manager), 1);
  }
}

// What a report sees of each item's end: its facts as they stand when it is told.
class EndRecorder final : public ProgressDisplay {
 public:
  struct End {
    fs::path input;
    ResultCode result;
    std::vector<Note> notes;
  };
  std::function<void(const fs::path&)> onCurrentFile;
  void ShowCurrentFile(const fs::path& input) override {
    if (onCurrentFile) onCurrentFile(input);
  }
  void ShowFileProgress(double) override {}
  void ShowJobProgress(double) override {}
  void ItemEnded(const ConversionItem& item) override {
    std::lock_guard<std::mutex> hold(lock_);
    ends_.push_back({item.inputPath, item.result, item.facts.notes});
  }
  std::vector<End> Ends() {
    std::lock_guard<std::mutex> hold(lock_);
    return ends_;
  }

 private:
  std::mutex lock_;
  std::vector<End> ends_;
};

// An album's converted items are told once the album has ended, each with the notes the
// album gain left it (here, that four items too short to measure give no album gain); an
// album a stop keeps from ending has its converted items told at the stop.
TEST_P(ManagerWithWorkers, AnAlbumsItemsAreToldWithTheAlbumsNotes) {
  TempDir dir;
  std::vector<fs::path> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir / "album" / ("t" + std::to_string(i) + ".wav"));
    fs::create_directories(inputs.back().parent_path());
    MakeWav(inputs.back(), 4800);
  }
  {
    EndRecorder display;
    Recorder recorder;
    auto job = MakeJob(recorder, inputs);
    job->display = &display;
    job->encodeOptions.loudness = LOUDNESS_ALBUM;
    ConversionManager* manager = CreateConversionManager(job, nullptr, GetParam());
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(recorder.WaitForJobDone());
    EXPECT_EQ(DestroyConversionManager(manager), 1);
    const std::vector<EndRecorder::End> ends = display.Ends();
    ASSERT_EQ(ends.size(), inputs.size());
    std::vector<fs::path> told;
    for (const EndRecorder::End& end : ends) {
      told.push_back(end.input);
      EXPECT_EQ(end.result, RESULT_CONVERTED);
      const Note unmeasurable{.kind = NOTE_ALBUM_NOT_MEASURABLE,
                              .subject = {.about = ABOUT_ALBUM_GAIN}};
      EXPECT_NE(std::find(end.notes.begin(), end.notes.end(), unmeasurable), end.notes.end())
          << end.input;
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, inputs);
  }
  if (GetParam() != 1) return;
  for (const fs::path& input : inputs) fs::remove(fs::path(input).replace_extension(".opus"));
  // One worker, stopped while it holds the third item: the fourth never starts.
  EndRecorder display;
  Recorder recorder;
  std::atomic<ConversionManager*> current{nullptr};
  PauseWhenShown(recorder, current, inputs[2]);
  display.onCurrentFile = recorder.onCurrentFile;
  auto job = MakeJob(recorder, inputs);
  job->display = &display;
  job->encodeOptions.loudness = LOUDNESS_ALBUM;
  ConversionManager* manager = CreateConversionManager(job, nullptr, 1);
  ASSERT_NE(manager, nullptr);
  current = manager;
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  const auto held = [&] {
    return fs::exists(fs::path(inputs[0]).replace_extension(".opus")) &&
           fs::exists(fs::path(inputs[1]).replace_extension(".opus")) &&
           OutputsBeingWritten(dir / "album") == 1;
  };
  while (!held()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the third item never started";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(StopConversionManager(manager, false), 1);
  std::vector<std::pair<fs::path, ResultCode>> told;
  for (const EndRecorder::End& end : display.Ends()) told.emplace_back(end.input, end.result);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::pair<fs::path, ResultCode>>{{inputs[0], RESULT_CONVERTED},
                                                                {inputs[1], RESULT_CONVERTED},
                                                                {inputs[2], RESULT_STOPPED}}));
  EXPECT_EQ(DestroyConversionManager(manager), 1);
  EXPECT_EQ(display.Ends().size(), 3u);  // told once, not again by the release
}

// An item that fails because the process has no file handle left says so.
TEST(ConversionManager, AnItemThatFindsNoFileHandleLeftSaysSo) {
  TempDir dir;
  ASSERT_TRUE(test::MakeOpusFile(dir / "a.opus", 4800));
  ASSERT_TRUE(test::MakeOpusFile(dir / "warm/b.opus", 4800));
  // A run with handles to spare first: the sanitizers' checks of the calls on the way,
  // which need a handle of their own the first time, are then made.
  {
    Recorder recorder;
    auto job = MakeJob(recorder, {dir / "warm/b.opus"});
    ManagerPtr manager = StartConversionManager(job);
    ASSERT_TRUE(manager != nullptr && recorder.WaitForJobDone());
  }
  Recorder recorder;
  auto job = MakeJob(recorder, {dir / "a.opus"});
  std::vector<int> taken;  // every descriptor the process may still open
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ConversionManager* manager = CreateConversionManager(job);
  const bool done = manager != nullptr && recorder.WaitForJobDone();
  for (const int fd : taken) ::close(fd);
  ASSERT_TRUE(done);
  const ConversionItem& item = ConversionManagerJob(manager)->items.items[0];
  EXPECT_EQ(item.result, RESULT_INPUT_OPEN);
  EXPECT_EQ(item.detail, EMFILE);
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
  EXPECT_EQ(DestroyConversionManager(manager), 1);
}

// Automatic: one worker per hardware thread, never more than the job has items; an asked
// count is cut down to the items too, and an empty job still gets its one worker.
TEST(ConversionManager, WorkerCountFollowsTheHardwareAndTheItems) {
  TempDir dir;
  std::vector<fs::path> inputs;
  for (int i = 0; i < 8; ++i) {
    inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
    MakeWav(inputs.back(), 480);
  }
  const uint32_t hardware = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    uint32_t asked;
    size_t items;
    uint32_t expected;
  };
  for (const Case& c :
       {Case{WORKERS_AUTOMATIC, 8, std::min(hardware, 8u)}, Case{WORKERS_AUTOMATIC, 1, 1},
        Case{WORKERS_AUTOMATIC, 0, 1}, Case{4, 2, 2}, Case{3, 8, 3}, Case{100000, 8, 8}}) {
    SCOPED_TRACE(std::to_string(c.asked) + " asked, " + std::to_string(c.items) + " items");
    // Without the last case's outputs, which would pair with their sources.
    for (const fs::path& input : inputs) fs::remove(fs::path(input).replace_extension(".opus"));
    Recorder recorder;
    auto job = MakeJob(recorder, std::vector<fs::path>(inputs.begin(), inputs.begin() + c.items));
    ConversionManager* manager = CreateConversionManager(job, nullptr, c.asked);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(ConversionManagerWorkers(manager), c.expected);
    ASSERT_TRUE(recorder.WaitForJobDone());
    EXPECT_EQ(DestroyConversionManager(manager), 1);
  }
}

}  // namespace
}  // namespace tonmerle
