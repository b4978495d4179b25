#include "platform/standard_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tonmerle {
namespace {

std::mutex peekLock;
std::vector<unsigned char> peeked;  // the first bytes of standard input, read so far
bool peekEnded = false;             // the stream ended within them

// The stop: a flag, and a pipe that becomes readable for good, so that a poll() wakes.
std::atomic<bool> stopped{false};
std::once_flag stopPipeMade;
int stopPipe[2] = {-1, -1};

int StopReadEnd() {
  std::call_once(stopPipeMade, [] {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe[0] = stopPipe[1] = -1;
  });
  return stopPipe[0];
}

enum Wait { WAIT_READY, WAIT_STOPPED, WAIT_FAILED };

// Waits until `fd` reports one of `events` (or an error or hang-up, which poll() always
// reports) or the stop. Without a stop pipe (no descriptor was left for it) the flag is
// looked at every tenth of a second.
Wait WaitFor(int fd, short events) {
  const int stop = StopReadEnd();
  for (;;) {
    if (stopped.load()) return WAIT_STOPPED;
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, stop >= 0 ? 2 : 1, stop >= 0 ? -1 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    if (stopped.load() || (stop >= 0 && fds[1].revents != 0)) return WAIT_STOPPED;
    if (fds[0].revents != 0) return WAIT_READY;
  }
}

// Writes all of `bytes` to `fd`, in pieces of at most `piece` bytes each made only once
// poll() says the descriptor takes more, so that no write blocks past a stop. 0, the
// errno value of the failed write, or ECANCELED for a stop.
int WriteAll(int fd, const unsigned char* bytes, size_t count, size_t piece) {
  size_t done = 0;
  while (done < count) {
    const Wait wait = WaitFor(fd, POLLOUT);
    if (wait == WAIT_STOPPED) return ECANCELED;
    if (wait == WAIT_FAILED) return errno;
    const ssize_t n = ::write(fd, bytes + done, std::min(piece, count - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// One relay: its thread, and how it ended (written by the thread before it ends).
struct Relay {
  std::thread thread;
  int error = 0;
  bool stopped = false;
};

std::mutex relayLock;
Relay inputRelay;
Relay outputRelay;

constexpr size_t kRelayBytes = 65536;

// A relay's write to a pipe whose reader has gone fails with EPIPE; the SIGPIPE that comes
// with it is held back in the relay's thread, where it is never taken, so that it cannot
// end a process that has not chosen to ignore it.
void HoldBackBrokenPipes() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Standard input (`source`) into the pipe's write end (`sink`, non-blocking) until the
// input ends, the pipeline closes its end or a stop comes.
void RelayInput(int sink, int source, Relay* relay) {
  HoldBackBrokenPipes();
  std::vector<unsigned char> buffer(kRelayBytes);
  const int stop = StopReadEnd();
  for (;;) {
    // The sink is watched too: a pipeline that has closed its end wants no more.
    pollfd fds[3] = {{source, POLLIN, 0}, {sink, 0, 0}, {stop, POLLIN, 0}};
    if (stopped.load()) {
      relay->stopped = true;
      break;
    }
    const int ready = ::poll(fds, stop >= 0 ? 3 : 2, stop >= 0 ? -1 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      relay->error = errno;
      break;
    }
    if (stopped.load() || (stop >= 0 && fds[2].revents != 0)) {
      relay->stopped = true;
      break;
    }
    if (fds[1].revents != 0) break;  // the pipeline has closed its end
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      relay->error = errno;
      break;
    }
    if (n == 0) break;
    const int failure = WriteAll(sink, buffer.data(), static_cast<size_t>(n), kRelayBytes);
    if (failure == ECANCELED) relay->stopped = true;
    if (failure != 0) break;  // EPIPE: the pipeline has closed its end
  }
  ::close(sink);
  ::close(source);
}

// The pipe's read end (`source`) into standard output (`sink`) until the pipeline closes
// its end. Into a pipe or a socket only PIPE_BUF bytes are written at a time, each once
// poll() has said there is room, so that no write blocks. After a failed write or a stop
// the source is closed, so that the pipeline's next write fails.
void RelayOutput(int source, int sink, Relay* relay) {
  HoldBackBrokenPipes();
  struct stat st {};
  const bool pipeLike = ::fstat(sink, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  const size_t piece = pipeLike ? PIPE_BUF : kRelayBytes;
  std::vector<unsigned char> buffer(kRelayBytes);
  for (;;) {
    const Wait wait = WaitFor(source, POLLIN);
    if (wait == WAIT_STOPPED) {
      relay->stopped = true;
      break;
    }
    if (wait == WAIT_FAILED) {
      relay->error = errno;
      break;
    }
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      relay->error = errno;
      break;
    }
    if (n == 0) break;  // the pipeline has closed its end: everything went through
    const int failure = WriteAll(sink, buffer.data(), static_cast<size_t>(n), piece);
    if (failure == ECANCELED) {
      relay->stopped = true;
      break;
    }
    if (failure != 0) {
      relay->error = failure;
      break;
    }
  }
  ::close(source);
  ::close(sink);
}

void Join(Relay* relay) {
  if (relay->thread.joinable()) relay->thread.join();
}

// Starts `relay` over a pipe of its own: `run` moves bytes between its end of the pipe
// (non-blocking) and a duplicate of the standard descriptor `standard`. The pipe's other
// end, `pipelineEnd` (0 the read end, 1 the write end), is for the pipeline; -1, with
// nothing left open, when anything fails.
int StartRelay(Relay* relay, int standard, int pipelineEnd,
               void (*run)(int own, int standard, Relay* relay)) {
  Join(relay);
  const int duplicate = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return -1;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ::close(duplicate);
    return -1;
  }
  const int own = ends[1 - pipelineEnd];
  const int flags = ::fcntl(own, F_GETFL);
  bool started = flags >= 0 && ::fcntl(own, F_SETFL, flags | O_NONBLOCK) == 0;
  if (started) {
    *relay = Relay();
    try {
      relay->thread = std::thread(run, own, duplicate, relay);
    } catch (...) {
      started = false;
    }
  }
  if (!started) {
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(duplicate);
    return -1;
  }
  return ends[pipelineEnd];
}

}  // namespace

int64_t PeekStandardInput(void* buffer, uint32_t bytes) {
  std::lock_guard<std::mutex> hold(peekLock);
  while (peeked.size() < bytes && !peekEnded) {
    unsigned char chunk[4096];
    const size_t want = std::min<size_t>(sizeof chunk, bytes - peeked.size());
    const int64_t n = ReadWaking(STDIN_FILENO, chunk, static_cast<uint32_t>(want));
    if (n < 0) return n;
    if (n == 0) peekEnded = true;
    peeked.insert(peeked.end(), chunk, chunk + n);
  }
  const size_t copied = std::min<size_t>(bytes, peeked.size());
  if (copied > 0) std::memcpy(buffer, peeked.data(), copied);
  return static_cast<int64_t>(copied);
}

File TakeStandardInput() {
  std::lock_guard<std::mutex> hold(relayLock);
  const int fd = StartRelay(&inputRelay, STDIN_FILENO, 0, RelayInput);
  if (fd < 0) return File();
  std::lock_guard<std::mutex> holdPeek(peekLock);
  return File::Stream(fd, std::move(peeked));
}

File TakeStandardOutput() {
  std::lock_guard<std::mutex> hold(relayLock);
  const int fd = StartRelay(&outputRelay, STDOUT_FILENO, 1, RelayOutput);
  return fd < 0 ? File() : File::Stream(fd);
}

StreamsEnd FinishStandardStreams() {
  std::lock_guard<std::mutex> hold(relayLock);
  StreamsEnd end;
  for (Relay* relay : {&inputRelay, &outputRelay}) {
    if (!relay->thread.joinable()) continue;
    relay->thread.join();
    end.stopped = end.stopped || relay->stopped;
  }
  end.readError = inputRelay.error;
  end.writeError = outputRelay.error;
  inputRelay = Relay();
  outputRelay = Relay();
  return end;
}

void StopStandardStreams() {
  const int stop = StopReadEnd();
  stopped.store(true);
  if (stop >= 0) {
    const char byte = 0;
    while (::write(stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

bool StandardStreamsStopped() { return stopped.load(); }

int64_t ReadWaking(int fd, void* buffer, uint32_t bytes) {
  for (;;) {
    const Wait wait = WaitFor(fd, POLLIN);
    if (wait == WAIT_STOPPED) return kStreamStopped;
    if (wait == WAIT_FAILED) return -1;
    const ssize_t n = ::read(fd, buffer, bytes);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

}  // namespace tonmerle
