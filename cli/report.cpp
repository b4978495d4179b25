#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "engine/note_text.h"
#include "engine/result_text.h"

namespace tonmerle {
namespace {

// Keeps the fields in the order they are set, which is the order the manual lists.
using Json = nlohmann::ordered_json;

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
  if (!IsUtf8(bytes)) line[std::string(name) + "_base64"] = Base64(bytes);
}

std::string Dump(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A note's record: its kind, what happened, its subject and the figures it has.
Json NoteFields(const Note& note) {
  Json fields;
  const char* kind = NoteKindName(note.kind);
  fields["kind"] = kind != nullptr ? kind : std::to_string(note.kind);
  if (const char* happened = NoteHappenedName(note.kind)) fields["happened"] = happened;
  const char* about = NoteAboutName(note.subject.about);
  fields["subject"] = about != nullptr ? about : std::to_string(note.subject.about);
  if (!note.subject.name.empty()) fields["name"] = note.subject.name;
  if (!note.subject.source.empty()) fields["source"] = note.subject.source;
  if (const char* number = NoteNumberName(note.subject.about)) fields[number] = note.subject.number;
  if (!note.codePage.empty()) fields["code_page"] = note.codePage;
  if (note.bytes != 0) fields["bytes"] = note.bytes;
  if (note.cap != 0) fields["cap"] = note.cap;
  return fields;
}

double Seconds(const ItemFacts& facts) {
  return facts.inputRate == 0 ? 0.0 : static_cast<double>(facts.audioFrames) / facts.inputRate;
}

}  // namespace

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
  line["reason"] = LeftOutPathTextEnglish(path);
  WriteLine(Dump(line));
}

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
  if (facts.loudnessMeasured) line["loudness_lufs"] = facts.loudnessLufs;
  return Dump(line);
}

void JobReport::WriteItem(const ConversionItem& item) { WriteLine(ItemLine(item)); }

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
