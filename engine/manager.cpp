#include "engine/manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/album_gain.h"
#include "engine/output_committer.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/standard_stream.h"
#include "platform/thread_priority.h"
#include "platform/vendor.h"

namespace tonmerle {
namespace {

constexpr std::chrono::milliseconds kRefreshInterval{100};

// Whether a slot holds an item that its worker has not finished. Kept apart from the
// results: -1 already means "never begun" to whoever reads the items afterwards.
enum class SlotState : uint8_t { IDLE, BUSY };

}  // namespace

// What the worker and ReportProgress see through their slot.
struct ManagerShared {
  // 1 from creation, 0 once a stop has been asked; the answer of every ReportProgress.
  std::atomic<int32_t> runFlag{1};
  // Set by a worker after each item and by the stop, to wake the dispatcher.
  AutoResetEvent itemDone;
  // Guards the counters below, the assigned count, every slot's item, done, total and
  // state, and every item's result. Held only for bookkeeping.
  std::mutex lock;
  const EncodeOptions* encodeOptions = nullptr;
  const DecodeOptions* decodeOptions = nullptr;
  ProgressDisplay* display = nullptr;  // the job's, told of each item's end; may be null
  ConversionItemList* items = nullptr;
  AlbumBook* albums = nullptr;  // LOUDNESS_ALBUM: the job's albums; null otherwise
  // Where workers hand their finished outputs to be committed; null where each worker
  // commits its own (an album's gain is written into its outputs once they stand).
  OutputCommitter* committer = nullptr;
  uint32_t committing = 0;  // items handed to the committer and not yet booked
  // What the items' tag work may hold at once, whatever the worker count.
  TagMemoryBudget tagBudget;
  // Progress units. Written under `lock`; atomic because the dispatcher also reads them
  // without it to decide whether anything has changed since its last refresh.
  std::atomic<uint64_t> currentDone{0};       // of the items being converted
  std::atomic<uint64_t> currentTotal{0};      // totals the pipelines reported for those items
  std::atomic<uint64_t> finishedLength{0};    // probed lengths of the finished items
  std::atomic<uint64_t> committingLength{0};  // and of the items waiting for their commit

