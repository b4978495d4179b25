// tonmerle-cli: the batch front end. Turns the files and folders named on the command
// line into one conversion job, runs it through the conversion manager exactly as the
// window does, draws a progress line when stderr is a terminal, and ends with a summary
// and an exit status that scripts can rely on:
//   0 every item converted or skipped; 1 an item failed or nothing to convert;
//   2 usage error; 130 interrupted (Ctrl-C), 143 terminated.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/sample_format.h"
#include "engine/job.h"
#include "engine/manager.h"
#include "engine/result_text.h"
#include "platform/random.h"

namespace fs = std::filesystem;

namespace tonmerle {
namespace {

constexpr const char* kProgram = "tonmerle-cli";
constexpr const char* kVersion = "Tonmerle 0.02";

enum ExitStatus {
  EXIT_ALL_DONE = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
};

// ---------------------------------------------------------------------------------------
// Option values

struct UsageError {
  std::string message;
};

bool ParseInteger(const std::string& text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && ptr == end && !text.empty();
}

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *value = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  return used == text.size() && std::isfinite(*value);
}

// Fills the job's options from the flags' texts; the first bad value is a usage error
// that names the flag and what it takes.
bool ApplyOptionTexts(const std::string& bitrate, const std::string& complexity,
                      const std::string& bandwidth, const std::string& frame,
                      const std::string& format, EncodeOptions* encode, DecodeOptions* decode,
                      UsageError* error) {
  int64_t number = 0;
  if (!bitrate.empty()) {
    if (!ParseInteger(bitrate, &number) || number < 16 || number > 192 || number % 8 != 0) {
      error->message =
          "--bitrate takes kbit/s from 16 to 192 in steps of 8 (16, 24, ..., 192), not '" +
          bitrate + "'";
      return false;
    }
    encode->bitRate = static_cast<int32_t>(number * 1000);
  }
  if (!complexity.empty()) {
    if (!ParseInteger(complexity, &number) || number < 1 || number > 10) {
      error->message = "--complexity takes 1 to 10, not '" + complexity + "'";
      return false;
    }
    encode->complexity = static_cast<int32_t>(number);
  }
  if (!bandwidth.empty()) {
    if (!ParseInteger(bandwidth, &number) ||
        (number != 48000 && number != 24000 && number != 16000 && number != 12000 &&
         number != 8000)) {
      error->message =
          "--bandwidth takes 48000, 24000, 16000, 12000 or 8000 (Hz), not '" + bandwidth + "'";
      return false;
    }
    encode->codingSampleRate = static_cast<uint32_t>(number);
  }
  if (!frame.empty()) {
    static constexpr double kFrames[] = {2.5, 5, 10, 20, 40, 60};
    double ms = 0;
    const bool parsed = ParseNumber(frame, &ms);
    const double* match = std::find(std::begin(kFrames), std::end(kFrames), ms);
    if (!parsed || match == std::end(kFrames)) {
      error->message = "--frame takes 2.5, 5, 10, 20, 40 or 60 (ms), not '" + frame + "'";
      return false;
    }
    encode->frameSize = static_cast<uint32_t>(ms * 48);
  }
  static const std::pair<const char*, int32_t> kFormats[] = {
      {"int8", SAMPLE_INT8},   {"int16", SAMPLE_INT16},     {"int24", SAMPLE_INT24},
      {"int32", SAMPLE_INT32}, {"float32", SAMPLE_FLOAT32}, {"float64", SAMPLE_FLOAT64},
  };
  decode->outputFormat = SAMPLE_INT16;
  if (!format.empty()) {
    auto match = std::find_if(std::begin(kFormats), std::end(kFormats),
                              [&](const auto& entry) { return format == entry.first; });
    if (match == std::end(kFormats)) {
      error->message =
          "--format takes int8, int16, int24, int32, float32 or float64, not '" + format + "'";
      return false;
    }
    decode->outputFormat = match->second;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Inputs

bool HasKnownExtension(const fs::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  return extension == ".wav" || extension == ".opus" || extension == ".oga";
}

// The name under which a walked folder's files are placed in the output folder: the
// folder's own name as the user would see it ("music/" and "./music" both give "music").
std::string FolderName(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) resolved = fs::absolute(folder, error).lexically_normal();
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  return resolved.filename().string();
}

// Files and folders in the order given; a folder contributes its .wav, .opus and .oga
// files, found recursively and sorted, each with its place below the folder.
std::vector<DroppedPath> CollectInputs(const std::vector<std::string>& arguments,
                                       std::vector<std::string>* problems) {
  std::vector<DroppedPath> inputs;
  for (const std::string& argument : arguments) {
    const fs::path path(argument);
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      inputs.push_back({path, std::string()});
      continue;
    }
    const std::string base = FolderName(path);
    std::vector<fs::path> found;
    fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      std::error_code typeError;
      if (walk->is_regular_file(typeError) && HasKnownExtension(walk->path())) {
        found.push_back(walk->path());
      }
    }
    if (error) problems->push_back(argument + ": " + error.message());
    std::sort(found.begin(), found.end());
    for (const fs::path& file : found) {
      fs::path subfolder = fs::path(base) / file.lexically_relative(path).parent_path();
      std::string text = subfolder.lexically_normal().generic_string();
      if (text == ".") text.clear();
      inputs.push_back({file, text});
    }
  }
  return inputs;
}

