// Short-files benchmark: what flushing every output to the disk costs a job of many short
// files, through the real engine (BuildJobFromPaths, the manager on every core, the
// pipelines, the outputs' commits).
//
//   short_files_bench [count] [repeats] [folder]   default 1000 files, 5 pairs of runs
//
// Makes 10 000 WAV files of 0.5 s (48 kHz stereo 16-bit), 100 to a folder, in `folder` (a
// fresh temporary folder by default: it must be on the disk the outputs go to), then:
// - runs the job of the first `count` files (encoded beside their sources), alternately
//   with the outputs flushed to the disk as always and with flushing skipped
//   (SkipDiskFlushes, as under eatmydata), `repeats` times each; before each run the
//   outputs of the last are removed and everything is written out (sync), so that no run
//   pays for another's writes. Prints the wall time of each run, the ratio (flushed /
//   skipped) of each pair with their spread, and the CPU time;
// - counts the instructions of a 100-file job each way under callgrind (this program run
//   again as `short_files_bench --child 100 FOLDER on|off`, the whole process): only user
//   space is counted, so this shows what committing costs the program itself, not the
//   waiting for the disk;
// - builds and runs the jobs of 1 000 and of 10 000 files, each in a fresh process, and
//   prints the build time and the peak memory of each (memory must not grow with the
//   count beyond the items' own records).
// Target: ratio <= 1.10 on an otherwise idle machine. Build Release to measure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/instructions.h"
#include "bench/support/tone_wav.h"
#include "engine/job_builder.h"
#include "engine/manager.h"
#include "platform/file.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFramesPerFile = kRate / 2;
constexpr uint32_t kFilesPerFolder = 100;
constexpr uint32_t kMostFiles = 10000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path FolderOf(const fs::path& root, uint32_t folder) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03u", folder);
  return root / name;
}

// Half a second of a tone that differs from file to file, with a little noise.
bool WriteShortFile(const fs::path& path, uint32_t index) {
  return bench::WriteToneWav(path, index, kFramesPerFile, kRate);
}

bool MakeSources(const fs::path& root) {
  for (uint32_t i = 0; i < kMostFiles; ++i) {
    const fs::path folder = FolderOf(root, i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0) fs::create_directories(folder);
    char name[32];
    std::snprintf(name, sizeof name, "take%05u.wav", i);
    if (!WriteShortFile(folder / name, i)) return false;
  }
  return true;
}

// The folders that hold the first `count` files.
std::vector<fs::path> FoldersFor(const fs::path& root, uint32_t count) {
  std::vector<fs::path> folders;
  for (uint32_t f = 0; f * kFilesPerFolder < count; ++f) folders.push_back(FolderOf(root, f));
  return folders;
}

void RemoveOutputs(const fs::path& root) {
  for (const auto& folder : fs::directory_iterator(root)) {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().extension() == ".opus") fs::remove(entry.path());
    }
  }
}

class NullDisplay final : public ProgressDisplay {
 public:
  void ShowCurrentFile(const fs::path&) override {}
  void ShowFileProgress(double) override {}
  void ShowJobProgress(double) override {}
};

struct Run {
  double build = 0;  // wall seconds
  double wall = 0;   // of the job, from its start to its end notice
  double cpu = 0;
  bool ok = false;
};

// Builds the job of the first `count` files and runs it on every core.
Run RunJob(const fs::path& root, uint32_t count) {
  Run run;
  JobRequest request;
  request.paths = FoldersFor(root, count);
  BuiltJob built;
  auto start = Clock::now();
  if (BuildJobFromPaths(request, &built) != 1 || !built.job) return run;
  run.build = Seconds(Clock::now() - start);
  if (built.job->items.count != count) {
    std::fprintf(stderr, "the job has %u items, not %u\n", built.job->items.count, count);
    return run;
  }
  NullDisplay display;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  built.job->display = &display;
  built.job->postJobDone = [&](int32_t) {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    ended.notify_all();
  };
  const double cpuStart = bench::CpuNow();
  start = Clock::now();
  ManagerPtr manager = StartConversionManager(built.job, nullptr, WORKERS_AUTOMATIC);
  if (!manager) return run;
  {
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return done; });
  }
  run.wall = Seconds(Clock::now() - start);
  run.cpu = bench::CpuNow() - cpuStart;
  run.ok = true;
  for (const ConversionItem& item : ConversionManagerJob(manager.get())->items.items) {
    if (item.result != RESULT_CONVERTED) run.ok = false;
  }
  return run;
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: one job, its figures on one line.
int Child(uint32_t count, const fs::path& root, bool flushed) {
  SkipDiskFlushes(!flushed);
  const Run run = RunJob(root, count);
  if (!run.ok) return 1;
  std::printf("%.3f %.3f %ld\n", run.build, run.wall, PeakKiB());
  return 0;
}