  // Pausing holds each worker in ReportProgress after it has left `lock`, so that the
  // dispatcher (and a stop) never wait for a paused worker.
  std::mutex pauseLock;
  std::condition_variable pauseChanged;
  bool paused = false;
};

struct WorkerSlot {
  std::thread thread;
  // Set by the dispatcher when it fills this slot and by the stop: a wake-up of its own,
  // so that an assignment reaches the worker whose slot was filled and no other.
  AutoResetEvent wake;
  ConversionItem* item = nullptr;  // the item assigned last
  ManagerShared* shared = nullptr;
  uint32_t done = 0;   // units done of the current item, as last reported
  uint32_t total = 0;  // the item's total as first reported non-zero; 0 until then
  SlotState state = SlotState::IDLE;
};

struct ConversionManager {
  std::thread dispatcher;
  ManagerShared shared;
  std::unique_ptr<ConversionJob> job;
  AlbumBookPtr albums;
  std::unique_ptr<WorkerSlot[]> slots;
  std::unique_ptr<OutputCommitter> committer;
  uint32_t workerCount = 0;    // number of slots; 0 after a stop
  uint32_t assignedCount = 0;  // items below this index have been handed out
  TaskbarProgress* taskbar = nullptr;
};

namespace {

bool IsFailure(ResultCode result) {
  return result != RESULT_CONVERTED && result != RESULT_SKIPPED && result != RESULT_STOPPED;
}

void AddNote(ItemFacts& facts, Note note) {
  try {
    facts.notes.push_back(std::move(note));
  } catch (const std::bad_alloc&) {
    // A note that cannot be kept costs nothing else.
  }
}

// The end of an item that read standard input or wrote standard output: once its relays
// have ended (platform/standard_stream.h), its output has reached standard output, or the
// failed write says why not; a stop that cut a stream stops the item.
ResultCode EndStandardStreams(ResultCode result, int32_t* detail, ItemFacts* facts) {
  const StreamsEnd end = FinishStandardStreams();
  if (result == RESULT_SKIPPED) return result;
  if (end.stopped || (StandardStreamsStopped() && IsFailure(result))) {
    *detail = DETAIL_NONE;
    result = RESULT_STOPPED;
  } else if (end.writeError != 0 && (result == RESULT_CONVERTED || result == RESULT_WRITE)) {
    *detail = end.writeError;
    result = RESULT_WRITE;
  } else if (end.readError != 0 && result == RESULT_CONVERTED) {
    result = RESULT_READ;
  }
  if (result != RESULT_CONVERTED) facts->outputBytes = 0;
  return result;
}

// Tells the display of the ends of `indices` (ProgressDisplay::ItemEnded).
void TellEnded(ManagerShared& shared, const std::vector<uint32_t>& indices) {
  if (shared.display == nullptr) return;
  for (const uint32_t index : indices) shared.display->ItemEnded(shared.items->items[index]);
}

int64_t NanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Books what the committer made of an item a worker handed over finished: only now does
// the item count as ended (its result, the job's progress, ItemEnded).
void BookCommit(ManagerShared& shared, const CommitOutcome& outcome) {
  ConversionItem& item = shared.items->items[outcome.id];
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.committingLength.store(
        shared.committingLength.load(std::memory_order_relaxed) - item.length,
        std::memory_order_relaxed);
    shared.finishedLength.store(shared.finishedLength.load(std::memory_order_relaxed) + item.length,
                                std::memory_order_relaxed);
    --shared.committing;
    if (outcome.committed) {
      item.facts.committedAt = outcome.committedAt;
      item.result = RESULT_CONVERTED;
    } else {
      // Nothing of the output stands: a stop removed it, or a step of its commit failed.
      item.facts.outputBytes = 0;
      item.detail = outcome.stopped ? DETAIL_NONE : outcome.detail;
      item.result = outcome.stopped ? RESULT_STOPPED : RESULT_WRITE;
    }
  }
  if (shared.display != nullptr) shared.display->ItemEnded(item);
  shared.itemDone.Set();
}

void WorkerThreadMain(WorkerSlot* slot) {
  // Converting runs below the thread that started the job (a window's, or the command
  // line's that draws the progress line); a refusal leaves the worker as it was.
  LowerThreadPriority(kBackgroundNiceSteps);
  ManagerShared& shared = *slot->shared;
  for (;;) {
    slot->wake.Wait();
    if (shared.runFlag.load() == 0) return;
    ConversionItem* item;
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      if (slot->state != SlotState::BUSY) continue;
      item = slot->item;
      slot->done = 0;
      slot->total = 0;
    }

    ResultCode result;
    bool measured = false;  // a skipped item of an album, measured from its source
    int32_t detail = DETAIL_NONE;
    ItemFacts facts;
    const double cpuStart = ThreadCpuSeconds();
    const auto index = static_cast<uint32_t>(item - shared.items->items.data());
    errno = 0;  // an EMFILE or ENFILE left by the pipeline says why it failed
    // A finished output waits here for the committer, unnamed, while this worker goes on.
    std::unique_ptr<OutputFile> finished;
    std::unique_ptr<OutputFile>* handOver = shared.committer != nullptr ? &finished : nullptr;
    try {
      if (item->kind != KIND_DECODE) {
        EncodeRequest request;
        request.item = item;
        request.options = shared.encodeOptions;
        request.progress = ReportProgress;
        request.context = slot;
        request.vendorText = VendorText(&request.vendorTextLength);
        request.detail = &detail;
        request.facts = &facts;
        request.meter = AlbumMeter(shared.albums, index);
        request.uncommitted = handOver;
        request.tagBudget = &shared.tagBudget;
        result = EncodeOggOpus(&request);
        if (result == RESULT_SKIPPED && request.meter != nullptr && shared.runFlag.load() != 0) {
          // The output is kept, but its audio belongs to the album's loudness.
          ItemFacts heard;
          request.facts = &heard;
          request.detail = nullptr;
          request.measureOnly = true;
          measured = EncodeOggOpus(&request) == RESULT_SKIPPED;
        }
      } else {
        DecodeRequest request;
        request.item = item;
        request.options = shared.decodeOptions;
        request.progress = ReportProgress;
        request.context = slot;
        request.detail = &detail;
        request.facts = &facts;
        request.uncommitted = handOver;
        request.tagBudget = &shared.tagBudget;
        result = DecodeOggOpus(&request);
      }
    } catch (...) {
      // The pipelines throw nothing of their own; an allocation failure that escapes
      // them ends the item like one they catch.
      result = RESULT_CONVERT;
    }
    const int ended = errno;
    facts.cpuSeconds = ThreadCpuSeconds() - cpuStart;
    // -1 would read as an item that never ran.
    if (result == RESULT_UNFINISHED) result = RESULT_CONVERT;
    if (IsFailure(result) && detail == DETAIL_NONE && (ended == EMFILE || ended == ENFILE)) {
      detail = ended;
    }
    if (item->fromStandardInput || item->toStandardOutput) {
      result = EndStandardStreams(result, &detail, &facts);
    }
    if (result != RESULT_CONVERTED) finished.reset();  // removes it (never the case)
    const bool handed = finished != nullptr;
    if (result == RESULT_CONVERTED && !handed && !item->toStandardOutput) {
      facts.committedAt = NanosecondsNow();
    }
    AlbumItemEnd albumEnd;
    try {
      albumEnd = EndAlbumItem(shared.albums, index, result, measured, facts, *shared.items,
                              shared.lock, shared.runFlag);
    } catch (...) {
      // Memory ran out for the album's work: its files keep their track gains.
      albumEnd = AlbumItemEnd();
      albumEnd.toTell.assign(1, index);
    }

    {
      std::lock_guard<std::mutex> hold(shared.lock);
      shared.currentDone.store(shared.currentDone.load(std::memory_order_relaxed) - slot->done,
                               std::memory_order_relaxed);
      shared.currentTotal.store(shared.currentTotal.load(std::memory_order_relaxed) - slot->total,
                                std::memory_order_relaxed);
      // An item handed to the committer counts in the job's progress as finished, but
      // ends (its result, ItemEnded) only once its output is committed.
      std::atomic<uint64_t>& length = handed ? shared.committingLength : shared.finishedLength;
      length.store(length.load(std::memory_order_relaxed) + item->length,
                   std::memory_order_relaxed);
      item->detail = detail;
      item->facts = std::move(facts);
      if (handed) {
        ++shared.committing;
      } else {
        item->result = result;
      }
      // A booked item's facts are the manager's: notes for them are added here.
      for (auto& [other, note] : albumEnd.notes) {
        AddNote(shared.items->items[other].facts, std::move(note));
      }
      for (const uint32_t other : albumEnd.gainUpdated) {
        shared.items->items[other].facts.albumGainUpdated = true;
      }
      slot->state = SlotState::IDLE;
    }
    if (handed) {
      // The committer books and tells its end; the next item can be handed out meanwhile.
      shared.itemDone.Set();
      shared.committer->Hand(index, std::move(finished));
      continue;
    }
    // Those told have their final facts, which nothing writes any more.
    TellEnded(shared, albumEnd.toTell);
    shared.itemDone.Set();
  }
}

