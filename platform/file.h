// Files: a move-only handle over a POSIX descriptor, the existence test, deletion and the
// following of symbolic links, and OutputFile, which writes a temporary file beside its
// target and moves the result into place only when the caller says the work succeeded.
//
// Counts are bytes. Paths are std::filesystem::path (UTF-8 on Linux).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tonmerle {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  // A File over a pipe or another stream that cannot seek (standard input or output):
  // `prefix` (bytes already taken from it) is read first, Seek() always fails and Size()
  // knows no size.
  static File Stream(int fd, std::vector<unsigned char> prefix = {});
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading (others may read it at the same time).
  // Returns a closed File when it cannot be opened or is not a regular file (a folder,
  // a FIFO or a device is never opened, so nothing can block here).
  static File OpenRead(const std::filesystem::path& path);

  bool IsOpen() const { return fd_ >= 0; }
  bool IsStream() const { return stream_; }
  int Descriptor() const { return fd_; }

  // Reads up to `bytes` bytes, retrying short reads until the count or the end of the
  // file is reached. Result: bytes read (0 at the end), or -1 when the read failed.
  int64_t Read(void* buffer, uint32_t bytes);
  // Writes `bytes` bytes, retrying short writes. Result: bytes written, which is less
  // than asked for when the device refuses more (disk full, file size limit), or -1
  // when nothing could be written.
  int64_t Write(const void* buffer, uint32_t bytes);
  // Moves the position: whence is SEEK_SET, SEEK_CUR or SEEK_END. False on failure.
  bool Seek(int64_t offset, int whence);
  // The file's size in bytes; false when it cannot be obtained.
  bool Size(uint64_t* size) const;
  // Closes the descriptor; false when close reported an error (data may be lost).
  bool Close();
  // The errno value of the last write that the device refused (ENOSPC, EFBIG, ...), 0
  // while none was; it says why a Write() came back short.
  int writeError() const { return writeError_; }

 private:
  int fd_ = -1;
  int writeError_ = 0;
  bool stream_ = false;
  std::vector<unsigned char> prefix_;  // a stream's bytes to read before its descriptor's
  size_t prefixUsed_ = 0;
};

// True when anything (a file, a folder, a link) exists under `path`.
bool PathExists(const std::filesystem::path& path);

// Follows symbolic links from `path` (and any link a link names) to the path they finally
// name, which need not exist (a dangling link names a file still to be made). A path that
// is not a link is its own result. False with errno set on a loop or an unreadable link.
bool ResolveLinks(const std::filesystem::path& path, std::filesystem::path* resolved);

// Removes the file; false when it could not be removed.
bool DeletePath(const std::filesystem::path& path);

// Flushes the entries of `folder` to the disk, so that a file just renamed into it is
// still there after a crash or a power cut. 0 when flushed, and also where no flush can
// be made (a file system without one for folders, a folder the user may not list); else
// the errno value (EIO, ENOENT, ...).
int SyncFolder(const std::filesystem::path& folder);
// How many folder flushes SyncFolder() has made in this process: lets tests see that a
// replacement took one.
uint64_t FolderSyncs();

// The low 32 bits of a file's size, or 0xFFFFFFFF when the size cannot be read.
uint32_t LowSize32(const File& file);

// The progress units of `done` bytes out of `whole`: the bytes themselves while `whole`
// fits the 32-bit progress counters, otherwise both scaled down by the same power of two
// so that the share stays right. ProgressUnits(whole, whole) is the matching total.
uint32_t ProgressUnits(uint64_t done, uint64_t whole);

// An output written to a temporary file in the folder of its destination. Nothing
// appears under the destination until Commit() succeeds; Discard() and the destructor
// drop the temporary file. An earlier file there is left as it was until the commit
// replaces it in one rename. Every finished output of the program is moved into place
// here, and only here: the file is flushed before the rename and its folder after it,
// so that an output reported finished survives a crash.
//
// The destination is the target, or, when the target is a symbolic link, the file the
// link (and any link it names) finally leads to: the link stays and sees the new file.
// When a regular file already exists there, the new file takes its permission bits and,
// where the system permits, its owner and group; a hard link to the earlier file keeps
// the earlier contents, as no rename can carry it over.
//
// On Linux the temporary file is made without a name (O_TMPFILE) where the file system
// allows it, so that a process killed before the commit leaves nothing behind; it gets
// a name only for the moment of the commit. Elsewhere it is a hidden named file. Either
// name is never longer than the destination's own.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes straight into `stream` (standard output) in place of a file: Commit() only
  // reports whether every write went through, Discard() only stops writing. There is no
  // destination and nothing to remove.
  void OpenStream(File stream);
  bool IsStream() const { return file_.IsStream(); }
  // Creates the temporary file for `target`. False, with nothing left behind and
  // error() telling why, when:
  //   - the destination's folder is missing or not writable (EACCES, ENOENT, ...);
  //   - the destination's name is longer than its file system allows (ENAMETOOLONG);
  //   - a file exists at the destination that the user may not write (EACCES, EROFS);
  //   - the symbolic links from `target` go round in a loop (ELOOP);
  //   - something other than a file or a folder (a device node, a FIFO, a socket) stands at
  //     the destination (EEXIST): such a thing is never replaced.
  bool Create(const std::filesystem::path& target);
  // The same, always with a named temporary file: what Create() falls back to where the
  // file system refuses unnamed ones.
  bool CreateNamed(const std::filesystem::path& target);
  bool IsOpen() const { return file_.IsOpen(); }
  File& file() { return file_; }
  const std::filesystem::path& target() const { return target_; }
  // Where the commit puts the file (see above).
  const std::filesystem::path& destination() const { return destination_; }
  // The temporary file's name while it has one; empty while it has none.
  const std::filesystem::path& temporary() const { return temporary_; }
  // The errno value of the last failed Create() or Commit(); 0 after a success.
  int error() const { return error_; }

  // Flushes, closes and renames the temporary file over the destination, then flushes
  // the destination's folder (SyncFolder). False when any of this fails; the temporary
  // file is removed then and the destination left as it was, except when only the last
  // flush failed (EIO): the new file stands in place then, not known to be on the disk.
  bool Commit();
  // Closes and removes the temporary file; the target is not touched.
  void Discard();

 private:
  bool Prepare(const std::filesystem::path& target);
  bool OpenUnnamed(bool* refused);
  bool OpenNamed();
  bool NameUnnamed();
  void TakeOverOwnership();
  bool Fail(int code);

  File file_;
  std::filesystem::path target_;
  std::filesystem::path destination_;
  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  size_t nameLimit_ = 0;   // the longest name a temporary file may have
  bool replaces_ = false;  // a regular file exists at the destination
  mode_t mode_ = 0;        // its permission bits,
  uid_t owner_ = 0;        // owner
  gid_t group_ = 0;        // and group
  int error_ = 0;
};

}  // namespace tonmerle
