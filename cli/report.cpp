/*
 * Turns the outcome of a conversion job into JSON lines and appends them to a file descriptor.
 * ReportPathProblem and IsInputOfJob look at the target path by name, content and file identity;
 * they help only before JobReport::Open, which empties an existing file. After that, WriteLeftOut,
 * WriteItem and WriteJob each build an ordered JSON object, pass it through Dump and hand the text
 * to WriteLine. WriteLine holds the mutex while it writes, so lines from several workers do not
 * mix, and it keeps the first write error for the caller to ask about.
 */
#include "cli/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/note_text.h"
#include "engine/result_text.h"
#include "engine/shown_name.h"

namespace tonmerle {
namespace {

// Keeps the fields in the order they are set, which is the order the manual lists.
using Json = nlohmann::ordered_json;

// Uses the library's own check: building the value accepts any bytes, but a dump with the default
// strict handler throws type_error on invalid UTF-8.
bool IsUtf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// `name`: the path as a string, and `name`_base64 with its bytes where they are not UTF-8.
void PutPath(Json& line, const char* name, const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  line[name] = bytes;  // made valid UTF-8 when dumped (U+FFFD for each invalid byte)
  // For the two bytes 61 FF under the name "input", "input" shows "a" and U+FFFD, and
  // "input_base64" holds "Yf8=".
  if (!IsUtf8(bytes)) line[std::string(name) + "_base64"] = Base64(bytes);
}

// Indent -1 keeps the object on one line, and JSON escapes a newline inside a string, so the
// result holds no raw line break. Non-ASCII text stays as UTF-8. The replace handler is what lets
// PutPath store invalid bytes without this call throwing.
std::string Dump(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A note's record: its kind, what happened, its subject and the figures it has.
Json NoteFields(const Note& note) {
  Json fields;
  const char* kind = NoteKindName(note.kind);
  // A kind without a name is written as its number in a string, so the field has the same JSON
  // type either way; the subject below does likewise.
  fields["kind"] = kind != nullptr ? kind : std::to_string(note.kind);
  if (const char* happened = NoteHappenedName(note.kind)) fields["happened"] = happened;
  const char* about = NoteAboutName(note.subject.about);
  fields["subject"] = about != nullptr ? about : std::to_string(note.subject.about);
  if (!note.subject.name.empty()) fields["name"] = note.subject.name;
  if (!note.subject.source.empty()) fields["source"] = note.subject.source;
  // Written whenever this sort of subject has a name for its number, even if the number is 0,
  // unlike the figures below, where 0 means the field is left out.
  if (const char* number = NoteNumberName(note.subject.about)) fields[number] = note.subject.number;
  if (!note.codePage.empty()) fields["code_page"] = note.codePage;
  if (note.bytes != 0) fields["bytes"] = note.bytes;
  if (note.cap != 0) fields["cap"] = note.cap;
  if (note.count != 0) fields["count"] = note.count;
  if (note.seconds != 0) fields["seconds"] = note.seconds;
  // The level is in hundredths: 150 becomes 1.5. It is tied to the kind and not to a nonzero
  // level, so a peak of exactly 0 is still reported.
  if (note.kind == NOTE_SAMPLES_CLIPPED) fields["peak_db"] = note.level / 100.0;
  return fields;
}

double Seconds(const ItemFacts& facts) {
  // A rate of 0 gives 0 seconds instead of a division by zero; 66150 frames at 44100 give 1.5.
  return facts.inputRate == 0 ? 0.0 : static_cast<double>(facts.audioFrames) / facts.inputRate;
}

// Whether `line` is one of a report's lines: a JSON object of one of its types.
bool IsReportLine(const std::string& line) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so fails the next test.
  const Json parsed = Json::parse(line, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto type = parsed.find("type");
  return type != parsed.end() && type->is_string() &&
         (*type == "left_out" || *type == "item" || *type == "job");
}

// A first line longer than this is not one of ours (a left-out line of a path at its
// limit is some 8 KiB).
constexpr size_t kFirstLineLimit = 1 << 20;

// A moment in UTC to the millisecond, as "2026-01-31T23:59:59.123Z".
std::string UtcTime(int64_t nanoseconds) {
  const auto seconds = static_cast<time_t>(nanoseconds / 1000000000);
  // Cut, not rounded: 1123456789 ns is second 1 and 1123 % 1000 = 123 ms, giving
  // "1970-01-01T00:00:01.123Z".
  const auto milliseconds = static_cast<int>(nanoseconds / 1000000 % 1000);
  struct tm utc {};
  // The reentrant form, because item lines may be built by several workers at once. A time it
  // cannot express gives an empty string.
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::string();
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", milliseconds);
  return text;
}

}  // namespace

std::string ReportPathProblem(const std::filesystem::path& path) {
  const std::string shown = "'" + ShownName(path.string()) + "'";
  if (ClassifyExtension(path).has_value()) {
    return "takes a file name that no audio file has (not .wav, .flac, .aif, .aiff, .aifc, "
           ".w64, .caf, .opus or .oga), not " +
           shown;
  }
  struct stat st {};
  // A path that does not exist, is not a regular file or is empty has no content to lose, so it
  // raises no objection here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  // O_NONBLOCK keeps this from waiting for a writer should the path have become a FIFO since the
  // stat above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};  // left to the opening for writing, which says why
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos || line.size() > kFirstLineLimit) break;
  }
  ::close(fd);
  // Without a newline, find gives npos and the minimum keeps all that was read. If nothing could
  // be read, the empty line does not parse and the path is refused.
  line.resize(std::min(line.find('\n'), line.size()));
  if (IsReportLine(line)) return {};
  return "would write over " + shown +
         ", which is not empty and is not a report (its first line is not a line of one)";
}

