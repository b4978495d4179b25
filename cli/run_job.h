// Runs one job through the conversion manager for the command line, as the window does,
// while the main thread waits: it redraws the progress line (the dispatcher only records
// what to show, so a terminal held with Ctrl-S never holds up a stop) and turns SIGINT,
// SIGTERM and SIGHUP (its terminal closed) into a stop of the job, which removes the
// current item's partial output, starts no other item and ends every wait on standard
// input or output (platform/standard_stream.h). A stop signal that was ignored when the
// program started (a background job of a shell, nohup) stays ignored.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

#include "engine/job.h"
#include "engine/manager.h"

namespace tonmerle {

// Blocks the stop signals that are not ignored (SIGINT, SIGTERM, SIGHUP) and SIGUSR1 in
// the calling thread and returns them as a set. Called before any thread exists, so that
// every thread inherits the mask and only the runner's signal thread ever sees these
// signals. A SIGUSR1 from outside is taken and has no effect.
sigset_t BlockStopSignals();

struct JobRun {
  bool started = true;  // false: the manager could not be created
  int signal = 0;       // the signal that stopped the job (or kept it from starting); 0 none
  // The manager that ran the job and now owns it; null when nothing was started (no item,
  // a signal came first, or the start failed), in which case the job stays with the caller.
  ManagerPtr manager;
};

class JobRunner {
 public:
  // Watches `stopSignals` (from BlockStopSignals) from here on, so that a signal that
  // comes while the inputs are still being gathered keeps the job from starting.
  explicit JobRunner(const sigset_t& stopSignals);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs the job on `workers` workers (a count for CreateConversionManager) to its end or
  // to a stop signal. Once it returns, the threads are gone and the items' results are
  // final.
  // `itemEnded` (may be empty) is called as each item ends, from the worker that
  // converted it (ProgressDisplay::ItemEnded).
  JobRun Run(std::unique_ptr<ConversionJob>& job, bool showProgress, uint32_t workers,
             std::function<void(const ConversionItem&)> itemEnded = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tonmerle
