#include "platform/standard_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tonmerle {
namespace {

std::mutex peekLock;
std::vector<unsigned char> peeked;  // the first bytes of standard input, read so far
bool peekEnded = false;             // the stream ended within them

}  // namespace

int64_t PeekStandardInput(void* buffer, uint32_t bytes) {
  std::lock_guard<std::mutex> hold(peekLock);
  while (peeked.size() < bytes && !peekEnded) {
    unsigned char chunk[4096];
    const size_t want = std::min<size_t>(sizeof chunk, bytes - peeked.size());
    const ssize_t n = ::read(STDIN_FILENO, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) peekEnded = true;
    peeked.insert(peeked.end(), chunk, chunk + n);
  }
  const size_t copied = std::min<size_t>(bytes, peeked.size());
  if (copied > 0) std::memcpy(buffer, peeked.data(), copied);
  return static_cast<int64_t>(copied);
}

File TakeStandardInput() {
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return File();
  std::lock_guard<std::mutex> hold(peekLock);
  return File::Stream(fd, std::move(peeked));
}

File TakeStandardOutput() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return File();
  return File::Stream(fd);
}

}  // namespace tonmerle