// NaN for 0 of 0 (the display blanks the bar); otherwise the share, at most 1 (a file
// that grew after it was probed must not push a bar past its end).
double Fraction(uint64_t part, uint64_t whole) {
  if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

void DispatcherThreadMain(ConversionManager* manager) {
  ManagerShared& shared = manager->shared;
  ConversionJob& job = *manager->job;
  ProgressDisplay* display = job.display;
  const uint64_t jobTotal = job.items.totalLength;
  uint64_t snapshotDone = 0;
  uint64_t snapshotTotal = 0;
  uint64_t snapshotFinished = 0;  // finished and committing
  // Refreshes keep their own rhythm: an item ending does not put the next refresh off,
  // so that a run of short items still moves the bars.
  auto nextRefresh = std::chrono::steady_clock::now() + kRefreshInterval;

  for (;;) {
    {
      std::unique_lock<std::mutex> hold(shared.lock);
      if (manager->assignedCount < job.items.count) {
        // Once a stop has been asked no item is handed out; the stop's wake-up ends the
        // wait below.
        for (uint32_t i = 0; i < manager->workerCount && shared.runFlag.load() != 0; ++i) {
          WorkerSlot& slot = manager->slots[i];
          if (slot.state == SlotState::BUSY) continue;
          if (manager->assignedCount == job.items.count) break;
          slot.item = &job.items.items[manager->assignedCount++];
          slot.state = SlotState::BUSY;
          // With several workers the text shows the item handed out last.
          if (display != nullptr) display->ShowCurrentFile(slot.item->inputPath);
          slot.wake.Set();
        }
      } else {
        bool busy = shared.committing != 0;  // the end waits for the last commit
        for (uint32_t i = 0; i < manager->workerCount; ++i) {
          if (manager->slots[i].state == SlotState::BUSY) busy = true;
        }
        if (!busy) break;  // every item is finished
      }
    }

    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      bool signalled = false;
      if (now < nextRefresh) {
        signalled = shared.itemDone.WaitFor(
            std::chrono::ceil<std::chrono::milliseconds>(nextRefresh - now));
      }
      if (signalled) break;
      nextRefresh = std::chrono::steady_clock::now() + kRefreshInterval;

      // A torn or stale read here only makes a refresh come early or late.
      if (shared.currentDone.load(std::memory_order_relaxed) == snapshotDone &&
          shared.currentTotal.load(std::memory_order_relaxed) == snapshotTotal &&
          shared.finishedLength.load(std::memory_order_relaxed) +
                  shared.committingLength.load(std::memory_order_relaxed) ==
              snapshotFinished) {
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(shared.lock);
        snapshotDone = shared.currentDone.load(std::memory_order_relaxed);
        snapshotTotal = shared.currentTotal.load(std::memory_order_relaxed);
        snapshotFinished = shared.finishedLength.load(std::memory_order_relaxed) +
                           shared.committingLength.load(std::memory_order_relaxed);
      }
      if (display != nullptr) {
        display->ShowFileProgress(Fraction(snapshotDone, snapshotTotal));
        // An item of unknown length reports the KiB it has read, with a total of 0.
        if (snapshotTotal == 0 && snapshotDone != 0) display->ShowBytesRead(snapshotDone << 10);
        display->ShowJobProgress(Fraction(snapshotDone + snapshotFinished, jobTotal));
      }
      if (manager->taskbar != nullptr) {
        manager->taskbar->SetProgressValue(snapshotDone + snapshotFinished, jobTotal);
      }
    }
    // Woken by an item's end or by a stop; a stop ends the dispatcher without a notice.
    if (shared.runFlag.load() == 0) return;
  }

  // A stop that came after the last item ended but before this point has asked for no
  // completion notice either.
  if (shared.runFlag.load() == 0) return;
  if (display != nullptr) {
    display->ShowFileProgress(1.0);
    display->ShowJobProgress(1.0);
  }
  if (manager->taskbar != nullptr) manager->taskbar->SetProgressValue(jobTotal, jobTotal);
  if (job.postJobDone) job.postJobDone(JOB_END_FINISHED);
}

