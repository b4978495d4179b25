// How the items of a job ended, counted: what the window's report at the end of a job and
// the command line's summary both show.
#pragma once

#include <cstdint>

#include "engine/job.h"

namespace tonmerle {

// Every item is in exactly one count.
struct JobTally {
  uint32_t converted = 0;   // RESULT_CONVERTED
  uint32_t skipped = 0;     // RESULT_SKIPPED: the output existed
  uint32_t stopped = 0;     // RESULT_STOPPED: stopped while being converted
  uint32_t notStarted = 0;  // RESULT_UNFINISHED: the job ended before its turn
  uint32_t failed = 0;      // any other result
};

// Counts the job's items by result; all counts 0 for an absent job.
JobTally TallyJob(const ConversionJob* job);

}  // namespace tonmerle
