// The program-wide pseudo-random generator: integers 0..32767, one sequence shared by
// every thread, seeded once at start with a millisecond tick. The encode pipeline draws
// the Ogg serial number of each output from it.
#pragma once

#include <cstdint>

namespace tonmerle {

void SeedRandom(uint32_t seed);
// The next value of the sequence, 0..32767. Safe to call from any thread.
int NextRandom();
// Milliseconds since an arbitrary start (a monotonic clock), low 32 bits.
uint32_t MillisecondTick();

}  // namespace tonmerle