// Runs this program as a child job; its build seconds and peak KiB, false on failure.
bool ChildFigures(const char* self, uint32_t count, const fs::path& root, double* build,
                  long* peak) {
  const std::string command =
      std::string(self) + " --child " + std::to_string(count) + " '" + root.string() + "' on";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  double wall = 0;
  const int got = std::fscanf(pipe, "%lf %lf %ld", build, &wall, peak);
  return ::pclose(pipe) == 0 && got == 3;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Main(const char* self, uint32_t count, int repeats, fs::path root) {
  const bool ownRoot = root.empty();
  if (ownRoot)
    root = fs::temp_directory_path() / ("tonmerle-short-files-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::printf("making %u files of 0.5 s in %s ...\n", kMostFiles, root.c_str());
  std::fflush(stdout);
  if (!MakeSources(root)) {
    std::fprintf(stderr, "cannot write the sources\n");
    return 1;
  }

  std::vector<double> on, off, ratios, cpuOn, cpuOff;
  for (int r = 0; r < repeats; ++r) {
    for (const bool flushed : {true, false}) {
      RemoveOutputs(root);
      ::sync();
      SkipDiskFlushes(!flushed);
      const Run run = RunJob(root, count);
      SkipDiskFlushes(false);
      if (!run.ok) {
        std::fprintf(stderr, "the job failed\n");
        return 1;
      }
      (flushed ? on : off).push_back(run.wall);
      (flushed ? cpuOn : cpuOff).push_back(run.cpu);
    }
    ratios.push_back(on.back() / off.back());
    std::printf("pair %d: flushed %.3f s, skipped %.3f s, ratio %.3f (CPU %.3f s / %.3f s)\n",
                r + 1, on.back(), off.back(), ratios.back(), cpuOn.back(), cpuOff.back());
    std::fflush(stdout);
  }
  std::printf(
      "%u files of 0.5 s, %u workers: wall time flushed / skipped: median ratio %.3f "
      "(pairs from %.3f to %.3f; medians %.3f s / %.3f s)   target <= 1.10 %s\n",
      count, std::max(1u, std::thread::hardware_concurrency()), Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), Median(on), Median(off),
      Median(ratios) <= 1.10 ? "met" : "MISSED");

  RemoveOutputs(root);
  const int64_t countedOn =
      bench::CountInstructions({self, "--child", "100", root.string(), "on"}, true);
  RemoveOutputs(root);
  const int64_t countedOff =
      bench::CountInstructions({self, "--child", "100", root.string(), "off"}, true);
  if (countedOn > 0 && countedOff > 0) {
    std::printf(
        "instructions of a 100-file job (whole process, callgrind): flushed %s, "
        "skipped %s, ratio %.4f\n",
        bench::Grouped(countedOn).c_str(), bench::Grouped(countedOff).c_str(),
        static_cast<double>(countedOn) / static_cast<double>(countedOff));
  } else {
    std::printf("instructions: not counted (is valgrind installed?)\n");
  }

  for (const uint32_t files : {1000u, kMostFiles}) {
    RemoveOutputs(root);
    ::sync();
    double build = 0;
    long peak = 0;
    if (!ChildFigures(self, files, root, &build, &peak)) {
      std::fprintf(stderr, "the %u-file job failed\n", files);
      return 1;
    }
    std::printf("%5u files: job built in %.3f s; peak memory of the process %.1f MiB\n", files,
                build, static_cast<double>(peak) / 1024.0);
  }
  if (ownRoot) fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return tonmerle::Child(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), argv[3],
                           std::strcmp(argv[4], "on") == 0);
  }
  const uint32_t count =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (count == 0 || count > tonmerle::kMostFiles || count % tonmerle::kFilesPerFolder != 0 ||
      repeats < 1) {
    std::fprintf(stderr,
                 "usage: short_files_bench [count: a multiple of 100 up to 10000] "
                 "[repeats] [folder]\n");
    return 2;
  }
  return tonmerle::Main(argv[0], count, repeats, argc > 3 ? argv[3] : "");
}
