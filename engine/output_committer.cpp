#include "engine/output_committer.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "pipeline/rules.h"
#include "platform/thread_priority.h"

namespace tonmerle {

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
  CommitGroup(alone);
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
      if (waiting_.empty()) {
        ended_ = true;
        hold.unlock();
        changed_.notify_all();  // a Hand() waiting for room goes on by itself
        return;
      }
      group.swap(waiting_);  // waiting_ takes the group's (emptied) room
    }
    changed_.notify_all();  // room for the workers
    CommitGroup(group);
    group.clear();
  }
}

void OutputCommitter::CommitGroup(std::vector<Entry>& group) {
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
  // Keeps the outputs of `going` for which `step` succeeds; the others have failed.
  const auto keep = [&](auto step) {
    size_t kept = 0;
    for (size_t i : going) {
      if (step(*group[i].output)) {
        going[kept++] = i;
      } else {
        fail(i);
      }
    }
    going.resize(kept);
  };

  if (!going.empty() && !stopped()) {
    for (size_t i : going) group[i].output->StartFlush();
    keep([](OutputFile& output) { return output.Flush(); });
  }
  // A stop removes every output that has no name yet; one that has its name is kept.
  if (!going.empty() && stopped()) {
    for (size_t i : going) {
      group[i].output->Discard();
      outcomes[i].stopped = true;
    }
    going.clear();
  }
  keep([](OutputFile& output) { return output.MoveIntoPlace(); });
  // Folder by folder: the first flush of a folder writes every rename into it.
  std::stable_sort(going.begin(), going.end(), [&](size_t a, size_t b) {
    return group[a].output->destination().parent_path() <
           group[b].output->destination().parent_path();
  });
  keep([](OutputFile& output) { return output.FlushFolder(); });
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
