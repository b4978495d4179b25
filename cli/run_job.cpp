#include "cli/run_job.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/progress_line.h"
#include "platform/standard_stream.h"

namespace tonmerle {
namespace {

// What the main thread waits on: the end of the job (from the dispatcher), a signal (from
// the signal thread) and changes to show (from the display).
struct RunState {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  int signal = 0;
  uint64_t version = 0;  // counts the changes of `line`
  ProgressLine line;
};

// Only records what to show: the main thread draws.
class RecordingDisplay final : public ProgressDisplay {
 public:
  explicit RecordingDisplay(RunState* state) : state_(state) {}
  void ShowCurrentFile(const std::filesystem::path& input) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->line.currentFile = input.string();
    ++state_->version;
  }
  void ShowFileProgress(double fraction) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->line.fileFraction = fraction;
    ++state_->version;
  }
  void ShowJobProgress(double fraction) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->line.jobFraction = fraction;
    ++state_->version;
  }
  void ShowBytesRead(uint64_t bytes) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->line.bytesRead = bytes;
    ++state_->version;
  }
  void ItemEnded(const ConversionItem& item) override {
    if (itemEnded) itemEnded(item);
  }
  // Set before the job starts, read by the workers.
  std::function<void(const ConversionItem&)> itemEnded;

 private:
  RunState* state_;
};

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
    // Blocked, an ignored signal would still reach sigwait(): it is left out instead.
    struct sigaction action {};
    if (sigaction(stop, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, stop);
  }
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

struct JobRunner::State {
  RunState run;
  RecordingDisplay display{&run};
  sigset_t signals;
  // Takes the stop signals synchronously, reports the first to the waiting thread and
  // ends the waits on standard streams; ends on the SIGUSR1 that its owner sends once
  // `ending` is set (one from outside is taken and goes unheeded).
  std::thread signalThread;
  std::atomic<bool> ending{false};

  explicit State(const sigset_t& stopSignals) : signals(stopSignals) {
    signalThread = std::thread([this] { WatchSignals(); });
  }
  ~State() {
    ending.store(true);
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
  }

  void WatchSignals() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) return;
      if (signal == SIGUSR1) {
        if (ending.load()) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(run.lock);
        if (run.signal == 0) run.signal = signal;
      }
      // Only now: a wait that this ends finds the signal recorded.
      StopStandardStreams();
      run.changed.notify_all();
    }
  }
};

JobRunner::JobRunner(const sigset_t& stopSignals) : state_(std::make_unique<State>(stopSignals)) {}

JobRunner::~JobRunner() = default;

JobRun JobRunner::Run(std::unique_ptr<ConversionJob>& job, bool showProgress, uint32_t workers,
                      std::function<void(const ConversionItem&)> itemEnded) {
  RunState& state = state_->run;
  state_->display.itemEnded = std::move(itemEnded);
  job->display = &state_->display;
  job->postJobDone = [&state](int32_t outcome) {
    if (outcome != JOB_END_FINISHED) return;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.finished = true;
    }
    state.changed.notify_all();
  };

  JobRun run;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    run.signal = state.signal;
  }
  if (job->items.count == 0 || run.signal != 0) return run;
  run.manager = StartConversionManager(job, nullptr, workers);
  if (run.manager == nullptr) {
    run.started = false;
    return run;
  }

  uint64_t drawn = 0;
  std::unique_lock<std::mutex> hold(state.lock);
  while (!state.finished && state.signal == 0) {
    state.changed.wait_for(hold, std::chrono::milliseconds(100));
    if (showProgress && state.version != drawn && !state.finished && state.signal == 0) {
      drawn = state.version;
      const ProgressLine line = state.line;
      hold.unlock();
      DrawProgressLine(line);
      hold.lock();
    }
  }
  run.signal = state.signal;
  hold.unlock();
  // After a finished job this only joins the threads; after a signal it stops the
  // items being converted, whose outputs the pipelines remove, and starts no other.
  StopConversionManager(run.manager.get(), false);
  if (showProgress) ClearProgressLine();
  return run;
}

}  // namespace tonmerle