// More workers than items would only wait; hardware_concurrency() may not know (0).
uint32_t WorkerCountFor(uint32_t asked, uint32_t itemCount) {
  uint32_t count = asked;
  if (count == WORKERS_AUTOMATIC) count = std::thread::hardware_concurrency();
  count = std::min({count, itemCount, static_cast<uint32_t>(WORKERS_MAX)});
  return std::max(count, 1u);
}

void ResetTaskbar(TaskbarProgress* taskbar) {
  if (taskbar == nullptr) return;
  taskbar->SetProgressState(TASKBAR_NOPROGRESS);
  taskbar->SetProgressValue(0, 0);
}

}  // namespace

ConversionManager* CreateConversionManager(std::unique_ptr<ConversionJob>& job,
                                           TaskbarProgress* taskbar, uint32_t workers) {
  if (!job) return nullptr;
  // Each job clears the folders it writes into of temporary files that earlier runs left.
  ForgetSweptFolders();
  std::unique_ptr<ConversionManager> manager(new (std::nothrow) ConversionManager);
  if (!manager) return nullptr;
  manager->workerCount = WorkerCountFor(workers, job->items.count);
  manager->job = std::move(job);
  manager->taskbar = taskbar;
  if (taskbar != nullptr) taskbar->SetProgressState(TASKBAR_NORMAL);
  manager->shared.encodeOptions = &manager->job->encodeOptions;
  manager->shared.decodeOptions = &manager->job->decodeOptions;
  manager->shared.display = manager->job->display;
  manager->shared.items = &manager->job->items;

  try {
    manager->albums = MakeAlbumBook(*manager->job);
    manager->shared.albums = manager->albums.get();
    if (manager->albums == nullptr) {
      ManagerShared* shared = &manager->shared;
      manager->committer = std::make_unique<OutputCommitter>(
          [shared](const CommitOutcome& outcome) { BookCommit(*shared, outcome); });
      manager->shared.committer = manager->committer.get();
    }
    manager->slots.reset(new WorkerSlot[manager->workerCount]);
    for (uint32_t i = 0; i < manager->workerCount; ++i) {
      WorkerSlot& slot = manager->slots[i];
      slot.shared = &manager->shared;
      slot.thread = std::thread(WorkerThreadMain, &slot);
    }
    manager->dispatcher = std::thread(DispatcherThreadMain, manager.get());
  } catch (...) {
    // A thread (or the slots) could not be created: undo, and hand the job back.
    StopConversionManager(manager.get(), false);
    ResetTaskbar(taskbar);
    job = std::move(manager->job);
    return nullptr;
  }
  return manager.release();
}

