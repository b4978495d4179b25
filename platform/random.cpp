#include "platform/random.h"

#include <chrono>
#include <mutex>

namespace tonmerle {
namespace {

std::mutex g_lock;
uint32_t g_state = 1;

}  // namespace

void SeedRandom(uint32_t seed) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_state = seed;
}

int NextRandom() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Linear congruential step; the upper bits are the better ones.
  g_state = g_state * 214013u + 2531011u;
  return static_cast<int>((g_state >> 16) & 0x7FFFu);
}

uint32_t MillisecondTick() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace tonmerle
