// The job's budget for tag work: shares taken and given back, a share that waits for room
// and goes on once another is given back (from the question it asks while it waits, so
// that nothing depends on timing), one larger than the budget, and a stop while waiting.
#include "pipeline/tag_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace tonmerle {
namespace {

// Asked by a waiting share every 100 ms: gives `other` back at the first question, or
// answers stop.
struct Waiter {
  TagMemoryShare* other = nullptr;
  bool stop = false;
  int questions = 0;
  static bool KeepGoing(void* context) {
    auto* self = static_cast<Waiter*>(context);
    ++self->questions;
    if (self->stop) return false;
    if (self->other != nullptr) self->other->GiveBackAllBut(0);
    return true;
  }
};

TEST(TagMemoryBudget, SharesAreTakenAndGivenBack) {
  TagMemoryBudget budget(100);
  Waiter never;
  never.stop = true;  // no share below waits, so it is never asked
  {
    TagMemoryShare a(&budget);
    ASSERT_TRUE(a.Take(60, &Waiter::KeepGoing, &never));
    TagMemoryShare b(&budget);
    ASSERT_TRUE(b.Take(40, &Waiter::KeepGoing, &never));
    EXPECT_EQ(budget.Free(), 0u);
    a.GiveBackAllBut(25);  // the chunks that wait to be written
    EXPECT_EQ(a.Held(), 25u);
    EXPECT_EQ(budget.Free(), 35u);
  }
  EXPECT_EQ(budget.Free(), 100u);  // every share goes back whole with its owner
  EXPECT_EQ(never.questions, 0);
  // No budget: a share is always had.
  TagMemoryShare none(nullptr);
  EXPECT_TRUE(none.Take(1'000'000, nullptr, nullptr));
}

TEST(TagMemoryBudget, AShareWaitsForRoomAndNeverFailsForIt) {
  struct Case {
    const char* name;
    uint64_t held;    // by the other share
    uint64_t wanted;  // by the waiting one
    uint64_t taken;   // cut to the budget
  };
  const Case cases[] = {
      {"room once the other is back", 70, 50, 50},
      {"more than the whole budget", 10, 500, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagMemoryBudget budget(100);
    TagMemoryShare other(&budget);
    ASSERT_TRUE(other.Take(c.held, nullptr, nullptr));
    Waiter waiter;
    waiter.other = &other;
    TagMemoryShare share(&budget);
    ASSERT_TRUE(share.Take(c.wanted, &Waiter::KeepGoing, &waiter));
    EXPECT_GE(waiter.questions, 1);
    EXPECT_EQ(share.Held(), c.taken);
    EXPECT_EQ(budget.Free(), 100 - c.taken);
  }
}

TEST(TagMemoryBudget, AStopWhileWaitingTakesNothing) {
  TagMemoryBudget budget(100);
  TagMemoryShare other(&budget);
  ASSERT_TRUE(other.Take(80, nullptr, nullptr));
  Waiter waiter;
  waiter.stop = true;
  TagMemoryShare share(&budget);
  EXPECT_FALSE(share.Take(50, &Waiter::KeepGoing, &waiter));
  EXPECT_EQ(share.Held(), 0u);
  EXPECT_EQ(budget.Free(), 20u);
}

// A share given back on another thread wakes the one waiting for it.
TEST(TagMemoryBudget, AShareGivenBackElsewhereWakesTheWaitingOne) {
  TagMemoryBudget budget(100);
  auto other = std::make_unique<TagMemoryShare>(&budget);
  ASSERT_TRUE(other->Take(100, nullptr, nullptr));
  std::thread giver([&] { other.reset(); });
  TagMemoryShare share(&budget);
  EXPECT_TRUE(share.Take(100, nullptr, nullptr));
  giver.join();
  EXPECT_EQ(budget.Free(), 0u);
}

}  // namespace
}  // namespace tonmerle
