// What the command line prints once a job has ended, and the status it exits with:
//   0 every audio file of the job converted or skipped (also none, when a shard's job
//   holds none and others do); 1 an item failed, an audio file was left out
//   (LeavesAudioOut: not a file of another kind, nor a link to a folder), or nothing to
//   convert; 128 + the signal when a signal stopped the job (130 Ctrl-C, 143 terminated,
//   129 its terminal closed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/job.h"

namespace tonmerle {

enum ExitStatus {
  EXIT_ALL_DONE = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
};

struct JobSummary {
  // For stdout: the count line (unless quiet) and the count of kept files whose album
  // gain was updated, a line for every failed or stopped item, every note of a converted
  // item and every album note of a skipped one, every left-out path, then "nothing to convert" or
  // the interruption's counts.
  std::string text;
  int exitStatus = EXIT_ALL_DONE;
  // The counts of the count line: a stopped item counts as failed unless a signal
  // stopped the job.
  uint32_t converted = 0;
  uint32_t skipped = 0;
  uint32_t failed = 0;
  uint32_t stopped = 0;  // stopped by the signal
  uint32_t notStarted = 0;
};

// `job` is the job as it ended (its items' results final), `leftOut` the paths its
// building left out, `signal` the signal that stopped it (0 none), `passedOver` the files
// of other kinds in walked folders (a line of their count unless quiet), `inOtherShards`
// the items of the whole job that --shard left to other runs (likewise a line; these are
// neither failed nor left out, and a shard with no item of its own has converted all it
// had to).
JobSummary SummariseJob(const ConversionJob& job, const std::vector<LeftOutPath>& leftOut,
                        int signal, bool quiet, uint32_t passedOver = 0,
                        uint32_t inOtherShards = 0);

}  // namespace tonmerle
