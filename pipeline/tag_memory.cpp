#include "pipeline/tag_memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace tonmerle {

namespace {

// Blocks from this size on are mapped on their own, and unmapped when freed. Left to
// itself glibc raises this threshold to the size of the largest block freed (up to
// 32 MiB), after which a picture's buffers come from the arena of the worker that used
// them and stay with the process when given back: N workers would keep N items' worth.
constexpr int kOwnMappingBytes = 1 << 20;

void KeepLargeBlocksApart() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); });
}

}  // namespace

TagMemoryBudget::TagMemoryBudget(uint64_t bytes) : total_(bytes), free_(bytes) {
  KeepLargeBlocksApart();
}

uint64_t TagMemoryBudget::Take(uint64_t bytes, bool (*keepGoing)(void*), void* context) {
  const uint64_t wanted = std::min(bytes, total_);
  std::unique_lock<std::mutex> hold(lock_);
  while (free_ < wanted) {
    if (room_.wait_for(hold, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
        keepGoing != nullptr) {
      // Asked without the lock: the question may report progress and wait itself.
      hold.unlock();
      const bool goOn = keepGoing(context);
      hold.lock();
      if (!goOn) return 0;
    }
  }
  free_ -= wanted;
  return wanted;
}

void TagMemoryBudget::Give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_ = std::min(total_, free_ + bytes);
  }
  room_.notify_all();
}

uint64_t TagMemoryBudget::Free() {
  std::lock_guard<std::mutex> hold(lock_);
  return free_;
}

bool TagMemoryShare::Take(uint64_t bytes, bool (*keepGoing)(void*), void* context) {
  if (budget_ == nullptr || bytes == 0) return true;
  const uint64_t taken = budget_->Take(bytes, keepGoing, context);
  held_ += taken;
  return taken != 0;
}

void TagMemoryShare::GiveBackAllBut(uint64_t kept) {
  if (budget_ == nullptr || held_ <= kept) return;
  budget_->Give(held_ - kept);
  held_ = kept;
}

}  // namespace tonmerle