int32_t StopConversionManager(ConversionManager* manager, bool postExitNotice) {
  if (manager == nullptr) return 0;
  // Joining itself would never end: a display or notice callback must not stop.
  if (manager->dispatcher.joinable() &&
      manager->dispatcher.get_id() == std::this_thread::get_id()) {
    return 0;
  }
  ManagerShared& shared = manager->shared;
  shared.runFlag.store(0);
  {
    // Taken so that a paused worker cannot miss the change between its test and its wait.
    std::lock_guard<std::mutex> hold(shared.pauseLock);
  }
  shared.pauseChanged.notify_all();
  // Every output not yet named is removed (its item stopped), and so is each one a worker
  // hands over from now on.
  if (manager->committer) manager->committer->Finish(true);

  if (manager->slots) {
    // Every worker is woken, busy or not: an idle one ends at once, a busy one after its
    // item (stopped at its next report) has been booked.
    for (uint32_t i = 0; i < manager->workerCount; ++i) manager->slots[i].wake.Set();
    for (uint32_t i = 0; i < manager->workerCount; ++i) {
      if (manager->slots[i].thread.joinable()) manager->slots[i].thread.join();
    }
  }
  if (manager->dispatcher.joinable()) {
    shared.itemDone.Set();
    manager->dispatcher.join();
  }
  // The converted and skipped items of albums that a stop kept from ending are told now, as they
  // are.
  TellEnded(shared, UntoldAlbumItems(manager->albums.get()));
  // Only now: until it is joined, the dispatcher walks the slots and reads the count.
  manager->slots.reset();
  manager->workerCount = 0;
  manager->shared.committer = nullptr;
  manager->committer.reset();
  if (postExitNotice && manager->job && manager->job->postJobDone) {
    manager->job->postJobDone(JOB_END_EXIT);
  }
  return 1;
}

int32_t DestroyConversionManager(ConversionManager* manager) {
  if (manager == nullptr) return 0;
  if (StopConversionManager(manager, false) == 0) return 0;
  ResetTaskbar(manager->taskbar);
  manager->taskbar = nullptr;
  if (manager->job) FreeConversionItems(&manager->job->items);
  manager->job.reset();
  delete manager;
  return 1;
}

int32_t PauseWorkers(ConversionManager* manager) {
  if (manager == nullptr) return 0;
  std::lock_guard<std::mutex> hold(manager->shared.pauseLock);
  manager->shared.paused = true;
  return 1;
}

int32_t ResumeWorkers(ConversionManager* manager) {
  if (manager == nullptr) return 0;
  {
    std::lock_guard<std::mutex> hold(manager->shared.pauseLock);
    manager->shared.paused = false;
  }
  manager->shared.pauseChanged.notify_all();
  return 1;
}

const ConversionJob* ConversionManagerJob(const ConversionManager* manager) {
  return manager == nullptr ? nullptr : manager->job.get();
}

uint32_t ConversionManagerWorkers(const ConversionManager* manager) {
  return manager == nullptr ? 0 : manager->workerCount;
}

int32_t ReportProgress(uint32_t done, uint32_t total, void* context) {
  WorkerSlot* slot = static_cast<WorkerSlot*>(context);
  if (slot == nullptr) return 0;
  ManagerShared& shared = *slot->shared;
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    if (slot->total == 0) {
      slot->total = total;
      shared.currentTotal.store(shared.currentTotal.load(std::memory_order_relaxed) + total,
                                std::memory_order_relaxed);
    }
    // Old value out, new value in: the same as adding the increase, and it keeps the
    // sum right even if a report ever went backwards.
    shared.currentDone.store(shared.currentDone.load(std::memory_order_relaxed) - slot->done + done,
                             std::memory_order_relaxed);
    slot->done = done;
  }
  {
    std::unique_lock<std::mutex> hold(shared.pauseLock);
    shared.pauseChanged.wait(hold, [&] { return !shared.paused || shared.runFlag.load() == 0; });
  }
  return shared.runFlag.load();
}

}  // namespace tonmerle
