// The memory a job lets the tag work of its items hold at once: comment headers being
// gathered and parsed, pictures being rendered, tag chunks waiting to be written behind the
// audio. The workers share one budget: an item takes its share before that work and gives
// it back as the work ends, waiting while the others hold too much, so that converting N
// files at once never costs N times the tag memory of one. Units: bytes.
//
// An item never fails for the budget: a share larger than the whole budget is cut to it
// (it waits until it is the only one), and only a stop asked for while waiting ends the
// wait. An item that holds a share never asks for another, so no two items wait on each
// other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tonmerle {

// The budget of one job: about what the tag work of one file with the largest pictures
// the caps let through costs (tags/tag_limits.h).
inline constexpr uint64_t kJobTagBudgetBytes = uint64_t{128} << 20;

class TagMemoryBudget {
 public:
  // Also has the process hand large blocks back to the system as they are freed, so that
  // memory given back to the budget leaves the process.
  explicit TagMemoryBudget(uint64_t bytes = kJobTagBudgetBytes);
  TagMemoryBudget(const TagMemoryBudget&) = delete;
  TagMemoryBudget& operator=(const TagMemoryBudget&) = delete;

  // Takes `bytes`, cut to the whole budget, once they are free; while it waits it asks
  // `keepGoing` (may be null) every 100 ms. The bytes taken, or 0 (nothing taken) when
  // keepGoing said stop.
  uint64_t Take(uint64_t bytes, bool (*keepGoing)(void*), void* context);
  // Gives back bytes taken before.
  void Give(uint64_t bytes);
  // The bytes no item holds now.
  [[nodiscard]] uint64_t Free();

 private:
  std::mutex lock_;
  std::condition_variable room_;
  const uint64_t total_;
  uint64_t free_;
};

// One item's share of a budget (none when the request names no budget), given back in
// parts as the work ends and whole when the share goes.
class TagMemoryShare {
 public:
  explicit TagMemoryShare(TagMemoryBudget* budget) : budget_(budget) {}
  ~TagMemoryShare() { GiveBackAllBut(0); }
  TagMemoryShare(const TagMemoryShare&) = delete;
  TagMemoryShare& operator=(const TagMemoryShare&) = delete;

  // Takes `bytes` of the budget (see TagMemoryBudget::Take); an item takes its share once. True
  // when it holds them (or there is no budget), false when a stop was asked for meanwhile.
  bool Take(uint64_t bytes, bool (*keepGoing)(void*), void* context);
  // Gives back what is held beyond `kept` bytes.
  void GiveBackAllBut(uint64_t kept);
  [[nodiscard]] uint64_t Held() const { return held_; }

 private:
  TagMemoryBudget* budget_;
  uint64_t held_ = 0;
};

}  // namespace tonmerle
