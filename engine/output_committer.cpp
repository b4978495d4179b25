#include "engine/output_committer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <utility>

#include "pipeline/rules.h"
#include "platform/thread_priority.h"

namespace tonmerle {

namespace {
// Flushes waited for at once beside the committer's thread. A handful is enough for a
// file system to gather them into one journal commit; more only adds threads.
constexpr uint32_t kCrewHelpers = 7;
// A group gathers for a moment before it is committed: every flush and folder sync costs
// the disk a commit of its own whatever the group's size, so a few larger groups cost far
// less than many of one or two outputs. An item's end is told that much later; the end of
// the job or a stop does not wait.
constexpr size_t kGatherOutputs = 32;
constexpr auto kGatherTime = std::chrono::milliseconds(50);
}  // namespace

// Threads that wait on the disk beside the committer's thread. Each round hands out the
// indices of one step through a shared counter; the caller takes its share too and
// returns once every helper is through with the round.
class OutputCommitter::Crew {
 public:
  // Starts up to `helpers` threads: as many as can be had (none is fine).
  explicit Crew(uint32_t helpers) {
    try {
      threads_.reserve(helpers);
      for (uint32_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Serve(); });
    } catch (...) {
      // Fewer helpers, or none: the caller does the rest of each round itself.
    }
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  void ForEach(size_t count, const std::function<void(size_t)>& step) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      step_ = &step;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      busy_ = threads_.size();
      ++round_;
    }
    start_.notify_all();
    Take(step, count);
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [this] { return busy_ == 0; });
    step_ = nullptr;
  }

 private:
  void Take(const std::function<void(size_t)>& step, size_t count) {
    for (size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) step(i);
  }
  void Serve() {
    LowerThreadPriority(kBackgroundNiceSteps);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      start_.wait(hold, [&] { return ending_ || round_ != seen; });
      if (ending_) return;
      seen = round_;
      const std::function<void(size_t)>* step = step_;
      const size_t count = count_;
      hold.unlock();
      Take(*step, count);
      hold.lock();
      if (--busy_ == 0) finished_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable start_;     // a round began, or the end
  std::condition_variable finished_;  // the last helper is through with its round
  const std::function<void(size_t)>* step_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t round_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

OutputCommitter::OutputCommitter(Done done, uint32_t mostWaiting)
    : done_(std::move(done)), mostWaiting_(std::max(mostWaiting, 1u)) {
  waiting_.reserve(mostWaiting_);
  thread_ = std::thread([this] { Run(); });
}

OutputCommitter::~OutputCommitter() { Finish(true); }

void OutputCommitter::Hand(uint32_t id, std::unique_ptr<OutputFile> output) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return waiting_.size() < mostWaiting_ || ended_; });
    if (!ended_) {
      try {
        waiting_.push_back(Entry{id, std::move(output)});
        hold.unlock();
        changed_.notify_all();
        return;
      } catch (const std::bad_alloc&) {
        // No room to wait in: committed here, alone, as after the end.
      }
    }
  }
  std::vector<Entry> alone;
  alone.push_back(Entry{id, std::move(output)});
  CommitGroup(alone, false);
}

void OutputCommitter::Finish(bool stop) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    finishing_ = true;
    stopping_ = stopping_ || stop;
  }
  changed_.notify_all();
  // A `done` that finishes the committer from its own thread must not wait for itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OutputCommitter::Run() {
  LowerThreadPriority(kBackgroundNiceSteps);
  std::vector<Entry> group;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return !waiting_.empty() || finishing_; });
      changed_.wait_for(hold, kGatherTime, [&] {
        return waiting_.size() >= std::min<size_t>(kGatherOutputs, mostWaiting_) || finishing_;
      });
      if (waiting_.empty()) {
        ended_ = true;
        hold.unlock();
        changed_.notify_all();  // a Hand() waiting for room goes on by itself
        crew_.reset();
        return;
      }
      group.swap(waiting_);  // waiting_ takes the group's (emptied) room
    }
    changed_.notify_all();  // room for the workers
    CommitGroup(group, true);
    group.clear();
  }
}

void OutputCommitter::ForEach(size_t count, const std::function<void(size_t)>& step, bool crewed) {
  if (count > 1 && crewed) {
    if (!crew_) {
      try {
        crew_ = std::make_unique<Crew>(kCrewHelpers);
      } catch (...) {
        // No crew: one after another, as below.
      }
    }
    if (crew_) {
      crew_->ForEach(count, step);
      return;
    }
  }
  for (size_t i = 0; i < count; ++i) step(i);
}

void OutputCommitter::CommitGroup(std::vector<Entry>& group, bool crewed) {
  const auto stopped = [this] {
    std::lock_guard<std::mutex> hold(lock_);
    return stopping_;
  };
  std::vector<CommitOutcome> outcomes(group.size());
  std::vector<size_t> going;  // the outputs still on their way, in hand-over order
  for (size_t i = 0; i < group.size(); ++i) {
    outcomes[i].id = group[i].id;
    outcomes[i].hadOutput = group[i].output != nullptr;
    if (outcomes[i].hadOutput) going.push_back(i);
  }
  const auto fail = [&](size_t i) { outcomes[i].detail = OutputDetail(*group[i].output); };
  // Keeps the outputs of `going` for which `step` succeeds; the others have failed. A
  // step that waits on the disk is taken for all of them at once.
  const auto keep = [&](auto step, bool atOnce) {
    std::vector<char> ok(going.size(), 0);
    const std::function<void(size_t)> each = [&](size_t k) {
      ok[k] = step(*group[going[k]].output) ? 1 : 0;
    };
    if (atOnce) {
      ForEach(going.size(), each, crewed);
    } else {
      for (size_t k = 0; k < going.size(); ++k) each(k);
    }
    size_t kept = 0;
    for (size_t k = 0; k < going.size(); ++k) {
      if (ok[k] != 0) {
        going[kept++] = going[k];
      } else {
        fail(going[k]);
      }
    }
    going.resize(kept);
  };

  if (!going.empty() && !stopped()) {
    for (size_t i : going) group[i].output->StartFlush();
    keep([](OutputFile& output) { return output.Flush(); }, true);
  }
  // A stop removes every output that has no name yet; one that has its name is kept.
  if (!going.empty() && stopped()) {
    for (size_t i : going) {
      group[i].output->Discard();
      outcomes[i].stopped = true;
    }
    going.clear();
  }
  keep([](OutputFile& output) { return output.MoveIntoPlace(); }, false);
  keep([](OutputFile& output) { return output.FlushFolder(); }, true);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (size_t i : going) {
    outcomes[i].committed = true;
    outcomes[i].committedAt = now;
  }
  for (Entry& entry : group) entry.output.reset();
  for (const CommitOutcome& outcome : outcomes) done_(outcome);
}

}  // namespace tonmerle
