// Instruction counts for the benchmarks: callgrind (valgrind) counts the instructions a
// stretch of code executes, which the load of a shared machine does not change, where CPU
// time does.
//
// A benchmark counts a case by running itself again under callgrind with collection off
// (CountInstructions); in that child the case brackets the stretch it measures with a
// CountedStretch, and the parent reads the total from callgrind's output file. Only the
// thread that opens a CountedStretch is counted, and only user-space instructions (not the
// kernel's work for system calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tonmerle::bench {

// True in a process that runs under valgrind.
bool UnderValgrind();

// Collection on for the lifetime of the object (does nothing outside valgrind).
class CountedStretch {
 public:
  CountedStretch();
  ~CountedStretch();
  CountedStretch(const CountedStretch&) = delete;
  CountedStretch& operator=(const CountedStretch&) = delete;
};

// Runs `argv` (argv[0] a path or a program on PATH) under callgrind with collection off at
// start, and gives the instructions collected, or -1 when valgrind is missing or the
// program fails. `wholeProcess` counts from the start instead (for a child that does
// nothing but the work, on as many threads as it likes).
int64_t CountInstructions(const std::vector<std::string>& argv, bool wholeProcess = false);

// "1 234 567 890" for printing.
std::string Grouped(int64_t value);

}  // namespace tonmerle::bench
