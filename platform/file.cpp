#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace tonmerle {

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::OpenRead(const std::filesystem::path& path) {
  // Non-blocking for the open alone: a FIFO or a device would otherwise hold the caller
  // until a writer appears. Only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return File();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return File();
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return File();
  }
  return File(fd);
}

int64_t File::Read(void* buffer, uint32_t bytes) {
  if (fd_ < 0) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < bytes) {
    ssize_t n = ::read(fd_, out + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int64_t File::Write(const void* buffer, uint32_t bytes) {
  if (fd_ < 0) return -1;
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(fd_, in + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

bool File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), whence) >= 0;
}

bool File::Size(uint64_t* size) const {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

bool PathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool DeletePath(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

uint32_t LowSize32(const File& file) {
  uint64_t size = 0;
  if (!file.Size(&size)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(size);
}

namespace {

// A tag for temporary names, apart from the program-wide generator so that the encode
// pipeline's draws for serial numbers stay the only ones made from it.
unsigned TemporaryTag() {
  static std::atomic<unsigned> counter{0};
  const auto now =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 2654435761u) ^ (static_cast<unsigned>(::getpid()) << 16) ^ counter.fetch_add(1);
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::filesystem::path& target) {
  Discard();
  const std::filesystem::path folder = target.parent_path();
  // The temporary name carries the target's name where it fits within the usual 255-byte
  // limit of a file name; a longer one falls back to a neutral name.
  std::string name = target.filename().string();
  if (name.size() > 200) name = "tonmerle";
  // A hidden name in the same folder, so the final rename never crosses file systems.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "%08x", TemporaryTag());
    std::filesystem::path candidate = folder / ("." + name + "." + tag + ".part");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      file_ = File(fd);
      target_ = target;
      temporary_ = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OutputFile::Commit() {
  if (!file_.IsOpen()) return false;
  bool ok = ::fsync(file_.Descriptor()) == 0;
  ok = file_.Close() && ok;
  if (ok) ok = ::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  return ok;
}

void OutputFile::Discard() {
  file_.Close();
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace tonmerle
