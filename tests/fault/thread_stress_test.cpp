// 1000 jobs on real managers, each stopped at a random moment: before its first item,
// in the middle of an item, as the next item is handed out, while paused, or after it
// ended. The display answers slowly, as a busy window would. A watchdog ends the process
// if a stop or a job never returns; ThreadSanitizer (the "threads" label) reports races;
// descriptors and threads are counted before and after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/output_committer.h"
#include "tests/fault/fault_support.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

using namespace std::chrono_literals;

int CountThreads() { return static_cast<int>(Entries("/proc/self/task").size()); }

// Takes its time over every call; tells the test when an item is handed out.
class SlowDisplay : public ProgressDisplay {
 public:
  explicit SlowDisplay(std::chrono::microseconds delay) : delay_(delay) {}

  void ShowCurrentFile(const std::filesystem::path&) override {
    std::this_thread::sleep_for(delay_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++filesShown_;
    }
    changed_.notify_all();
  }
  void ShowFileProgress(double) override { std::this_thread::sleep_for(delay_); }
  void ShowJobProgress(double) override { std::this_thread::sleep_for(delay_); }

  // Waits until the `n`th item has been handed out; false after the bound.
  bool WaitForFile(int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return filesShown_ >= n; });
  }

 private:
  std::chrono::microseconds delay_;
  std::mutex lock_;
  std::condition_variable changed_;
  int filesShown_ = 0;
};

// Notices posted to the "window".
struct Notices {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> outcomes;

  bool WaitForAny(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, bound, [&] { return !outcomes.empty(); });
  }
};

// Ends the process when the test stops moving: a deadlock must fail the run, not hang it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock<std::mutex> hold(lock_);
          int seen = -1;
          while (!done_) {
            if (seen == beats_) {
              std::fprintf(stderr, "watchdog: no job ended for %lld s (job %d, stage %s)\n",
                           static_cast<long long>(bound.count()), beats_, stage_);
              std::abort();
            }
            seen = beats_;
            wake_.wait_for(hold, bound, [&] { return done_; });
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Beat(const char* stage, bool jobEnded) {
    std::lock_guard<std::mutex> hold(lock_);
    stage_ = stage;
    if (jobEnded) ++beats_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  int beats_ = 0;
  const char* stage_ = "start";
  bool done_ = false;
  std::thread thread_;
};

enum Moment { BEFORE_FIRST, MID_ITEM, NEXT_ITEM, DURING_PAUSE, PAUSE_RESUME, AFTER_END, MOMENTS };
const char* const kMomentNames[] = {"before the first item",   "mid-item",
                                    "as the next item starts", "during a pause",
                                    "after pause and resume",  "after the end"};

// With one worker and with several: then stops and pauses meet several busy items.
class ThreadStressTest : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, ThreadStressTest, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return std::to_string(param.param);
                         });

