// Many short lives of a manager against a display that is slow to answer: creation,
// pausing, stopping at any moment and destruction must never block one another. A
// watchdog turns a deadlock into a failure instead of a hung test run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "engine/manager.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SlowDisplay final : public ProgressDisplay, public TaskbarProgress {
 public:
  void ShowCurrentFile(const fs::path&) override { Slow(); }
  void ShowFileProgress(double) override { Slow(); }
  void ShowJobProgress(double) override { Slow(); }
  void SetProgressState(TaskbarState) override { Slow(); }
  void SetProgressValue(uint64_t, uint64_t) override { Slow(); }
  std::atomic<int> notices{0};

 private:
  static void Slow() { std::this_thread::sleep_for(300us); }
};

// Ends the process when the cycles have not finished in time: a deadlock shows as a
// failure with a message rather than as a test that never returns.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!done_changed_.wait_for(hold, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: create/stop/destroy cycles did not finish\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// One worker, and several that are stopped while more than one item is in flight.
class ConversionManagerCycles : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, ConversionManagerCycles, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return std::to_string(param.param);
                         });

TEST_P(ConversionManagerCycles, ThousandCreateStopDestroyCyclesAgainstASlowDisplay) {
  test::TempDir dir;
  std::vector<fs::path> inputs;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
    test::WavSpec spec;
    spec.channels = 1;
    ASSERT_TRUE(test::WriteWav(inputs.back(), spec, 960 * (i + 1), test::Sine(440, 48000)));
  }
  ConversionItemList prototype;
  ASSERT_EQ(BuildConversionItems(&prototype, &inputs, nullptr), 1);
  ASSERT_EQ(prototype.count, 3u);

  SlowDisplay display;
  std::mt19937 random(12345);
  Watchdog watchdog(600s);
  int finished = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    auto job = std::make_unique<ConversionJob>();
    job->display = &display;
    job->postJobDone = [&display](int32_t outcome) {
      if (outcome == JOB_END_EXIT) display.notices.fetch_add(1);
    };
    job->items = prototype;
    job->encodeOptions.complexity = 1;
    ConversionManager* manager = CreateConversionManager(job, &display, GetParam());
    ASSERT_NE(manager, nullptr);
    const unsigned plan = random() % 8;
    if (plan & 1) PauseWorkers(manager);
    if (plan & 2) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    if (plan & 4) ResumeWorkers(manager);
    const bool notice = cycle % 2 == 0;
    const int before = display.notices.load();
    ASSERT_EQ(StopConversionManager(manager, notice), 1);
    EXPECT_EQ(display.notices.load(), before + (notice ? 1 : 0));
    for (const ConversionItem& item : ConversionManagerJob(manager)->items.items) {
      ASSERT_TRUE(item.result == RESULT_UNFINISHED || item.result == RESULT_CONVERTED ||
                  item.result == RESULT_STOPPED)
          << item.result;
      finished += item.result == RESULT_CONVERTED;
    }
    ASSERT_EQ(DestroyConversionManager(manager), 1);
  }
  // Stopped outputs leave nothing behind: only inputs and whole outputs are in the folder.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string extension = entry.path().extension().string();
    EXPECT_TRUE(extension == ".wav" || extension == ".opus") << entry.path();
  }
  std::printf("cycles: %d items converted before their stop\n", finished);
}

}  // namespace
}  // namespace tonmerle
