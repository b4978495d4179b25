#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tonmerle {
namespace {

// On Linux a nice value belongs to a thread: PRIO_PROCESS with a thread id changes that
// thread alone.
id_t ThisThread() { return static_cast<id_t>(syscall(SYS_gettid)); }

}  // namespace

int32_t ThreadNiceValue() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, ThisThread());
  if (nice == -1 && errno != 0) return 0;
  return nice;
}

int32_t LowerThreadPriority(int32_t steps) {
  if (steps <= 0) return 1;
  constexpr int kLowest = 19;
  const int target = std::min(kLowest, ThreadNiceValue() + steps);
  return setpriority(PRIO_PROCESS, ThisThread(), target) == 0 ? 1 : 0;
}

double ThreadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace tonmerle
