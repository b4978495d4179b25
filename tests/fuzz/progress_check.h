// A ProgressCallback that checks the promises every pipeline makes about its reports:
// the total never changes, done never decreases nor passes the total, and the last
// report of an item is (total, total). It never asks to stop.
#pragma once

#include <cstdint>

#include "tests/fuzz/fuzz_support.h"

namespace tonmerle::fuzz {

struct ProgressCheck {
  uint32_t reports = 0;
  uint32_t total = 0;
  uint32_t done = 0;

  static int32_t Report(uint32_t done, uint32_t total, void* context) {
    auto* self = static_cast<ProgressCheck*>(context);
    if (self->reports > 0) {
      Require(total == self->total, "progress total changed");
      Require(done >= self->done, "progress went backwards");
    }
    Require(done <= total, "progress passed its total");
    self->reports++;
    self->total = total;
    self->done = done;
    return 1;
  }

  // After the pipeline returned: a pipeline that reported at all ended on (total, total).
  void RequireFinished() const {
    Require(reports == 0 || done == total, "last report was not (total, total)");
  }
};

}  // namespace tonmerle::fuzz
