// The machine-readable report of a run (--report FILE): JSON Lines, one object a line,
// each line written whole with one write and flushed as it is made, so that a run killed
// at any moment leaves only whole lines. In the order they come:
//   {"type":"left_out", ...}  a named path the job did not take, with the reason;
//   {"type":"item", ...}      an item that ended (converted, skipped, failed or stopped),
//                             written as it ends, so with several workers in the order
//                             of ending;
//   {"type":"job", ...}       the last line: the counts and sums of the whole job.
// The fields are listed in the manual page (tonmerle-cli(1), REPORT).
//
// Paths are JSON strings of their bytes read as UTF-8. A path that is not valid UTF-8
// gets U+FFFD in place of each invalid byte, and beside it the same field with
// "_base64" appended to its name holding the path's exact bytes (RFC 4648 base64), so
// that no path is lost; a valid path has no such field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job.h"

namespace tonmerle {

// What the job line says beside the sums of the items.
struct ReportEnd {
  uint32_t converted = 0;
  uint32_t skipped = 0;
  uint32_t failed = 0;      // as the summary counts them (stopped items too, without a signal)
  uint32_t stopped = 0;     // stopped by a signal
  uint32_t notStarted = 0;  // never taken up (a signal came first)
  int signal = 0;           // the signal that stopped the job, 0 none
  int exitStatus = 0;       // the status the program exits with
};

class JobReport {
 public:
  JobReport() = default;
  ~JobReport();
  JobReport(const JobReport&) = delete;
  JobReport& operator=(const JobReport&) = delete;

  // Creates the file, or empties an existing one. False with errno set when it cannot be
  // opened for writing.
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const { return fd_ >= 0; }
  // False once a line could not be written whole (errno of the failure in writeError()).
  bool ok() const { return writeError_ == 0; }
  int writeError() const { return writeError_; }

  void WriteLeftOut(const LeftOutPath& path);
  // Safe to call from several threads at once.
  void WriteItem(const ConversionItem& item);
  // Sums the items of the job that have ended, as the item lines did.
  void WriteJob(const ConversionJob& job, uint32_t leftOut, const ReportEnd& end);

  // The item's line without its line end: what WriteItem writes.
  static std::string ItemLine(const ConversionItem& item);

 private:
  void WriteLine(const std::string& line);

  std::mutex lock_;
  int fd_ = -1;
  int writeError_ = 0;
};

// RFC 4648 base64 of the bytes, with padding.
std::string Base64(const std::string& bytes);

// Why `path` must not become the report, checked before anything is opened for writing:
// a name with the extension of a kind the program reads or writes (which a shell's
// `--report *.wav` gives it), or an existing file that is not empty and does not begin
// with a line of a report; the usage error's words (after "--report "), or empty when
// the path may be written. A FIFO or a device is not looked into.
std::string ReportPathProblem(const std::filesystem::path& path);

// Whether `path` is one of the job's inputs (an item's or a path left out) by identity:
// the same file under any name.
bool IsInputOfJob(const std::filesystem::path& path, const ConversionJob& job);

}  // namespace tonmerle
