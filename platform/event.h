// A small auto-reset event: Set() wakes one waiter (or the next one to wait), and the
// wake consumes the signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tonmerle {

class AutoResetEvent {
 public:
  void Set();
  // Waits until the event is set or the timeout passes. True when it was set (the
  // signal is consumed), false on timeout.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace tonmerle
