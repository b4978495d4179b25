// The scheduling priority of the calling thread, and the CPU time it has used. Background work (the
// conversion workers, the collection of a drop's files) runs below the thread that started it, so
// that a window stays responsive while every core converts.
#pragma once

#include <cstdint>

namespace tonmerle {

// How much lower background threads run: a nice value this much above their starter's.
constexpr int32_t kBackgroundNiceSteps = 10;

// Lowers the calling thread's priority by `steps` nice steps (as far as the system's
// lowest allows). Only this thread changes, also where threads of one process share a
// priority elsewhere. 1, or 0 when the system refused (the thread then runs as before).
int32_t LowerThreadPriority(int32_t steps);

// The calling thread's nice value (0 where the system has no such notion).
int32_t ThreadNiceValue();

// The CPU time the calling thread has used so far, in seconds (0 where unknown).
double ThreadCpuSeconds();

}  // namespace tonmerle
