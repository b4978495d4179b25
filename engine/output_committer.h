// OutputCommitter: the ends of items are booked on a thread of its own, and the finished
// outputs among them are flushed to the disk and named there in groups, so that a worker
// hands over an item it has finished and starts its next one at once instead of waiting
// for the disk.
//
// Workers hand over every ended item (Hand), with its finished output when it has one: a
// file written whole whose commit has not begun (HandOverOutput). The committer takes all
// that has been handed over since its last group as its next group and, for the outputs
// among them, in this order: starts the contents of every file for the disk at once
// (StartFlush), flushes each file (Flush), names each (MoveIntoPlace), and flushes each
// folder touched (FlushFolder: the first flush of a folder writes what every rename into
// it changed, the others find nothing left to write). Only then is `done` called for every
// entry of the group, in the order they were handed over. So an output is on the disk
// before it has its name, an output reported committed survives a power cut, and what
// `done` books for an item (a result, a report line, a count) never runs ahead of the
// disk.
//
// Finish(stop) ends the committer: without a stop, after every entry has been done; with
// a stop, the outputs not yet named are removed and reported as stopped. Entries handed
// over after Finish() are done at once, the same way.
//
// Memory and open files stay bounded: Hand() waits while `mostWaiting` entries wait for
// the next group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace tonmerle {

// What became of one handed-over entry.
struct CommitOutcome {
  uint32_t id = 0;          // as given to Hand()
  bool hadOutput = false;   // an output was handed over with it
  bool committed = false;   // hadOutput: the output stands under its name on the disk
  bool stopped = false;     // hadOutput: a stop came first; the output was removed
  int32_t detail = 0;       // hadOutput, neither committed nor stopped: the errno value, or
                            // DETAIL_LINK_OUTSIDE, of the step that failed (the temporary
                            // file is removed; after a failed folder flush the file stands)
  int64_t committedAt = 0;  // committed: when, in nanoseconds since the epoch (UTC)
};

class OutputCommitter {
 public:
  using Done = std::function<void(const CommitOutcome&)>;
  static constexpr uint32_t kMostWaiting = 64;

  // Starts the committer's thread; throws what std::thread throws when it cannot.
  explicit OutputCommitter(Done done, uint32_t mostWaiting = kMostWaiting);
  // Finish(true).
  ~OutputCommitter();
  OutputCommitter(const OutputCommitter&) = delete;
  OutputCommitter& operator=(const OutputCommitter&) = delete;

  // Hands over an ended item, `output` null when it has none to commit. Waits while the
  // committer has `mostWaiting` entries waiting.
  void Hand(uint32_t id, std::unique_ptr<OutputFile> output);
  // Ends the committer as described above and waits for its thread. Idempotent.
  void Finish(bool stop);

 private:
  struct Entry {
    uint32_t id = 0;
    std::unique_ptr<OutputFile> output;
  };
  void Run();
  void CommitGroup(std::vector<Entry>& group);

  Done done_;
  const uint32_t mostWaiting_;
  std::mutex lock_;
  std::condition_variable changed_;  // an entry came, room was made, or the end was asked
  std::vector<Entry> waiting_;
  bool finishing_ = false;
  bool stopping_ = false;
  bool ended_ = false;  // the thread has returned; later entries are done at once
  std::thread thread_;
};

}  // namespace tonmerle
