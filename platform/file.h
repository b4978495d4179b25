// Files: a move-only handle over a POSIX descriptor, the existence test, deletion and the
// following of symbolic links, and OutputFile, which writes a temporary file beside its
// target and moves the result into place only when the caller says the work succeeded,
// never outside the folder it must stay inside.
//
// Counts are bytes. Paths are std::filesystem::path (UTF-8 on Linux).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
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

// OutputFile's own refusal beside the errno values of error() and FindOutputPlace():
// the output's folder, or a symbolic link at the output, leads out of the folder it must
// stay inside.
inline constexpr int kLeadsOutsideRoot = -1;

// A temporary output's name: this prefix, an 8-digit hexadecimal tag and a '-', as much of
// the final name as the file system's name limit leaves room for, and the suffix
// (".tonmerle-1a2b3c4d-song.opus.part"). It is hidden and ends in no extension a program
// reads audio from, so that nothing takes it for a finished file. A file named so is
// ours: it is removed as soon as no process holds its lock (see OutputFile).
inline constexpr char kTemporaryPrefix[] = ".tonmerle-";
inline constexpr char kTemporarySuffix[] = ".part";

// Where an output goes: the folder it is made in, open, and its name there. Found once
// and then used only through the open folder, so that renaming or replacing a folder on
// the path afterwards cannot send the output anywhere else.
struct OutputPlace {
  File folder;                 // the destination's folder: open for reading, or as a bare
                               // reference (O_PATH) where the user may not list it
  std::string name;            // the destination's name in that folder
  std::filesystem::path path;  // the destination as a path, for messages and tests
  bool exists = false;         // something other than a link stands under that name
  mode_t mode = 0;             // and its st_mode,
  uid_t owner = 0;             // owner
  gid_t group = 0;             // and group
};

// Finds where the output `target` goes. The target's folder is opened (links on its path
// followed); when a symbolic link stands at the target, it is followed (and any link it
// names, each relative to the folder that holds it) to the file it finally names, which
// need not exist. Every folder reached this way must lie inside `root` (the folder the
// output must stay inside; empty: the target's own folder), judged on the open folder
// itself by walking up through its parents. Results: 0; kLeadsOutsideRoot; or an errno
// value (ENOENT or EACCES for a folder that cannot be reached, ELOOP for links in a loop,
// EISDIR for a target that names no file).
[[nodiscard]] int FindOutputPlace(const std::filesystem::path& target,
                                  const std::filesystem::path& root, OutputPlace* place);