TEST_P(ThreadStressTest, ThousandJobsStoppedAtRandomMoments) {
  const uint32_t workers = GetParam();
  test::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // Tiny inputs: a tenth of a second each, coded at 8 kHz.
  EncodeOptions tiny;
  tiny.codingSampleRate = 8000;
  tiny.frameSize = 480;
  ASSERT_TRUE(WriteNoiseWav(dir / "a.wav", 800, 1, 8000));
  ASSERT_TRUE(WriteNoiseWav(dir / "c.wav", 1600, 2, 8000));
  ASSERT_TRUE(EncodeWith(dir / "a.wav", dir / "b.opus", tiny));
  ASSERT_TRUE(EncodeWith(dir / "c.wav", dir / "d.opus", tiny));
  const std::string folder = out.string() + "/";
  const std::unique_ptr<ConversionJob> model =
      MakeJob({dir / "a.wav", dir / "b.opus", dir / "c.wav", dir / "d.opus"}, &folder);
  ASSERT_EQ(model->items.count, 4u);

  // A first thread makes a sanitizer runtime start its own helper thread, which must not
  // count as leaked.
  std::thread([] {}).join();
  const int fdsBefore = test::CountOpenDescriptors();
  const int threadsBefore = CountThreads();
  std::mt19937 random(20261215);
  int ended[MOMENTS] = {};
  int stopped[MOMENTS] = {};
  int destroyed[MOMENTS] = {};
  {
    Watchdog watchdog(30s);
    for (int n = 0; n < 1000; ++n) {
      SCOPED_TRACE("job " + std::to_string(n));
      const Moment moment = static_cast<Moment>(random() % MOMENTS);
      const auto delay = std::chrono::microseconds(random() % 3000);
      const bool exitNotice = random() % 2 == 0;
      SlowDisplay display(std::chrono::microseconds(100 + random() % 900));
      auto notices = std::make_shared<Notices>();

      auto job = std::make_unique<ConversionJob>(*model);
      job->display = &display;
      job->encodeOptions = tiny;
      job->encodeOptions.skipExisting = static_cast<int32_t>(random() % 4 == 0);
      job->decodeOptions.outputFormat = 1 + static_cast<int32_t>(random() % 6);
      job->postJobDone = [notices](int32_t outcome) {
        {
          std::lock_guard<std::mutex> hold(notices->lock);
          notices->outcomes.push_back(outcome);
        }
        notices->changed.notify_all();
      };

      watchdog.Beat("create", false);
      ConversionManager* manager = CreateConversionManager(job, nullptr, workers);
      ASSERT_NE(manager, nullptr);
      switch (moment) {
        case BEFORE_FIRST:
          break;
        case MID_ITEM:
          display.WaitForFile(1 + static_cast<int>(random() % 4), 5s);
          std::this_thread::sleep_for(delay);
          break;
        case NEXT_ITEM:
          display.WaitForFile(2 + static_cast<int>(random() % 3), 5s);
          break;
        case DURING_PAUSE:
        case PAUSE_RESUME:
          std::this_thread::sleep_for(delay);
          watchdog.Beat("pause", false);
          EXPECT_EQ(PauseWorkers(manager), 1);
          std::this_thread::sleep_for(delay);
          if (moment == PAUSE_RESUME) {
            EXPECT_EQ(ResumeWorkers(manager), 1);
          }
          break;
        case AFTER_END:
          EXPECT_TRUE(notices->WaitForAny(10s));
          break;
        default:
          break;
      }
      watchdog.Beat(kMomentNames[moment], false);
      if (random() % 4 == 0) {
        // Destroyed while running (or paused), as a window that closes at once would do.
        EXPECT_EQ(DestroyConversionManager(manager), 1);
        watchdog.Beat("destroyed", true);
        std::lock_guard<std::mutex> hold(notices->lock);
        EXPECT_TRUE(notices->outcomes.empty() ||
                    notices->outcomes == std::vector<int32_t>{JOB_END_FINISHED});
        destroyed[moment]++;
        for (const std::string& name : Entries(out)) {
          ASSERT_NE(name.front(), '.') << "a destroyed job left " << name;
        }
        continue;
      }
      EXPECT_EQ(StopConversionManager(manager, exitNotice), 1);
      EXPECT_EQ(StopConversionManager(manager, false), 1) << "a second stop";
      EXPECT_EQ(ResumeWorkers(manager), 1) << "a resume after the stop";

      // The threads are joined: the results can be read without the manager's lock.
      const auto& items = ConversionManagerJob(manager)->items.items;
      // Items go out in list order, so an item without a result before one with a result
      // was handed out but not yet begun when the stop came. Such items and the stopped
      // ones were all in flight at the stop: no more than one per worker, and none after;
      // besides, the stop removes the finished outputs still waiting for their commit (a
      // group being committed and the next), whose items are stopped too.
      uint32_t unfinished = 0;
      uint32_t holes = 0;
      uint32_t stoppedItems = 0;
      for (const ConversionItem& item : items) {
        const ResultCode r = item.result;
        EXPECT_TRUE(r == RESULT_UNFINISHED || r == RESULT_CONVERTED || r == RESULT_SKIPPED ||
                    r == RESULT_STOPPED)
            << "result " << r;
        if (r == RESULT_UNFINISHED) {
          ++unfinished;
        } else {
          holes = unfinished;
        }
        stoppedItems += r == RESULT_STOPPED;
      }
      EXPECT_LT(holes, workers) << "items ran out of order";
      EXPECT_LE(holes + stoppedItems, workers + 2 * OutputCommitter::kMostWaiting)
          << "an item started after the stop";
      const bool finished = unfinished == 0 && stoppedItems == 0;
      watchdog.Beat("destroy", false);
      EXPECT_EQ(DestroyConversionManager(manager), 1);
      watchdog.Beat("checks", true);

      std::lock_guard<std::mutex> hold(notices->lock);
      std::vector<int32_t> expected;
      if (finished && !notices->outcomes.empty() && notices->outcomes[0] == JOB_END_FINISHED) {
        expected.push_back(JOB_END_FINISHED);
      }
      if (exitNotice) expected.push_back(JOB_END_EXIT);
      EXPECT_EQ(notices->outcomes, expected);
      (finished ? ended : stopped)[moment]++;

      for (const std::string& name : Entries(out)) {
        ASSERT_NE(name.front(), '.') << "a stopped item left " << name;
      }
    }
  }
  std::printf("jobs that ran to the end / were stopped / were destroyed, by moment:\n");
  for (int m = 0; m < MOMENTS; ++m) {
    std::printf("  %-26s %4d / %4d / %4d\n", kMomentNames[m], ended[m], stopped[m], destroyed[m]);
  }
  EXPECT_EQ(PauseWorkers(nullptr), 0);
  EXPECT_EQ(ResumeWorkers(nullptr), 0);
  EXPECT_EQ(StopConversionManager(nullptr, true), 0);
  EXPECT_EQ(test::CountOpenDescriptors(), fdsBefore);
  EXPECT_EQ(CountThreads(), threadsBefore);
}

}  // namespace
}  // namespace tonmerle::fault