// ---------------------------------------------------------------------------------------
// Waiting for the job, signals, and the progress line

// What the main thread waits on: the end of the job (from the dispatcher), a signal (from
// the signal thread) and changes to show (from the display).
struct RunState {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  int signal = 0;
  // The progress line's content; `version` counts the changes.
  uint64_t version = 0;
  std::string currentFile;
  double fileFraction = std::nan("");
  double jobFraction = std::nan("");
};

// Only records what to show: the main thread draws, so the dispatcher never waits for
// the terminal (a terminal that is held with Ctrl-S must not hold a stop up).
class RecordingDisplay final : public ProgressDisplay {
 public:
  explicit RecordingDisplay(RunState* state) : state_(state) {}
  void ShowCurrentFile(const fs::path& input) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->currentFile = input.string();
    ++state_->version;
  }
  void ShowFileProgress(double fraction) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->fileFraction = fraction;
    ++state_->version;
  }
  void ShowJobProgress(double fraction) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->jobFraction = fraction;
    ++state_->version;
  }

 private:
  RunState* state_;
};

std::string Percent(double fraction) {
  if (!(fraction >= 0)) return "    ";  // 0 of 0: nothing to measure yet
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  return text;
}

void DrawProgressLine(const std::string& file, double fileFraction, double jobFraction) {
  winsize size{};
  size_t width = 80;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  std::string line = "file " + Percent(fileFraction) + "  job " + Percent(jobFraction) + "  ";
  // Keep the end of a long path: the file name is what tells files apart.
  const size_t room = width > line.size() + 1 ? width - line.size() - 1 : 0;
  if (file.size() <= room) {
    line += file;
  } else if (room > 3) {
    line += "..." + file.substr(file.size() - (room - 3));
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

void ClearProgressLine() {
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

// A thread that takes SIGINT and SIGTERM synchronously (they are blocked in every thread)
// and reports them to the main thread, which stops the job; SIGUSR1 ends it.
class SignalThread {
 public:
  explicit SignalThread(const sigset_t& set, RunState* state)
      : set_(set), thread_([this, state] { Run(state); }) {}
  ~SignalThread() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void Run(RunState* state) {
    for (;;) {
      int signal = 0;
      if (sigwait(&set_, &signal) != 0 || signal == SIGUSR1) return;
      {
        std::lock_guard<std::mutex> hold(state->lock);
        if (state->signal == 0) state->signal = signal;
      }
      state->changed.notify_all();
    }
  }

  sigset_t set_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------

int Run(int argc, char** argv) {
  SeedRandom(MillisecondTick());
  // Past a file size limit a write should fail (the item ends with a write error and its
  // partial output is removed) rather than the process being killed mid-job.
  std::signal(SIGXFSZ, SIG_IGN);

  // Before any thread exists, so that every thread inherits the mask and only the signal
  // thread ever sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"Converts WAV files to Ogg Opus (.opus) and Ogg Opus files (.opus, .oga) to WAV.",
               kProgram};
  std::string bitrate, complexity, bandwidth, frame, format, outputDir;
  bool trim = false, skipExisting = false, quiet = false;
  std::vector<std::string> arguments;
  app.set_version_flag("--version", kVersion);
  app.add_option("-b,--bitrate", bitrate, "Encode bit rate in kbit/s: 16 to 192 in steps of 8")
      ->type_name("KBITS");
  app.add_option("-c,--complexity", complexity, "Encoder complexity: 1 to 10")->type_name("N");
  app.add_option("--bandwidth", bandwidth,
                 "Coding sample rate in Hz: 48000, 24000, 16000, 12000 or 8000")
      ->type_name("HZ");
  app.add_option("--frame", frame, "Frame duration in ms: 2.5, 5, 10, 20, 40 or 60")
      ->type_name("MS");
  app.add_option("-f,--format", format,
                 "Decoded WAV sample format: int8, int16 (default), int24, int32, float32, "
                 "float64")
      ->type_name("FORMAT");
  app.add_flag("--trim", trim, "Decode without the encoder's delay and end padding");
  app.add_flag("--skip-existing", skipExisting, "Leave existing outputs alone");
  app.add_option("-o,--output-dir", outputDir,
                 "Write outputs into DIR (a folder's files keep their place below it)")
      ->type_name("DIR");
  app.add_flag("-q,--quiet", quiet, "No progress line; report only failed and left-out files");
  app.add_option("inputs", arguments, "WAV, Opus and OGA files, and folders to search")
      ->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return EXIT_ALL_DONE;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", kVersion);
    return EXIT_ALL_DONE;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    message = message.substr(0, message.find('\n'));
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
    return EXIT_USAGE;
  }

  auto job = std::make_unique<ConversionJob>();
  UsageError usage;
  if (!ApplyOptionTexts(bitrate, complexity, bandwidth, frame, format, &job->encodeOptions,
                        &job->decodeOptions, &usage)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, usage.message.c_str());
    return EXIT_USAGE;
  }
  if (arguments.empty()) {
    std::fprintf(stderr, "%s: no input files or folders given (see --help)\n", kProgram);
    return EXIT_USAGE;
  }
  if (app.count("--output-dir") != 0 && outputDir.empty()) {
    std::fprintf(stderr, "%s: --output-dir takes a folder, not an empty name\n", kProgram);
    return EXIT_USAGE;
  }
  job->encodeOptions.skipExisting = skipExisting ? 1 : 0;
  job->decodeOptions.skipExisting = skipExisting ? 1 : 0;
  job->decodeOptions.trim = trim ? 1 : 0;

  RunState state;
  SignalThread signalThread(signals, &state);

  std::vector<std::string> walkProblems;
  const std::vector<DroppedPath> inputs = CollectInputs(arguments, &walkProblems);
  for (const std::string& problem : walkProblems) {
    std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
  }
  std::string folder;
  if (!outputDir.empty()) {
    folder = outputDir;
    if (folder.back() != '/') folder += '/';
  }
  BuildConversionItems(&job->items, &inputs, outputDir.empty() ? nullptr : &folder);
  const std::vector<LeftOutPath> leftOut = job->items.leftOut;
  if (!outputDir.empty()) {
    for (const ConversionItem& item : job->items.items) {
      std::error_code ignored;  // a folder that cannot be made fails its items with a reason
      fs::create_directories(item.outputPath.parent_path(), ignored);
    }
  }

  const bool showProgress = !quiet && isatty(STDERR_FILENO) == 1;
  RecordingDisplay display(&state);
  job->display = &display;
  job->postJobDone = [&state](int32_t outcome) {
    if (outcome != JOB_DONE_FINISHED) return;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.finished = true;
    }
    state.changed.notify_all();
  };
  const uint32_t itemCount = job->items.count;

  ConversionManager* manager = nullptr;
  int signal = 0;
  {
    std::unique_lock<std::mutex> hold(state.lock);
    signal = state.signal;
  }
  if (itemCount > 0 && signal == 0) {
    manager = CreateConversionManager(job);
    if (manager == nullptr) {
      std::fprintf(stderr, "%s: cannot start the conversion\n", kProgram);
      return EXIT_FAILED;
    }
    uint64_t drawn = 0;
    std::unique_lock<std::mutex> hold(state.lock);
    while (!state.finished && state.signal == 0) {
      state.changed.wait_for(hold, std::chrono::milliseconds(100));
      if (showProgress && state.version != drawn && !state.finished && state.signal == 0) {
        drawn = state.version;
        const std::string file = state.currentFile;
        const double fileFraction = state.fileFraction;
        const double jobFraction = state.jobFraction;
        hold.unlock();
        DrawProgressLine(file, fileFraction, jobFraction);
        hold.lock();
      }
    }
    signal = state.signal;
    hold.unlock();
    // After a finished job this only joins the threads; after a signal it stops the
    // current item, whose output the pipeline removes, and starts no other.
    StopConversionManager(manager, false);
    if (showProgress) ClearProgressLine();
  }

  // The summary.
  uint32_t converted = 0, skipped = 0, failed = 0, stopped = 0, notStarted = 0;
  std::string lines;
  const ConversionJob* ran = manager != nullptr ? ConversionManagerJob(manager) : job.get();
  for (const ConversionItem& item : ran->items.items) {
    switch (item.result) {
      case RESULT_CONVERTED:
        ++converted;
        break;
      case RESULT_SKIPPED:
        ++skipped;
        break;
      case RESULT_UNFINISHED:
        ++notStarted;
        break;
      case RESULT_STOPPED:
        if (signal != 0) {
          ++stopped;
          lines += "stopped: " + item.inputPath.string() + "\n";
          break;
        }
        [[fallthrough]];
      default:
        ++failed;
        lines += "failed: " + item.inputPath.string() + ": " +
                 ResultTextEnglish(item.result, item.kind) + "\n";
        break;
    }
  }
  for (const LeftOutPath& path : leftOut) {
    lines += "left out: " + path.path.string() + ": " + LeftOutTextEnglish(path.reason) + "\n";
  }
  DestroyConversionManager(manager);

  if (!quiet) {
    std::printf("converted %u, skipped %u, failed %u\n", converted, skipped, failed);
  }
  std::fputs(lines.c_str(), stdout);
  if (itemCount == 0 && signal == 0) std::printf("nothing to convert\n");
  if (signal != 0) {
    std::printf("interrupted: %u stopped, %u not started\n", stopped, notStarted);
  }
  std::fflush(stdout);

  if (signal != 0) return 128 + signal;
  if (itemCount == 0 || failed != 0) return EXIT_FAILED;
  return EXIT_ALL_DONE;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Run(argc, argv); }
