/*
 * Sorts a job's items by outcome in a single pass, keeping nothing between calls.
 */
#include "engine/tally.h"

namespace tonmerle {

JobTally TallyJob(const ConversionJob* job) {
  JobTally tally;
  if (job == nullptr) return tally;
  for (const ConversionItem& item : job->items.items) {
    switch (item.result) {
      case RESULT_CONVERTED:
        ++tally.converted;
        break;
      case RESULT_SKIPPED:
        ++tally.skipped;
        break;
      case RESULT_STOPPED:
        ++tally.stopped;
        break;
      case RESULT_UNFINISHED:
        ++tally.notStarted;
        break;
      // RESULT_NO_REQUEST lands here too, and a new result code counts as failed until it has its
      // own case.
      default:
        ++tally.failed;
        break;
    }
  }
  return tally;
}

}  // namespace tonmerle
