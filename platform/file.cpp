#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace tonmerle {

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_),
      writeError_(other.writeError_),
      stream_(other.stream_),
      prefix_(std::move(other.prefix_)),
      prefixUsed_(other.prefixUsed_) {
  other.fd_ = -1;
  other.stream_ = false;
  other.prefixUsed_ = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    writeError_ = other.writeError_;
    stream_ = other.stream_;
    prefix_ = std::move(other.prefix_);
    prefixUsed_ = other.prefixUsed_;
    other.fd_ = -1;
    other.stream_ = false;
    other.prefixUsed_ = 0;
  }
  return *this;
}

File File::Stream(int fd, std::vector<unsigned char> prefix) {
  File file(fd);
  file.stream_ = fd >= 0;
  file.prefix_ = std::move(prefix);
  return file;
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
  if (prefixUsed_ < prefix_.size()) {
    done = static_cast<uint32_t>(std::min<size_t>(bytes, prefix_.size() - prefixUsed_));
    std::memcpy(out, prefix_.data() + prefixUsed_, done);
    prefixUsed_ += done;
  }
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
      writeError_ = errno;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) {
      writeError_ = ENOSPC;  // a device that takes nothing more is full
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

bool File::Seek(int64_t offset, int whence) {
  if (fd_ < 0 || stream_) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), whence) >= 0;
}

bool File::Size(uint64_t* size) const {
  if (fd_ < 0 || stream_) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Close() {
  stream_ = false;
  prefix_.clear();
  prefixUsed_ = 0;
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

namespace {
std::atomic<uint64_t> folderSyncs{0};
}  // namespace

int SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder the user may write to but not list (a drop box) cannot be opened to flush.
  if (fd < 0) return errno == EACCES ? 0 : errno;
  int failure = 0;
  bool flushed = false;
  while (!flushed) {
    if (::fsync(fd) == 0) {
      flushed = true;
    } else if (errno != EINTR) {
      // Some file systems (FUSE, network ones) cannot flush a folder: nothing more can be
      // done there, and the rename is as safe as they make it.
      if (errno != EINVAL && errno != EOPNOTSUPP && errno != EROFS) failure = errno;
      break;
    }
  }
  ::close(fd);
  if (flushed) folderSyncs.fetch_add(1, std::memory_order_relaxed);
  return failure;
}

uint64_t FolderSyncs() { return folderSyncs.load(std::memory_order_relaxed); }

uint32_t LowSize32(const File& file) {
  uint64_t size = 0;
  if (!file.Size(&size)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(size);
}

uint32_t ProgressUnits(uint64_t done, uint64_t whole) {
  unsigned shift = 0;
  while ((whole >> shift) > 0xFFFFFFFFull) ++shift;
  return static_cast<uint32_t>(std::min(done, whole) >> shift);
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

// A hidden name of at most `limit` bytes (at least two, the shortest hidden name):
// ".1a2b3c4d.part" where that fits, else a dot and as many random letters as fit, so
// that a temporary name never fails where the destination's own name would not.
std::string TemporaryName(size_t limit) {
  if (limit >= 14) {
    char name[16];
    std::snprintf(name, sizeof name, ".%08x.part", TemporaryTag());
    return name;
  }
  static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".";
  unsigned tag = TemporaryTag();
  for (size_t i = 1; i < std::max<size_t>(limit, 2); ++i) {
    if (tag < 36) tag = TemporaryTag() | 0x80000000u;  // fresh letters once used up
    name += kLetters[tag % 36];
    tag /= 36;
  }
  return name;
}

}  // namespace

bool ResolveLinks(const std::filesystem::path& path, std::filesystem::path* resolved) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = current;
      return true;
    }
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(current, error);
    if (error) {
      errno = error.value();
      return false;
    }
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  errno = ELOOP;
  return false;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(int code) {
  file_.Close();
  error_ = code;
  return false;
}

bool OutputFile::Prepare(const std::filesystem::path& target) {
  Discard();
  target_ = target;
  replaces_ = false;
  error_ = 0;
  if (!ResolveLinks(target, &destination_)) return Fail(errno);
  folder_ = destination_.parent_path();
  if (folder_.empty()) folder_ = ".";

  // A name the file system cannot hold would otherwise be found out only by the final
  // rename, after all the work.
  const size_t nameLength = destination_.filename().string().size();
  errno = 0;
  const long nameMax = ::pathconf(folder_.c_str(), _PC_NAME_MAX);
  if (nameMax < 0 && errno != 0) return Fail(errno);  // no such folder, no access
  if (nameLength == 0) return Fail(EISDIR);
  if (nameMax >= 0 && nameLength > static_cast<size_t>(nameMax)) return Fail(ENAMETOOLONG);
  nameLimit_ = nameLength;

  struct stat st {};
  const bool exists = ::stat(destination_.c_str(), &st) == 0;
  // A rename would put a file in the place of a device node, a FIFO or a socket.
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(EEXIST);
  if (exists && S_ISREG(st.st_mode)) {
    // The rename would replace a file that the user could not have opened for writing;
    // refuse as opening it would.
    if (::access(destination_.c_str(), W_OK) != 0) return Fail(errno);
    replaces_ = true;
    mode_ = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
  }
  return true;
}

// Gives the new file the earlier file's owner, group and permission bits. The owner
// goes first, as a change of owner clears set-user-ID bits; an owner or group the user
// may not give is left as it is, and the bits are set all the same.
void OutputFile::TakeOverOwnership() {
  if (!replaces_) return;
  const int fd = file_.Descriptor();
  if (::fchown(fd, owner_, group_) != 0 && ::fchown(fd, static_cast<uid_t>(-1), group_) != 0) {
    // Neither is permitted: the new file stays the user's own.
  }
  if (::fchmod(fd, mode_) != 0) {
    // Still created with 0600 for a replacement, so nothing is left more open.
  }
}

// While being written the file is the user's alone when it replaces another; a new
// output gets the usual mode.
bool OutputFile::OpenUnnamed(bool* refused) {
  *refused = false;
#ifdef O_TMPFILE
  const int fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, replaces_ ? 0600 : 0666);
  if (fd >= 0) {
    file_ = File(fd);
    TakeOverOwnership();
    return true;
  }
  // Old kernels report EISDIR, file systems without the feature EOPNOTSUPP or EINVAL.
  *refused = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
  return Fail(errno);
#else
  *refused = true;
  return Fail(EOPNOTSUPP);
#endif
}

