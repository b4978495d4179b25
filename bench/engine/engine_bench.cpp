// Engine benchmark: what the job and the manager add on top of the pipelines.
//
//   engine_bench [count] [folder]   (default 1000 files in a fresh temporary folder)
//
// Makes `count` one-second WAV files (48 kHz stereo 16-bit), then:
// - times BuildConversionItems over them (the WAV probe) and, once they are encoded, over
//   the Ogg Opus files (the 512-byte probe); fastest of three;
// - runs the encode job through the manager and, in the same run, the same items through
//   EncodeOggOpus directly one after the other (the pipelines' own time); the engine's
//   overhead per item is (job time - pipeline time) / count. Likewise for the decode job.
// Runs alternate (direct, job, direct, job, ...) and the fastest of each is kept, so that
// neither side gets the cold cache; the process CPU time is printed beside the wall time,
// since other work on the machine only disturbs the latter. A third pair of runs skips
// every item (outputs present, skipping chosen): the pipelines then do almost nothing and
// what remains is the engine's own cost per item, with little noise around it.
// Targets: build <= 0.5 s, overhead <= 2 ms per item. Build Release to measure.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/manager.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 3;
constexpr uint32_t kRate = 48000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Times {
  double wall = 1e9;
  double cpu = 1e9;
  void Keep(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

void Put16(std::vector<char>& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::vector<char>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// One second of a tone that differs from file to file, with a little noise.
bool WriteSecond(const fs::path& path, int index) {
  const uint32_t frames = kRate;
  std::vector<char> bytes;
  bytes.reserve(44 + frames * 4);
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  Put32(bytes, 36 + frames * 4);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(bytes, 16);
  Put16(bytes, 1);
  Put16(bytes, 2);
  Put32(bytes, kRate);
  Put32(bytes, kRate * 4);
  Put16(bytes, 4);
  Put16(bytes, 16);
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  Put32(bytes, frames * 4);
  uint32_t noise = 12345u + static_cast<uint32_t>(index);
  const double hz = 110.0 + index % 400;
  for (uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double v = 0.4 * std::sin(2 * M_PI * hz * i / kRate) +
                     0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    const auto s = static_cast<int16_t>(std::lround(v * 32767));
    Put16(bytes, static_cast<uint16_t>(s));
    Put16(bytes, static_cast<uint16_t>(s));
  }
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

int32_t GoOn(uint32_t, uint32_t, void*) { return 1; }

// The items straight through the pipelines, with a callback that costs nothing.
void RunDirect(const ConversionItemList& list, const ConversionJob& options, ResultCode expected,
               Times* times) {
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  for (const ConversionItem& item : list.items) {
    ResultCode result;
    if (item.kind == KIND_ENCODE) {
      EncodeRequest request;
      request.item = &item;
      request.options = &options.encodeOptions;
      request.progress = GoOn;
      result = EncodeOggOpus(&request);
    } else {
      DecodeRequest request;
      request.item = &item;
      request.options = &options.decodeOptions;
      request.progress = GoOn;
      result = DecodeOggOpus(&request);
    }
    if (result != expected) {
      std::fprintf(stderr, "%s: result %d\n", item.inputPath.c_str(), result);
      std::exit(1);
    }
  }
  times->Keep(Seconds(Clock::now() - start), CpuSeconds() - cpuStart);
}

// A display that shows nothing, as a window that repaints later would.
class NullDisplay final : public ProgressDisplay, public TaskbarProgress {
 public:
  void ShowCurrentFile(const fs::path&) override {}
  void ShowFileProgress(double) override {}
  void ShowJobProgress(double) override {}
  void SetProgressState(TaskbarState) override {}
  void SetProgressValue(uint64_t, uint64_t) override {}
};

// The items through the manager: from creation to the completion notice.
void RunJob(const ConversionItemList& list, const ConversionJob& options, ResultCode expected,
            Times* times) {
  NullDisplay display;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  auto job = std::make_unique<ConversionJob>();
  job->items = list;
  job->encodeOptions = options.encodeOptions;
  job->decodeOptions = options.decodeOptions;
  job->display = &display;
  job->postJobDone = [&](int32_t) {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    ended.notify_all();
  };
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  ConversionManager* manager = CreateConversionManager(job, &display);
  if (manager == nullptr) std::exit(1);
  {
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return done; });
  }
  times->Keep(Seconds(Clock::now() - start), CpuSeconds() - cpuStart);
  StopConversionManager(manager, false);
  for (const ConversionItem& item : ConversionManagerJob(manager)->items.items) {
    if (item.result != expected) std::exit(1);
  }
  DestroyConversionManager(manager);
}

double TimeBuild(const std::vector<fs::path>& paths, ConversionItemList* list) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    BuildConversionItems(list, &paths, nullptr);
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

void Measure(const char* name, const ConversionItemList& list, bool skip) {
  ConversionJob options;
  options.encodeOptions.skipExisting = skip ? 1 : 0;
  options.decodeOptions.skipExisting = skip ? 1 : 0;
  const ResultCode expected = skip ? RESULT_SKIPPED : RESULT_CONVERTED;
  Times direct;
  Times job;
  for (int i = 0; i < kRepeats; ++i) {
    RunDirect(list, options, expected, &direct);
    RunJob(list, options, expected, &job);
  }
  const double perItem = (job.wall - direct.wall) / list.count * 1000;
  const double perItemCpu = (job.cpu - direct.cpu) / list.count * 1000;
  std::printf(
      "%s: %u items, pipelines alone %.3f s (cpu %.3f s), through the manager %.3f s "
      "(cpu %.3f s)\n",
      name, list.count, direct.wall, direct.cpu, job.wall, job.cpu);
  std::printf(
      "%s: engine overhead %.3f ms per item (cpu %.3f ms), ratio %.4f   "
      "target <= 2 ms %s\n",
      name, perItem, perItemCpu, job.wall / direct.wall, perItem <= 2.0 ? "met" : "MISSED");
}

int Main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path folder;
  bool own = false;
  if (argc > 2) {
    folder = argv[2];
    fs::create_directories(folder);
  } else {
    folder = fs::temp_directory_path() / ("tonmerle-engine-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    own = true;
  }
  std::vector<fs::path> wavs;
  std::vector<fs::path> opus;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "item%04d", i);
    wavs.push_back(folder / (std::string(name) + ".wav"));
    opus.push_back(folder / (std::string(name) + ".opus"));
    if (!WriteSecond(wavs.back(), i)) {
      std::fprintf(stderr, "cannot write %s\n", wavs.back().c_str());
      return 1;
    }
  }

  ConversionItemList encodeList;
  const double buildWav = TimeBuild(wavs, &encodeList);
  std::printf("build: %d WAV files %.3f s   target <= 0.5 s %s\n", count, buildWav,
              buildWav <= 0.5 ? "met" : "MISSED");
  Measure("encode", encodeList, false);
  Measure("encode, all skipped", encodeList, true);

  // The decode job's outputs replace the WAV sources (they are not inputs of this job).
  ConversionItemList decodeList;
  const double buildOpus = TimeBuild(opus, &decodeList);
  std::printf("build: %d Ogg Opus files %.3f s   target <= 0.5 s %s\n", count, buildOpus,
              buildOpus <= 0.5 ? "met" : "MISSED");
  Measure("decode", decodeList, false);
  Measure("decode, all skipped", decodeList, true);

  if (own) fs::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Main(argc, argv); }