// An output written to a temporary file in the folder of its destination. Nothing
// appears under the destination until the file is moved into place; Discard() and the
// destructor drop the temporary file. An earlier file there is left as it was until one
// rename replaces it. Every finished output of the program is moved into place here, and
// only here: the file is flushed before the rename and its folder after it, so that an
// output reported finished survives a crash.
//
// The destination is found by FindOutputPlace() when the output is created, and every
// later step (making the temporary file, naming it, the rename, removing it, flushing the
// folder) is done inside the folder then opened, by name within it: a folder swapped for a
// link while the output is written, or a link put at the output's name, changes nothing
// of where the output goes.
//
// The destination is the target, or, when the target is a symbolic link, the file the
// link (and any link it names) finally leads to: the link stays and sees the new file.
// When a regular file already exists there, the new file takes its permission bits and,
// where the system permits, its owner and group; a hard link to the earlier file keeps
// the earlier contents, as no rename can carry it over.
//
// On Linux the temporary file is made without a name (O_TMPFILE) where the file system
// allows it, so that a process killed before the commit leaves nothing behind; it gets
// a name only for the moment of the rename. Elsewhere (exFAT through FUSE, NFS, ...) it
// is a hidden file named with kTemporaryPrefix and kTemporarySuffix. Either way the file is locked
// (flock) while it is being written, and the first output a process makes in a folder after
// ForgetSweptFolders() removes the named temporary files there that no process holds
// locked: those that a killed or crashed run left behind, never one still being written.
//
// The steps of a commit can also be taken one by one (Flush, MoveIntoPlace, FlushFolder),
// so that several finished outputs can be flushed and named together.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Takes over the output at whatever step it stands (written, flushed, named), so that
  // another owner (a thread that commits outputs in groups) can take the next steps; the
  // output moved from is left closed, with nothing to remove.
  OutputFile(OutputFile&& other) noexcept;

  // Writes straight into `stream` (standard output) in place of a file: Commit() only
  // reports whether every write went through, Discard() only stops writing. There is no
  // destination and nothing to remove.
  void OpenStream(File stream);
  bool IsStream() const { return file_.IsStream(); }
  // Creates the temporary file for `target`, which must stay inside `root` (see
  // FindOutputPlace). False, with nothing left behind and error() telling why, when:
  //   - the destination's folder is missing or not writable (EACCES, ENOENT, ...);
  //   - the destination's name is longer than its file system allows (ENAMETOOLONG);
  //   - a file exists at the destination that the user may not write (EACCES, EROFS);
  //   - the symbolic links from `target` go round in a loop (ELOOP);
  //   - the destination's folder lies outside `root` (kLeadsOutsideRoot);
  //   - something other than a file or a folder (a device node, a FIFO, a socket) stands at
  //     the destination (EEXIST): such a thing is never replaced.
  bool Create(const std::filesystem::path& target, const std::filesystem::path& root = {});
  // The same, always with a named temporary file: what Create() falls back to where the
  // file system refuses unnamed ones.
  bool CreateNamed(const std::filesystem::path& target, const std::filesystem::path& root = {});
  bool IsOpen() const { return file_.IsOpen(); }
  File& file() { return file_; }
  const std::filesystem::path& target() const { return target_; }
  // Where the commit puts the file (see above).
  const std::filesystem::path& destination() const { return place_.path; }
  // The temporary file's path while it has a name; empty while it has none.
  const std::filesystem::path& temporary() const { return temporary_; }
  // The errno value (or kLeadsOutsideRoot) of the last failed step; 0 after a success.
  int error() const { return error_; }

  // Flush(), MoveIntoPlace() and FlushFolder() in turn. False when any of them fails.
  bool Commit();
  // Starts writing the file's contents to the disk and returns without waiting, so that
  // the Flush() of several outputs one after the other finds their data on its way
  // together (and their metadata in one journal commit). Changes nothing else; a file
  // system that cannot do it is left to Flush().
  void StartFlush();
  // The steps of Commit(), to be taken in this order. Each returns false when the step
  // before it has not been taken (nothing changes then), or, with error() set, when it
  // fails: a failure removes the temporary file and leaves the destination as it was,
  // except a failure of FlushFolder() (EIO): the new file stands in place then, not known
  // to be on the disk. Discard() after MoveIntoPlace() leaves the new file in place.
  //   Flush: the file's contents reach the disk (fsync). On a stream, only whether every
  //   write went through.
  bool Flush();
  //   MoveIntoPlace: the flushed file takes the destination's name in one rename (an
  //   unnamed file is first linked under a temporary name), and is closed.
  bool MoveIntoPlace();
  //   FlushFolder: the destination's folder, with the new name, reaches the disk
  //   (SyncFolder's rules), and is let go.
  bool FlushFolder();
  // Closes and removes the temporary file; the target is not touched.
  void Discard();

 private:
  bool Prepare(const std::filesystem::path& target, const std::filesystem::path& root);
  bool OpenUnnamed(bool* refused);
  bool OpenNamed();
  bool NameUnnamed();
  void TakeOverOwnership();
  bool Fail(int code);

  File file_;
  OutputPlace place_;
  std::filesystem::path target_;
  std::string temporaryName_;        // the temporary file's name in place_.folder, if any
  std::filesystem::path temporary_;  // and as a path
  size_t nameLimit_ = 0;             // the longest name the destination's folder takes
  bool flushed_ = false;             // Flush() succeeded on the open file
  bool placed_ = false;              // MoveIntoPlace() succeeded; the folder is still held
  int error_ = 0;
};

// Hands a finished file output over to `to` (a new OutputFile, the steps of its commit not
// yet taken) in place of committing it. False, with nothing moved, for no `to`, for an
// output to a stream (nothing to name) and when memory runs out: the caller commits then.
bool HandOverOutput(OutputFile& output, std::unique_ptr<OutputFile>* to);

// Makes the next output created in each folder look there again for temporary files left
// behind (see OutputFile). A job calls it when it starts, so that every job clears the
// folders it writes into; within a job each folder is looked through once.
void ForgetSweptFolders();

// For tests: while set, Create() makes named temporary files, as on a file system that
// takes no unnamed ones.
void RefuseUnnamedFiles(bool refuse);

// For benchmarks: while set, nothing is flushed to the disk (Flush(), StartFlush() and the
// folder flushes succeed without asking the system), as under eatmydata, so that a run
// with flushes can be set beside one without. The program never sets it.
void SkipDiskFlushes(bool skip);

}  // namespace tonmerle
