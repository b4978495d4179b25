/*
 * A flag under a mutex carries the signal, so a Set() with nobody waiting is kept, and several
 * before one wait count once.
 */
#include "platform/event.h"

namespace tonmerle {

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // The flag decides, not the wake-up: a spurious one goes on waiting.
  if (!cv_.wait_for(hold, timeout, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  cv_.wait(hold, [this] { return signalled_; });
  signalled_ = false;
}

}  // namespace tonmerle
