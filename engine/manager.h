// The conversion manager: runs one job in the background on one or more worker threads,
// with a dispatcher thread that hands out items in list order to whichever worker is
// free, refreshes the progress display every 100 ms while counters change, and posts the
// end of the job. The file bar shows the items in flight together (done and total summed
// over the busy workers); the current-file text shows the item handed out last.
// A worker hands each finished output to a committer (engine/output_committer.h) that
// flushes and names outputs in groups, and takes up its next item at once; the item ends
// (its result, ItemEnded, the end of the job) only once its output is committed. A job
// that writes an album's gain commits each output on its worker, as the album needs it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/job.h"

namespace tonmerle {

// The outcomes the manager passes to the job's postJobDone.
enum JobEnd : int32_t {
  JOB_END_FINISHED = 0,  // every item has its result
  JOB_END_EXIT = -1,     // StopConversionManager with postExitNotice
};

// The worker count asked of CreateConversionManager: WORKERS_AUTOMATIC takes one worker
// per hardware thread, but no more than the job has items; WORKERS_ONE converts the items
// strictly one after another. Any count is cut down to the item count (at least 1) and
// to WORKERS_MAX.
enum : uint32_t { WORKERS_AUTOMATIC = 0, WORKERS_ONE = 1, WORKERS_MAX = 256 };

struct ConversionManager;

// Starts the job on `workers` worker threads (see above). On success the manager owns the
// job (`job` is emptied) and returns; on failure nullptr is returned and `job` stays with
// the caller. `taskbar` may be null.
ConversionManager* CreateConversionManager(std::unique_ptr<ConversionJob>& job,
                                           TaskbarProgress* taskbar = nullptr,
                                           uint32_t workers = WORKERS_ONE);
// Clears the run flag, so every item being converted stops at its next progress report
// with RESULT_STOPPED and no other item starts, removes every finished output not yet
// committed (its item RESULT_STOPPED), and joins the threads. Items not begun keep
// RESULT_UNFINISHED,
// also one that was handed out but whose worker had not yet taken it up. With
// postExitNotice the job's postJobDone is called with JOB_END_EXIT afterwards. 1, or 0 for an
// absent manager.
int32_t StopConversionManager(ConversionManager* manager, bool postExitNotice);
// Stops (without notice) and releases everything, the job included. 1, or 0 if absent.
int32_t DestroyConversionManager(ConversionManager* manager);

// The owner of a manager, for the front ends: letting it go (reset, destruction) is
// DestroyConversionManager, so no path leaves the threads running or the job unreleased.
struct ConversionManagerDeleter {
  void operator()(ConversionManager* manager) const { DestroyConversionManager(manager); }
};
using ManagerPtr = std::unique_ptr<ConversionManager, ConversionManagerDeleter>;
// CreateConversionManager into an owner: empty on failure (the job stays with the caller).
inline ManagerPtr StartConversionManager(std::unique_ptr<ConversionJob>& job,
                                         TaskbarProgress* taskbar = nullptr,
                                         uint32_t workers = WORKERS_ONE) {
  return ManagerPtr(CreateConversionManager(job, taskbar, workers));
}

// Holds every worker at its next progress report (holding no lock) / lets them go on.
// The dispatcher keeps running. 1, or 0 for an absent manager.
int32_t PauseWorkers(ConversionManager* manager);
int32_t ResumeWorkers(ConversionManager* manager);
// The job being run (its items' results are final once the job has ended).
const ConversionJob* ConversionManagerJob(const ConversionManager* manager);
// The number of worker threads the manager runs; 0 after a stop or for an absent manager.
uint32_t ConversionManagerWorkers(const ConversionManager* manager);

// The manager's ProgressCallback; the context is the worker's slot.
int32_t ReportProgress(uint32_t done, uint32_t total, void* context);

}  // namespace tonmerle
