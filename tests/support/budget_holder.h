// A progress callback for tests of items that wait for room in a job's tag budget: another
// item holds the budget, and at each report the callback makes room (the other item ends),
// asks for a stop, or goes on with the budget still held.
#pragma once

#include <cstdint>

#include "pipeline/tag_memory.h"

namespace tonmerle::test {

enum BudgetAnswer { MAKE_ROOM, STOP, GO_ON };

struct BudgetHolder {
  TagMemoryShare* other;
  BudgetAnswer answer;

  static int32_t Report(uint32_t, uint32_t, void* context) {
    auto* self = static_cast<BudgetHolder*>(context);
    if (self->answer == STOP) return 0;
    if (self->answer == MAKE_ROOM) self->other->GiveBackAllBut(0);  // the other item ends
    return 1;
  }
};

}  // namespace tonmerle::test
