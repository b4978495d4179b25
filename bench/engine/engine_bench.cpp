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
//
//   engine_bench batch [folder]     (only the batch below)
//
// The batch: 16 files of 8 s (48 kHz stereo 16-bit) encoded at 128 kbit/s through the
// manager with one worker and with the automatic count; the speed-up is compared with
// its ceiling on this machine, measured in the same run: libopus alone encoding the same
// frames on one thread, then on one thread per hardware thread at once (a shared machine
// does not give N cores N times the work). Target: speed-up >= 0.95 x ceiling. Then the
// same with 44.1 kHz sources, which pass through libsoxr, beside libsoxr alone on one
// thread per core with one thread per resampler and with a thread team per resampler.
// Peak memory: one item with one worker and the whole batch with the automatic count, each
// in a fresh process (this program run again) so that nothing of the parent counts;
// target: batch peak <= workers x one item's peak + 2 MiB.
#include <opus/opus_multistream.h>
#include <soxr.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/tone_wav.h"
#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/manager.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 3;
constexpr uint32_t kRate = 48000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Times {
  double wall = 1e9;
  double cpu = 1e9;
  void Keep(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

// One second (or `seconds`) of a tone that differs from file to file, with a little noise.
bool WriteSecond(const fs::path& path, int index, uint32_t seconds = 1, uint32_t rate = kRate) {
  return bench::WriteToneWav(path, static_cast<uint32_t>(index), rate * seconds, rate);
}

int32_t GoOn(uint32_t, uint32_t, void*) { return 1; }

// The items straight through the pipelines, with a callback that costs nothing.
void RunDirect(const ConversionItemList& list, const ConversionJob& options, ResultCode expected,
               Times* times) {
  const double cpuStart = bench::CpuNow();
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
  times->Keep(Seconds(Clock::now() - start), bench::CpuNow() - cpuStart);
}

int CountThreads() {
  int n = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/task", error); !error && it != fs::end(it);
       it.increment(error)) {
    ++n;
  }
  return n;
}

// A display that shows nothing, as a window that repaints later would. It notes the most
// threads the process had at a refresh, which shows whether anything started its own.
class NullDisplay final : public ProgressDisplay, public TaskbarProgress {
 public:
  std::atomic<int> mostThreads{0};
  void ShowCurrentFile(const fs::path&) override {}
  void ShowFileProgress(double) override {
    const int n = CountThreads();
    if (n > mostThreads.load()) mostThreads.store(n);
  }
  void ShowJobProgress(double) override {}
  void SetProgressState(TaskbarState) override {}
  void SetProgressValue(uint64_t, uint64_t) override {}
};

// The items through the manager: from creation to the completion notice.
void RunJob(const ConversionItemList& list, const ConversionJob& options, ResultCode expected,
            Times* times, uint32_t workers = WORKERS_ONE, int* mostThreads = nullptr) {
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
  const double cpuStart = bench::CpuNow();
  const auto start = Clock::now();
  ConversionManager* manager = CreateConversionManager(job, &display, workers);
  if (manager == nullptr) std::exit(1);
  {
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return done; });
  }
  times->Keep(Seconds(Clock::now() - start), bench::CpuNow() - cpuStart);
  StopConversionManager(manager, false);
  for (const ConversionItem& item : ConversionManagerJob(manager)->items.items) {
    if (item.result != expected) std::exit(1);
  }
  DestroyConversionManager(manager);
  if (mostThreads != nullptr) *mostThreads = std::max(*mostThreads, display.mostThreads.load());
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

// --- The batch --------------------------------------------------------------------------

constexpr int kBatchFiles = 16;
constexpr uint32_t kBatchSeconds = 8;

// The PCM of a batch file as the encoder takes it: interleaved float, 48 kHz stereo.
std::vector<float> FloatFrames(const fs::path& wav) {
  std::ifstream file(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const auto v =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i])) |
                             static_cast<uint16_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return samples;
}

// Runs `work(index)` for every index below `count` on `threads` threads that take the
// next index as they become free, as the manager's workers do; the wall time.
template <typename Work>
double OnThreads(unsigned threads, int count, Work work) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) work(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return Seconds(Clock::now() - start);
}

