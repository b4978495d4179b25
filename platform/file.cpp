#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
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
std::atomic<bool> unnamedRefused{false};
std::atomic<bool> flushesSkipped{false};

// Flushes the open folder `fd`; see SyncFolder.
int SyncFolderDescriptor(int fd) {
  if (flushesSkipped.load(std::memory_order_relaxed)) return 0;
  for (;;) {
    if (::fsync(fd) == 0) {
      folderSyncs.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    if (errno == EINTR) continue;
    // Some file systems (FUSE, network ones) cannot flush a folder, and a folder held
    // only as a reference (one the user may not list) cannot be flushed: nothing more
    // can be done there, and the rename is as safe as they make it.
    if (errno == EINVAL || errno == EOPNOTSUPP || errno == EROFS || errno == EBADF) return 0;
    return errno;
  }
}

}  // namespace

int SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder the user may write to but not list (a drop box) cannot be opened to flush.
  if (fd < 0) return errno == EACCES ? 0 : errno;
  const int failure = SyncFolderDescriptor(fd);
  ::close(fd);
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

namespace {

// Links followed from an output before it counts as a loop, as the system itself does.
constexpr int kMaxLinkHops = 40;
// Parents walked up from a folder looking for the root: deeper than any path can reach.
constexpr int kMaxFolderDepth = 4096;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
  bool operator<(const Identity& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

bool IdentityOf(int fd, Identity* identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *identity = Identity{st.st_dev, st.st_ino};
  return true;
}

// Opens `folder` (relative to the open folder `base`, or AT_FDCWD) as a folder, links on
// its path followed: for reading, or as a bare reference where the user may pass through
// but not list it. 0 or the errno value.
int OpenFolderAt(int base, const std::filesystem::path& folder, File* opened) {
  const char* path = folder.empty() ? "." : folder.c_str();
  int fd = ::openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  *opened = File(fd);
  return 0;
}

// Whether the open folder `fd` is the folder `root` or lies below it: its parents are
// walked up to the top of the tree. Judged on the folder itself, not on a path to it, so
// no link on a path can mislead it.
bool IsInside(int fd, const Identity& root) {
  Identity at;
  if (!IdentityOf(fd, &at)) return false;
  File parent;
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    if (at == root) return true;
    const int up =
        ::openat(depth == 0 ? fd : parent.Descriptor(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return false;
    parent = File(up);
    Identity above;
    if (!IdentityOf(up, &above) || above == at) return false;  // the top: ".." is itself
    at = above;
  }
  return false;
}

// The text of the link `name` in the open folder `folder`; false with errno set.
bool ReadLinkAt(int folder, const std::string& name, std::string* text) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  if (length < 0) return false;
  if (static_cast<size_t>(length) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  buffer.resize(static_cast<size_t>(length));
  *text = std::move(buffer);
  return true;
}

}  // namespace

int FindOutputPlace(const std::filesystem::path& target, const std::filesystem::path& root,
                    OutputPlace* place) {
  *place = OutputPlace{};
  std::filesystem::path current = target;
  File folder;
  if (const int failure = OpenFolderAt(AT_FDCWD, current.parent_path(), &folder)) return failure;
  Identity rootIdentity;
  if (root.empty()) {
    if (!IdentityOf(folder.Descriptor(), &rootIdentity)) return errno;
  } else {
    File rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder.IsOpen() || !IdentityOf(rootFolder.Descriptor(), &rootIdentity)) return errno;
  }
  for (int hop = 0;; ++hop) {
    if (!IsInside(folder.Descriptor(), rootIdentity)) return kLeadsOutsideRoot;
    const std::string name = current.filename().string();
    if (name.empty() || name == "." || name == "..") return EISDIR;
    struct stat st {};
    const bool exists = ::fstatat(folder.Descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (!exists || !S_ISLNK(st.st_mode)) {
      place->folder = std::move(folder);
      place->name = name;
      place->path = current;
      place->exists = exists;
      if (exists) {
        place->mode = st.st_mode;
        place->owner = st.st_uid;
        place->group = st.st_gid;
      }
      return 0;
    }
    if (hop == kMaxLinkHops) return ELOOP;
    // The link is read and its folder opened from the folder that holds it, not by a path
    // that could lead elsewhere by now.
    std::string text;
    if (!ReadLinkAt(folder.Descriptor(), name, &text)) return errno;
    const std::filesystem::path next = text;
    File nextFolder;
    const int base = next.is_absolute() ? AT_FDCWD : folder.Descriptor();
    if (const int failure = OpenFolderAt(base, next.parent_path(), &nextFolder)) return failure;
    folder = std::move(nextFolder);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

namespace {

// The bytes of a temporary name besides the final name: the prefix, 8 hexadecimal digits
// and a '-', and the suffix.
constexpr size_t kTemporaryHeadBytes = sizeof kTemporaryPrefix - 1 + 9;
constexpr size_t kTemporaryFixedBytes = kTemporaryHeadBytes + sizeof kTemporarySuffix - 1;

// A tag for temporary names, apart from the program-wide generator so that the encode
// pipeline's draws for serial numbers stay the only ones made from it.
unsigned TemporaryTag() {
  static std::atomic<unsigned> counter{0};
  const auto now =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 2654435761u) ^ (static_cast<unsigned>(::getpid()) << 16) ^ counter.fetch_add(1);
}

// The temporary name for the final name `name`, at most `limit` bytes (never less than
// the fixed parts): as much of the final name as fits, cut between characters.
std::string TemporaryName(const std::string& name, size_t limit) {
  char head[kTemporaryHeadBytes + 1];
  std::snprintf(head, sizeof head, "%s%08x-", kTemporaryPrefix, TemporaryTag());
  std::string temporary = head;
  size_t take =
      std::min(name.size(), limit > kTemporaryFixedBytes ? limit - kTemporaryFixedBytes : 0);
  while (take > 0 && take < name.size() &&
         (static_cast<unsigned char>(name[take]) & 0xC0) == 0x80) {
    --take;
  }
  temporary.append(name, 0, take);
  temporary += kTemporarySuffix;
  return temporary;
}

// A limit that leaves half as much of the final name, after a file system refused a name
// as too long (exFAT counts its limit in UTF-16 units, not bytes); 0 when nothing is left
// to take off.
size_t ShorterLimit(size_t limit) {
  if (limit <= kTemporaryFixedBytes) return 0;
  return kTemporaryFixedBytes + (limit - kTemporaryFixedBytes) / 2;
}

bool IsTemporaryName(std::string_view name) {
  const std::string_view prefix = kTemporaryPrefix;
  const std::string_view suffix = kTemporarySuffix;
  if (name.size() < kTemporaryFixedBytes || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  for (size_t i = prefix.size(); i + 1 < kTemporaryHeadBytes; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return name[kTemporaryHeadBytes - 1] == '-';
}

// Waits for the lock on a temporary file being written. A file system that has no locks
// has them for nobody, so a file left unlocked there is never taken for stale.
void LockTemporary(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Removes the temporary files in the open folder `folder` that no process is writing: those
// whose lock can be taken. A file is removed only while this holds its lock and only when
// the name still leads to it; a writer that made its file just before (and had not yet
// locked it) finds its name gone once it has the lock, and takes another.
void RemoveStaleTemporaries(int folder) {
  std::vector<std::string> names;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;  // a folder the user may not list
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  try {
    while (const dirent* entry = ::readdir(entries)) {
      if (IsTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
  } catch (const std::bad_alloc&) {
    // Those listed so far are looked at; the rest wait for another run.
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    File held(
        ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!held.IsOpen() || ::fstat(held.Descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(held.Descriptor(), LOCK_EX | LOCK_NB) != 0) continue;  // still being written
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
}

std::mutex sweptLock;
std::set<Identity> sweptFolders;  // guarded by sweptLock

// Looks through the open folder `folder` for temporary files left behind, once per folder
// until ForgetSweptFolders().
void SweepOnce(int folder) {
  Identity identity;
  if (!IdentityOf(folder, &identity)) return;
  try {
    std::lock_guard<std::mutex> hold(sweptLock);
    if (!sweptFolders.insert(identity).second) return;
  } catch (const std::bad_alloc&) {
    // Remembered nowhere: looked through now, and perhaps again.
  }
  RemoveStaleTemporaries(folder);
}

}  // namespace

void ForgetSweptFolders() {
  std::lock_guard<std::mutex> hold(sweptLock);
  sweptFolders.clear();
}

void RefuseUnnamedFiles(bool refuse) { unnamedRefused.store(refuse); }

void SkipDiskFlushes(bool skip) { flushesSkipped.store(skip); }

bool HandOverOutput(OutputFile& output, std::unique_ptr<OutputFile>* to) {
  if (to == nullptr || !output.IsOpen() || output.IsStream()) return false;
  OutputFile* taken = new (std::nothrow) OutputFile(std::move(output));
  if (taken == nullptr) return false;
  to->reset(taken);
  return true;
}

OutputFile::~OutputFile() { Discard(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      place_(std::move(other.place_)),
      target_(std::move(other.target_)),
      temporaryName_(std::move(other.temporaryName_)),
      temporary_(std::move(other.temporary_)),
      nameLimit_(other.nameLimit_),
      flushed_(other.flushed_),
      placed_(other.placed_),
      error_(other.error_) {
  // Nothing of the output stays with `other`: its Discard() must not touch the file.
  other.temporaryName_.clear();
  other.temporary_.clear();
  other.place_ = OutputPlace{};
  other.flushed_ = false;
  other.placed_ = false;
}

bool OutputFile::Fail(int code) {
  Discard();
  error_ = code;
  return false;
}

bool OutputFile::Prepare(const std::filesystem::path& target, const std::filesystem::path& root) {
  Discard();
  target_ = target;
  error_ = 0;
  if (const int failure = FindOutputPlace(target, root, &place_)) return Fail(failure);
  const int folder = place_.folder.Descriptor();

  // A name the file system cannot hold would otherwise be found out only by the final
  // rename, after all the work.
  errno = 0;
  const long nameMax = ::fpathconf(folder, _PC_NAME_MAX);
  if (nameMax < 0 && errno != 0) return Fail(errno);
  if (nameMax >= 0 && place_.name.size() > static_cast<size_t>(nameMax)) {
    return Fail(ENAMETOOLONG);
  }
  nameLimit_ = nameMax >= 0 ? static_cast<size_t>(nameMax) : NAME_MAX;

  // A rename would put a file in the place of a device node, a FIFO or a socket.
  if (place_.exists && !S_ISREG(place_.mode) && !S_ISDIR(place_.mode)) return Fail(EEXIST);
  // The rename would replace a file that the user could not have opened for writing;
  // refuse as opening it would.
  if (place_.exists && S_ISREG(place_.mode) &&
      ::faccessat(folder, place_.name.c_str(), W_OK, 0) != 0) {
    return Fail(errno);
  }
  SweepOnce(folder);
  return true;
}

// Gives the new file the earlier file's owner, group and permission bits. The owner
// goes first, as a change of owner clears set-user-ID bits; an owner or group the user
// may not give is left as it is, and the bits are set all the same.
void OutputFile::TakeOverOwnership() {
  if (!place_.exists || !S_ISREG(place_.mode)) return;
  const int fd = file_.Descriptor();
  if (::fchown(fd, place_.owner, place_.group) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), place_.group) != 0) {
    // Neither is permitted: the new file stays the user's own.
  }
  if (::fchmod(fd, place_.mode & 07777) != 0) {
    // Still created with 0600 for a replacement, so nothing is left more open.
  }
}

namespace {
// While being written the file is the user's alone when it replaces another; a new
// output gets the usual mode.
mode_t CreationMode(const OutputPlace& place) {
  return place.exists && S_ISREG(place.mode) ? 0600 : 0666;
}
}  // namespace

bool OutputFile::OpenUnnamed(bool* refused) {
  *refused = true;
#ifdef O_TMPFILE
  if (!unnamedRefused.load()) {
    const int fd = ::openat(place_.folder.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            CreationMode(place_));
    if (fd >= 0) {
      file_ = File(fd);
      LockTemporary(fd);
      TakeOverOwnership();
      return true;
    }
    // Old kernels report EISDIR, file systems without the feature EOPNOTSUPP or EINVAL:
    // the folder stays open for a named file.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    *refused = false;
    return Fail(errno);
  }
#endif
  return false;
}

bool OutputFile::OpenNamed() {
  const int folder = place_.folder.Descriptor();
  size_t limit = nameLimit_;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = TemporaryName(place_.name, limit);
    File created(::openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          CreationMode(place_)));
    if (!created.IsOpen()) {
      if (errno == ENAMETOOLONG && ShorterLimit(limit) != 0) {
        limit = ShorterLimit(limit);
        continue;
      }
      if (errno == EEXIST) continue;
      return Fail(errno);
    }
    LockTemporary(created.Descriptor());
    // A run clearing the folder may have taken the file for one left behind between its
    // creation and the lock: its name is gone then, and another is made.
    struct stat opened {
    }, named{};
    if (::fstat(created.Descriptor(), &opened) != 0 ||
        ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      continue;
    }
    file_ = std::move(created);
    temporaryName_ = name;
    temporary_ = place_.path.parent_path() / name;
    TakeOverOwnership();
    return true;
  }
  return Fail(EEXIST);
}

// Gives the unnamed file a temporary name in its folder, so that it can be renamed over
// the destination. Through /proc any user may do this; the empty-path form needs
// privileges but serves where /proc is not mounted. False with errno set.
bool OutputFile::NameUnnamed() {
  const int fd = file_.Descriptor();
  const int folder = place_.folder.Descriptor();
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  size_t limit = nameLimit_;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = TemporaryName(place_.name, limit);
    int rc = ::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      temporaryName_ = name;
      temporary_ = place_.path.parent_path() / name;
      return true;
    }
    if (errno == ENAMETOOLONG && ShorterLimit(limit) != 0) {
      limit = ShorterLimit(limit);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool OutputFile::Create(const std::filesystem::path& target, const std::filesystem::path& root) {
  if (!Prepare(target, root)) return false;
  bool refused = false;
  if (OpenUnnamed(&refused)) return true;
  if (!refused) return false;
  return OpenNamed();
}

bool OutputFile::CreateNamed(const std::filesystem::path& target,
                             const std::filesystem::path& root) {
  return Prepare(target, root) && OpenNamed();
}

void OutputFile::OpenStream(File stream) {
  Discard();
  target_.clear();
  place_ = OutputPlace{};
  error_ = 0;
  file_ = std::move(stream);
}

bool OutputFile::Commit() {
  if (!file_.IsOpen()) return false;
  error_ = 0;
  return Flush() && MoveIntoPlace() && FlushFolder();
}

bool OutputFile::Flush() {
  if (!file_.IsOpen()) return false;
  if (file_.IsStream()) {
    // Every write that failed has been seen by its writer; a pipe has nothing to flush.
    if (file_.writeError() != 0) return Fail(file_.writeError());
  } else if (!flushesSkipped.load(std::memory_order_relaxed)) {
    while (::fsync(file_.Descriptor()) != 0) {
      if (errno != EINTR) return Fail(errno);
    }
  }
  flushed_ = true;
  return true;
}

void OutputFile::StartFlush() {
  if (!file_.IsOpen() || file_.IsStream() || flushesSkipped.load(std::memory_order_relaxed)) {
    return;
  }
  // Only a start: Flush() still waits for every byte and reports what went wrong.
  (void)::sync_file_range(file_.Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool OutputFile::MoveIntoPlace() {
  if (!file_.IsOpen() || !flushed_) return false;
  flushed_ = false;
  if (!file_.IsStream()) {
    const int folder = place_.folder.Descriptor();
    if (temporaryName_.empty() && !NameUnnamed()) return Fail(errno);
    // Whatever stands under the name now is replaced in the folder checked, never
    // followed; only a device node, a FIFO or a socket put there meanwhile stays.
    struct stat st {};
    if (::fstatat(folder, place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Fail(EEXIST);
    }
    if (::renameat(folder, temporaryName_.c_str(), folder, place_.name.c_str()) != 0) {
      return Fail(errno);
    }
    temporaryName_.clear();
    temporary_.clear();
  }
  // The lock is held until the file has its name, so no other run takes it for stale.
  if (!file_.Close()) return Fail(errno);
  placed_ = true;
  return true;
}

bool OutputFile::FlushFolder() {
  if (!placed_) return false;
  placed_ = false;
  // The new name is on the disk only once the folder is: until then a power cut could
  // take back a conversion already reported finished.
  const int failure = place_.folder.IsOpen() ? SyncFolderDescriptor(place_.folder.Descriptor()) : 0;
  place_.folder.Close();
  if (failure != 0) return Fail(failure);
  return true;
}

void OutputFile::Discard() {
  // Removed while its lock is held, so that no other run can take the name meanwhile.
  if (!temporaryName_.empty()) {
    ::unlinkat(place_.folder.Descriptor(), temporaryName_.c_str(), 0);
    temporaryName_.clear();
    temporary_.clear();
  }
  file_.Close();
  place_.folder.Close();
  flushed_ = false;
  placed_ = false;
}

}  // namespace tonmerle
