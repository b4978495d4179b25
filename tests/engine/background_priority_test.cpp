// Background threads run below the thread that started them: a thread that lowers itself
// changes only itself, and a job's workers run lower than the thread that made the job.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_builder.h"
#include "engine/manager.h"
#include "platform/thread_priority.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

int32_t Lowered(int32_t nice) { return std::min(19, nice + kBackgroundNiceSteps); }

// The nice values of this process's threads other than the calling one.
std::vector<int> OtherThreadsNice() {
  std::vector<int> values;
  const std::string self = std::to_string(static_cast<long>(gettid()));
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const std::string tid = entry.path().filename().string();
    if (tid == self) continue;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(std::stol(tid)));
    if (errno == 0) values.push_back(nice);
  }
  return values;
}

TEST(LowerThreadPriority, LowersTheCallingThreadOnly) {
  const int32_t before = ThreadNiceValue();
  int32_t inThread = -100;
  std::thread lowered([&] {
    EXPECT_EQ(LowerThreadPriority(kBackgroundNiceSteps), 1);
    inThread = ThreadNiceValue();
  });
  lowered.join();
  EXPECT_EQ(inThread, Lowered(before));
  EXPECT_EQ(ThreadNiceValue(), before);
}

TEST(ConversionManager, WorkersRunBelowTheStartingThread) {
  test::TempDir dir;
  test::WavSpec spec;
  JobRequest request;
  for (const char* name : {"a.wav", "b.wav"}) {
    ASSERT_TRUE(test::WriteWav(dir / name, spec, 48000 * 30, test::Sine(440.0, spec.rate)));
    request.paths.push_back(dir / name);
  }
  BuiltJob built;
  ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
  ConversionManager* manager = CreateConversionManager(built.job, nullptr, 2);
  ASSERT_NE(manager, nullptr);
  const int32_t own = ThreadNiceValue();
  // The two workers and the thread that commits their outputs lower themselves as they
  // start; the dispatcher keeps the priority.
  size_t lowered = 0;
  std::vector<int> values;
  for (int tries = 0; tries < 500 && lowered < 3; ++tries) {
    values = OtherThreadsNice();
    lowered = static_cast<size_t>(std::count(values.begin(), values.end(), Lowered(own)));
    if (lowered < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DestroyConversionManager(manager);
  EXPECT_EQ(lowered, 3u);
  EXPECT_GE(std::count(values.begin(), values.end(), own), 1) << "the dispatcher";
  EXPECT_EQ(ThreadNiceValue(), own);
}

}  // namespace
}  // namespace tonmerle