// libopus alone: the encoder the pipeline makes (stereo, 128 kbit/s, complexity 10, 20 ms).
void EncodeFrames(const std::vector<float>& samples) {
  int error = 0;
  int streams = 0;
  int coupled = 0;
  unsigned char mapping[2];
  OpusMSEncoder* encoder = opus_multistream_surround_encoder_create(
      48000, 2, 0, &streams, &coupled, mapping, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) std::exit(1);
  opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
  unsigned char packet[4000];
  for (size_t at = 0; at + 960 * 2 <= samples.size(); at += 960 * 2) {
    if (opus_multistream_encode_float(encoder, samples.data() + at, 960, packet, sizeof packet) <
        0) {
      std::exit(1);
    }
  }
  opus_multistream_encoder_destroy(encoder);
}

// libsoxr alone: 44.1 kHz 16-bit stereo to 48 kHz float, as the encode path asks it.
void ResampleFrames(const std::vector<int16_t>& samples, unsigned runtimeThreads) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(runtimeThreads);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(44100, 48000, 2, &error, &io, nullptr, &runtime);
  if (resampler == nullptr || error != nullptr) std::exit(1);
  std::vector<float> out(4096 * 2 * 2);
  const size_t frames = samples.size() / 2;
  for (size_t at = 0; at < frames;) {
    size_t taken = 0;
    size_t made = 0;
    soxr_process(resampler, samples.data() + at * 2, std::min<size_t>(4096, frames - at), &taken,
                 out.data(), out.size() / 2, &made);
    at += taken;
  }
  size_t made = 0;
  do {
    soxr_process(resampler, nullptr, 0, nullptr, out.data(), out.size() / 2, &made);
  } while (made > 0);
  soxr_delete(resampler);
}

std::vector<int16_t> Int16Frames(const fs::path& wav) {
  std::ifstream file(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

long RssKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// In a fresh process: runs the first `count` WAV files of `folder` (outputs into `out`)
// with `workers` and prints "<KiB before> <KiB peak>".
int MeasureMemoryChild(uint32_t workers, const fs::path& folder, int count, const fs::path& out) {
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch%02d.wav", i);
    paths.push_back(folder / name);
  }
  fs::create_directories(out);
  const std::string prefix = out.string() + "/";
  ConversionItemList list;
  BuildConversionItems(&list, &paths, &prefix);
  ConversionJob options;
  Times ignored;
  // Before the job: the program, its libraries and the item list are in.
  const long before = RssKiB("VmRSS:");
  RunJob(list, options, RESULT_CONVERTED, &ignored, workers);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %ld\n", before, usage.ru_maxrss);
  return 0;
}

// The peak the job added in a fresh process, in KiB.
long MemoryOf(uint32_t workers, const fs::path& folder, int count) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const fs::path out = folder / ("memory-" + std::to_string(workers) + "-" + std::to_string(count));
  const std::string command = std::string("'") + self + "' memory " + std::to_string(workers) +
                              " '" + folder.string() + "' " + std::to_string(count) + " '" +
                              out.string() + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long before = 0;
  long peak = 0;
  const int got = std::fscanf(child, "%ld %ld", &before, &peak);
  pclose(child);
  fs::remove_all(out);
  return got == 2 ? peak - before : -1;
}

