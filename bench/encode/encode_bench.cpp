// Encode benchmark: how much the whole pipeline (WAV reading, conversion, resampling, Ogg
// framing, file writing) costs on top of libopus itself, and whether its peak memory stays
// flat in the length of the input.
//
//   encode_bench [seconds]        time a `seconds`-long input (default 120) and compare
//   encode_bench --child in out   encode one file (used for the memory measurement)
//
// Timing: the same audio goes once through opus_multistream_encode_float alone (no file
// I/O) and once through EncodeOggOpus, each repeated and the fastest run kept (CPU time), with the
// settings 128 kbit/s, complexity 10, 20 ms frames. Memory: each encode runs in a fresh
// process, which reports its own peak resident size.
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "encode/encode_pipeline.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kRepeats = 5;

// Something an encoder has to work at: a few drifting partials over quiet noise, stereo
// with different content per side.
bool WriteInput(const fs::path& path, uint32_t rate, uint32_t seconds) {
  return WriteStereoWav(path, rate, uint64_t{rate} * seconds, Partials(rate));
}

// libsoxr alone, as the pipeline drives it (16-bit in, float out, the default recipe), on
// the source already in memory: a quarter second in per call, room for one frame out.
double TimeLibsoxr(uint32_t rate, uint32_t seconds) {
  std::vector<int16_t> source(static_cast<size_t>(rate) * seconds * 2);
  Partials partials(rate);
  for (size_t f = 0; f < source.size() / 2; ++f) {
    source[2 * f] = partials(f, 0);
    source[2 * f + 1] = partials(f, 1);
  }
  std::vector<float> frame(static_cast<size_t>(kFrameSize) * 2);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(rate, 48000, 2, &error, &io, nullptr, nullptr);
  if (resampler == nullptr || error != nullptr) return -1.0;
  const size_t frames = source.size() / 2;
  const size_t block = rate / 4;
  const double start = CpuNow();
  for (size_t at = 0; at < frames;) {
    size_t taken = 0;
    size_t written = 0;
    soxr_process(resampler, source.data() + at * 2, std::min(block, frames - at), &taken,
                 frame.data(), kFrameSize, &written);
    at += taken;
  }
  const double elapsed = CpuNow() - start;
  soxr_delete(resampler);
  return elapsed;
}

ResultCode EncodeFile(const fs::path& input, const fs::path& output) {
  return EncodeOneFile(input, output, MeasuredEncodeOptions());
}

double TimePipeline(const fs::path& input, const fs::path& output) {
  return EncodeOneFileSeconds(input, output, MeasuredEncodeOptions());
}

// The peak resident size (KiB) of a fresh process that encodes `input`; -1 on failure.
long ChildPeakKiB(const fs::path& input, const fs::path& output) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return -1;
  std::string command;
  for (const std::string& part :
       {self.string(), std::string("--child"), input.string(), output.string()}) {
    command.append(1, '\'').append(part).append("' ");
  }
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  return pclose(child) == 0 ? kib : -1;
}

int Main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    if (EncodeFile(argv[2], argv[3]) != RESULT_CONVERTED) return 1;
    std::printf("%ld\n", StatusKiB("VmHWM:"));
    return 0;
  }
  const uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 120;
  if (seconds == 0) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  ScratchFolder folder("bench");
  std::printf("encode benchmark: %u s stereo 16-bit, %d bit/s, complexity %d, %u-sample frames\n",
              seconds, kBitRate, kComplexity, kFrameSize);

  // The reference: the 48 kHz input as float frames, in memory.
  std::vector<float> pcm(static_cast<size_t>(seconds) * 48000 * 2);
  Partials partials(48000);
  for (size_t f = 0; f < pcm.size() / 2; ++f) {
    pcm[2 * f] = partials(f, 0) / 32768.0f;
    pcm[2 * f + 1] = partials(f, 1) / 32768.0f;
  }

  bool ok = true;
  for (uint32_t rate : {48000u, 44100u}) {
    const fs::path input = folder.path() / ("in" + std::to_string(rate) + ".wav");
    const fs::path output = folder.path() / "out.opus";
    if (!WriteInput(input, rate, seconds)) {
      std::fprintf(stderr, "cannot write %s\n", input.c_str());
      return 1;
    }
    double libopus = 1e9;
    double libsoxr = rate == 48000 ? 0.0 : 1e9;
    double pipeline = 1e9;
    for (int i = 0; i < kRepeats; ++i) {  // interleaved, so that load changes hit all
      const double a = LibopusEncodeSeconds(pcm, kBitRate, kComplexity, kFrameSize);
      const double b = TimePipeline(input, output);
      const double c = rate == 48000 ? 0.0 : TimeLibsoxr(rate, seconds);
      if (a < 0 || b < 0 || c < 0) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
      }
      libopus = std::min(libopus, a);
      pipeline = std::min(pipeline, b);
      libsoxr = std::min(libsoxr, c);
    }
    const double ratio = pipeline / libopus;
    const double target = rate == 48000 ? 1.03 : 1.10;
    std::printf(
        "%6u Hz source: libopus alone %.3f s, EncodeOggOpus %.3f s, ratio %.3f (target <= "
        "%.2f)%s\n",
        rate, libopus, pipeline, ratio, target, ratio <= target ? "" : "  ABOVE TARGET");
    if (rate != 48000) {
      // What the libraries cost together bounds the ratio from below; the rest is ours.
      std::printf(
          "%6u Hz source: libsoxr alone %.3f s, libopus + libsoxr %.3f s (ratio %.3f); "
          "EncodeOggOpus / (libopus + libsoxr) %.3f\n",
          rate, libsoxr, libopus + libsoxr, (libopus + libsoxr) / libopus,
          pipeline / (libopus + libsoxr));
    }
    ok = ok && ratio <= target;
    fs::remove(input);
  }

  // Peak memory: a short and a long input, each encoded in a fresh process.
  for (uint32_t rate : {48000u, 44100u}) {
    long peaks[2] = {0, 0};
    const uint32_t lengths[2] = {10, 600};
    for (int i = 0; i < 2; ++i) {
      const fs::path input = folder.path() / "memory.wav";
      if (!WriteInput(input, rate, lengths[i])) return 1;
      peaks[i] = ChildPeakKiB(input, folder.path() / "memory.opus");
      fs::remove(input);
      if (peaks[i] < 0) {
        std::fprintf(stderr, "child encode failed\n");
        return 1;
      }
    }
    const long growth = peaks[1] - peaks[0];
    std::printf(
        "%6u Hz source: peak RSS %ld KiB for 10 s, %ld KiB for 600 s, growth %ld KiB "
        "(target < 1024)%s\n",
        rate, peaks[0], peaks[1], growth, growth < 1024 ? "" : "  ABOVE TARGET");
    ok = ok && growth < 1024;
  }
  return ok ? 0 : 3;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Main(argc, argv); }