bool OutputFile::OpenNamed() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = folder_ / TemporaryName(nameLimit_);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          replaces_ ? 0600 : 0666);
    if (fd >= 0) {
      file_ = File(fd);
      temporary_ = std::move(candidate);
      TakeOverOwnership();
      return true;
    }
    if (errno != EEXIST) return Fail(errno);
  }
  return Fail(EEXIST);
}

// Gives the unnamed file a hidden name beside the destination, so that it can be renamed
// over it. Through /proc any user may do this; the empty-path form needs privileges but
// serves where /proc is not mounted.
bool OutputFile::NameUnnamed() {
  const int fd = file_.Descriptor();
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = folder_ / TemporaryName(nameLimit_);
    int rc = ::linkat(AT_FDCWD, self, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) {
      rc = ::linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH);
    }
    if (rc == 0) {
      temporary_ = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool OutputFile::Create(const std::filesystem::path& target) {
  if (!Prepare(target)) return false;
  bool refused = false;
  if (OpenUnnamed(&refused)) return true;
  if (!refused) return false;
  error_ = 0;
  return OpenNamed();
}

bool OutputFile::CreateNamed(const std::filesystem::path& target) {
  return Prepare(target) && OpenNamed();
}

void OutputFile::OpenStream(File stream) {
  Discard();
  target_.clear();
  destination_.clear();
  error_ = 0;
  file_ = std::move(stream);
}

bool OutputFile::Commit() {
  if (!file_.IsOpen()) return false;
  if (file_.IsStream()) {
    // Every write that failed has been seen by its writer; a pipe has nothing to flush.
    const int failure = file_.writeError();
    file_.Close();
    error_ = failure;
    return failure == 0;
  }
  bool ok = ::fsync(file_.Descriptor()) == 0;
  if (ok && temporary_.empty()) ok = NameUnnamed();
  int failure = ok ? 0 : errno;
  if (!file_.Close() && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok && !temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  // The new name is on the disk only once the folder is: until then a power cut could
  // take back a conversion already reported finished.
  if (ok) {
    failure = SyncFolder(folder_);
    ok = failure == 0;
  }
  error_ = failure;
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