void MeasureBatch(const fs::path& folder) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<fs::path> wavs;
  std::vector<fs::path> wavs44;
  for (int i = 0; i < kBatchFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch%02d.wav", i);
    wavs.push_back(folder / name);
    std::snprintf(name, sizeof name, "batch44-%02d.wav", i);
    wavs44.push_back(folder / name);
    if (!WriteSecond(wavs.back(), i, kBatchSeconds) ||
        !WriteSecond(wavs44.back(), i, kBatchSeconds, 44100)) {
      std::fprintf(stderr, "cannot write the batch\n");
      std::exit(1);
    }
  }
  std::vector<std::vector<float>> frames;
  for (const fs::path& wav : wavs) frames.push_back(FloatFrames(wav));
  std::vector<std::vector<int16_t>> frames44;
  for (const fs::path& wav : wavs44) frames44.push_back(Int16Frames(wav));

  // Outputs into a folder of their own: the next run overwrites them.
  const fs::path out = folder / "batch-out";
  fs::create_directories(out);
  const std::string prefix = out.string() + "/";
  ConversionItemList list;
  BuildConversionItems(&list, &wavs, &prefix);
  ConversionItemList list44;
  BuildConversionItems(&list44, &wavs44, &prefix);
  ConversionJob options;  // 128 kbit/s, complexity 10, 20 ms: the defaults

  double opusOne = 1e9;
  double opusAll = 1e9;
  double soxrSingle = 1e9;
  double soxrTeam = 1e9;
  Times one;
  Times automatic;
  Times one44;
  Times automatic44;
  int threads44 = 0;
  for (int r = 0; r < kRepeats; ++r) {
    opusOne = std::min(opusOne, OnThreads(1, kBatchFiles, [&](int i) { EncodeFrames(frames[i]); }));
    opusAll =
        std::min(opusAll, OnThreads(cores, kBatchFiles, [&](int i) { EncodeFrames(frames[i]); }));
    RunJob(list, options, RESULT_CONVERTED, &one, WORKERS_ONE);
    RunJob(list, options, RESULT_CONVERTED, &automatic, WORKERS_AUTOMATIC);
    RunJob(list44, options, RESULT_CONVERTED, &one44, WORKERS_ONE);
    RunJob(list44, options, RESULT_CONVERTED, &automatic44, WORKERS_AUTOMATIC, &threads44);
    soxrSingle = std::min(
        soxrSingle, OnThreads(cores, kBatchFiles, [&](int i) { ResampleFrames(frames44[i], 1); }));
    soxrTeam = std::min(
        soxrTeam, OnThreads(cores, kBatchFiles, [&](int i) { ResampleFrames(frames44[i], 0); }));
  }
  const double ceiling = opusOne / opusAll;
  const double speedUp = one.wall / automatic.wall;
  const double speedUp44 = one44.wall / automatic44.wall;
  std::printf("batch: %d files of %u s, 48 kHz stereo 16-bit, 128 kbit/s; %u hardware threads\n",
              kBatchFiles, kBatchSeconds, cores);
  std::printf("batch: libopus alone, 1 thread %.3f s, %u threads %.3f s: ceiling %.3f\n", opusOne,
              cores, opusAll, ceiling);
  std::printf("batch: manager, 1 worker %.3f s (cpu %.3f s), automatic %.3f s (cpu %.3f s)\n",
              one.wall, one.cpu, automatic.wall, automatic.cpu);
  std::printf("batch: speed-up %.3f, ceiling %.3f, speed-up/ceiling %.3f   target >= 0.95 %s\n",
              speedUp, ceiling, speedUp / ceiling, speedUp / ceiling >= 0.95 ? "met" : "MISSED");
  std::printf(
      "batch 44.1 kHz: manager, 1 worker %.3f s, automatic %.3f s: speed-up %.3f, "
      "speed-up/ceiling %.3f; at most %d threads seen during the automatic run\n",
      one44.wall, automatic44.wall, speedUp44, speedUp44 / ceiling, threads44);
  std::printf(
      "batch 44.1 kHz: libsoxr alone on %u threads, one thread per resampler %.3f s, "
      "a thread team per resampler %.3f s\n",
      cores, soxrSingle, soxrTeam);

  const uint32_t workers = std::min<uint32_t>(cores, kBatchFiles);
  const long oneItem = MemoryOf(WORKERS_ONE, folder, 1);
  const long batch = MemoryOf(WORKERS_AUTOMATIC, folder, kBatchFiles);
  const long bound = workers * oneItem + 2048;
  std::printf(
      "memory: one item, 1 worker %+ld KiB; batch, %u workers %+ld KiB; bound %ld KiB   "
      "target %s\n",
      oneItem, workers, batch, bound,
      oneItem >= 0 && batch >= 0 && batch <= bound ? "met" : "MISSED");
  fs::remove_all(out);
}

int Main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "memory") == 0) {
    return MeasureMemoryChild(static_cast<uint32_t>(std::atoi(argv[2])), argv[3],
                              std::atoi(argv[4]), argv[5]);
  }
  const bool batchOnly = argc > 1 && std::strcmp(argv[1], "batch") == 0;
  if (batchOnly) {
    argc--;
    argv++;
  }
  const int count = batchOnly ? 0 : (argc > 1 ? std::atoi(argv[1]) : 1000);
  fs::path folder;
  bool own = false;
  const int folderArg = batchOnly ? 1 : 2;
  if (argc > folderArg) {
    folder = argv[folderArg];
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

  if (batchOnly) {
    MeasureBatch(folder);
    if (own) fs::remove_all(folder);
    return 0;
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
  MeasureBatch(folder);

  if (own) fs::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Main(argc, argv); }