bool IsInputOfJob(const std::filesystem::path& path, const ConversionJob& job) {
  struct stat report {};
  // A report that does not exist yet cannot be the same file as an input.
  if (::stat(path.c_str(), &report) != 0) return false;
  // Device and inode together identify a file, so hard links, symbolic links and other spellings
  // of the path match. Standard input has no path to look up and is examined through its
  // descriptor, which catches a file redirected into it.
  const auto same = [&report](const std::filesystem::path& input, bool standardInput) {
    struct stat st {};
    const int got = standardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(input.c_str(), &st);
    return got == 0 && st.st_dev == report.st_dev && st.st_ino == report.st_ino;
  };
  for (const ConversionItem& item : job.items.items) {
    if (same(item.inputPath, item.fromStandardInput)) return true;
  }
  for (const LeftOutPath& left : job.items.leftOut) {
    if (same(left.path, left.path == "-")) return true;
  }
  return false;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // The cast keeps bytes from 0x80 up from being sign-extended into the rest of the group;
      // missing bytes count as zero bits.
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 digits and then padding: the single byte 4D gives "TQ==".
      text += k <= count ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

JobReport::~JobReport() {
  if (fd_ >= 0) ::close(fd_);
}

bool JobReport::Open(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  // The old descriptor is closed only after the new open succeeded, so a failed call leaves an
  // open report as it was and errno untouched.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  writeError_ = 0;
  return true;
}

// One write for the whole line: a line is either in the file whole or not at all, also
// when the process is killed between two lines.
void JobReport::WriteLine(const std::string& line) {
  const std::string whole = line + "\n";
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    // A signal that arrives before any byte was written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the first failure is kept, as later ones tend to follow from it. A write that returns
      // 0 sets no errno, so ENOSPC stands in for it.
      if (writeError_ == 0) writeError_ = n < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void JobReport::WriteLeftOut(const LeftOutPath& path) {
  Json line;
  line["type"] = "left_out";
  PutPath(line, "input", path.path);
  line["reason"] = LeftOutReasonEnglish(path);
  WriteLine(Dump(line));
}

// Reads only the item and touches no member of the report, so workers can build their lines in
// parallel and take the lock just for the write.
std::string JobReport::ItemLine(const ConversionItem& item) {
  const ItemFacts& facts = item.facts;
  Json line;
  line["type"] = "item";
  PutPath(line, "input", item.inputPath);
  PutPath(line, "output", item.outputPath);
  line["kind"] = item.kind == KIND_ENCODE ? "encode" : "decode";
  line["result"] = item.result;
  line["reason"] = FailureTextEnglish(item.result, item.kind, item.detail);
  line["notes"] = NoteTextsEnglish(facts.notes);
  Json records = Json::array();
  for (const Note& note : facts.notes) records.push_back(NoteFields(note));
  line["note_records"] = std::move(records);
  line["seconds"] = Seconds(facts);
  line["input_bytes"] = facts.inputBytes;
  line["output_bytes"] = facts.outputBytes;
  line["channels"] = facts.channels;
  line["input_rate"] = facts.inputRate;
  line["cpu_seconds"] = facts.cpuSeconds;
  // This field and the next two appear only when they have something to say; a reader must take
  // their absence as not known or not done, not as zero.
  if (facts.committedAt > 0) line["committed_at"] = UtcTime(facts.committedAt);
  if (facts.loudnessMeasured) line["loudness_lufs"] = facts.loudnessLufs;
  if (facts.albumGainUpdated) line["album_gain_updated"] = true;
  return Dump(line);
}

void JobReport::WriteItem(const ConversionItem& item) { WriteLine(ItemLine(item)); }

// Reads the items without a lock, so it must run after the workers have finished with them.
void JobReport::WriteJob(const ConversionJob& job, uint32_t leftOut, const ReportEnd& end) {
  double seconds = 0;
  double cpuSeconds = 0;
  uint64_t inputBytes = 0;
  uint64_t outputBytes = 0;
  for (const ConversionItem& item : job.items.items) {
    if (item.result == RESULT_UNFINISHED) continue;  // no line was written for it
    seconds += Seconds(item.facts);
    cpuSeconds += item.facts.cpuSeconds;
    inputBytes += item.facts.inputBytes;
    outputBytes += item.facts.outputBytes;
  }
  Json line;
  line["type"] = "job";
  line["items"] = job.items.count;
  line["converted"] = end.converted;
  line["skipped"] = end.skipped;
  line["failed"] = end.failed;
  line["stopped"] = end.stopped;
  line["not_started"] = end.notStarted;
  line["left_out"] = leftOut;
  line["seconds"] = seconds;
  line["input_bytes"] = inputBytes;
  line["output_bytes"] = outputBytes;
  line["cpu_seconds"] = cpuSeconds;
  line["signal"] = end.signal;
  line["exit_status"] = end.exitStatus;
  WriteLine(Dump(line));
}

}  // namespace tonmerle
