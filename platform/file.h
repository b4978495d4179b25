// Files: a move-only handle over a POSIX descriptor, the existence test and deletion,
// and OutputFile, which writes under a temporary name beside its target and moves the
// result into place only when the caller says the work succeeded.
//
// Counts are bytes. Paths are std::filesystem::path (UTF-8 on Linux).
#pragma once

#include <cstdint>
#include <filesystem>

namespace tonmerle {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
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

 private:
  int fd_ = -1;
};

// True when anything (a file, a folder, a link) exists under `path`.
bool PathExists(const std::filesystem::path& path);

// Removes the file; false when it could not be removed.
bool DeletePath(const std::filesystem::path& path);

// The low 32 bits of a file's size, or 0xFFFFFFFF when the size cannot be read.
uint32_t LowSize32(const File& file);

// An output written under a temporary name in the target's folder. Nothing appears
// under the target path until Commit() succeeds; Discard() and the destructor remove
// the temporary file. An earlier file under the target path is left as it was until the
// commit replaces it in one rename.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file beside `target`. False when it cannot be created (the
  // folder is missing or not writable); nothing is left behind then.
  bool Create(const std::filesystem::path& target);
  bool IsOpen() const { return file_.IsOpen(); }
  File& file() { return file_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

  // Flushes, closes and renames the temporary file over the target. False when any of
  // this fails; the temporary file is removed then and the target left as it was.
  bool Commit();
  // Closes and removes the temporary file; the target is not touched.
  void Discard();

 private:
  File file_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
};

}  // namespace tonmerle
