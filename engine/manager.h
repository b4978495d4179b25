// The conversion manager: runs one job in the background on one worker thread, with a
// dispatcher thread that hands out items in order, refreshes the progress display every
// 100 ms while counters change, and posts the end of the job.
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

struct ConversionManager;

// Starts the job. On success the manager owns the job (`job` is emptied) and returns;
// on failure nullptr is returned and `job` stays with the caller. `taskbar` may be null.
ConversionManager* CreateConversionManager(std::unique_ptr<ConversionJob>& job,
                                           TaskbarProgress* taskbar = nullptr);
// Clears the run flag, so the current item stops at its next progress report with
// result 2, and joins the threads. With postExitNotice the job's postJobDone is called
// with JOB_END_EXIT afterwards. 1, or 0 for an absent manager.
int32_t StopConversionManager(ConversionManager* manager, bool postExitNotice);
// Stops (without notice) and releases everything, the job included. 1, or 0 if absent.
int32_t DestroyConversionManager(ConversionManager* manager);
// Holds the worker at its next progress report (holding no lock) / lets it go on. The
// dispatcher keeps running. 1, or 0 for an absent manager.
int32_t PauseWorkers(ConversionManager* manager);
int32_t ResumeWorkers(ConversionManager* manager);
// The job being run (its items' results are final once the job has ended).
const ConversionJob* ConversionManagerJob(const ConversionManager* manager);

// The manager's ProgressCallback; the context is the worker's slot.
int32_t ReportProgress(uint32_t done, uint32_t total, void* context);

}  // namespace tonmerle
