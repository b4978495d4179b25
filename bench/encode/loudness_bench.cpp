// Loudness benchmark: what measuring the loudness while encoding costs. In one run, on the
// same 120 s of 48 kHz stereo, it prints
//   (encode with loudness track) / (encode without)   the cost inside the pipeline
//   (libebur128 alone) / (libopus alone)                the meter's own cost
// and whether the first stays within 1.02 x (1 + the second): the meter's cost and
// nothing more (no copy, conversion or allocation per frame of its own).
//
//   loudness_bench [seconds]      default 120
//
// CPU time of the process (the machine may be shared); each measurement is repeated, the
// encodes with and without the meter taking turns, and the fastest run of each is kept.
// Settings: 128 kbit/s, complexity 10, 20 ms frames, 1 kHz-ish partials over noise.
#include <ebur128.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
constexpr uint32_t kRate = 48000;

// A few partials over quiet noise, different per side.
std::vector<int16_t> MakeAudio(uint32_t seconds) {
  std::vector<int16_t> pcm(static_cast<size_t>(kRate) * seconds * 2);
  Partials partials(kRate, {.drift = false});
  for (size_t f = 0; f < pcm.size() / 2; ++f) {
    for (uint32_t c = 0; c < 2; ++c) pcm[2 * f + c] = partials(f, c);
  }
  return pcm;
}

double TimeEncode(const fs::path& input, const fs::path& output, int32_t loudness) {
  EncodeOptions options = MeasuredEncodeOptions();
  options.loudness = loudness;
  return EncodeOneFileSeconds(input, output, options);
}

// libebur128 alone, fed frame by frame as the pipeline feeds it, integrated loudness at
// the end.
double TimeLibebur128(const std::vector<float>& pcm, double* lufs) {
  ebur128_state* state = ebur128_init(2, kRate, EBUR128_MODE_I);
  if (state == nullptr) return -1.0;
  const size_t frames = pcm.size() / 2;
  const double start = CpuNow();
  for (size_t at = 0; at + kFrameSize <= frames; at += kFrameSize) {
    ebur128_add_frames_float(state, pcm.data() + at * 2, kFrameSize);
  }
  ebur128_loudness_global(state, lufs);
  const double elapsed = CpuNow() - start;
  ebur128_destroy(&state);
  return elapsed;
}

int Run(uint32_t seconds) {
  ScratchFolder scratch("loudness");
  const fs::path& folder = scratch.path();
  const std::vector<int16_t> pcm = MakeAudio(seconds);
  std::vector<float> floats(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) floats[i] = pcm[i] / 32768.0f;
  const fs::path input = folder / "in.wav";
  if (!WriteStereoWav(input, kRate, pcm)) return 1;

  double plain = 1e9, measured = 1e9, opus = 1e9, meter = 1e9, lufs = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const double a = TimeEncode(input, folder / "plain.opus", LOUDNESS_OFF);
    const double b = TimeEncode(input, folder / "measured.opus", LOUDNESS_TRACK);
    const double c = LibopusEncodeSeconds(floats, kBitRate, kComplexity, kFrameSize);
    const double d = TimeLibebur128(floats, &lufs);
    if (a < 0 || b < 0 || c < 0 || d < 0) return 1;
    plain = std::min(plain, a);
    measured = std::min(measured, b);
    opus = std::min(opus, c);
    meter = std::min(meter, d);
  }

  const double pipelineRatio = measured / plain;
  const double meterRatio = meter / opus;
  const double bound = 1.02 * (1.0 + meterRatio);
  std::printf("%u s of 48 kHz stereo, fastest of %d runs (CPU s), %.2f LUFS\n", seconds, kRepeats,
              lufs);
  std::printf("encode without loudness  %.3f\n", plain);
  std::printf("encode with loudness     %.3f\n", measured);
  std::printf("libopus alone            %.3f\n", opus);
  std::printf("libebur128 alone         %.3f\n", meter);
  std::printf("(with)/(without)         %.4f\n", pipelineRatio);
  std::printf("(libebur128)/(libopus)   %.4f\n", meterRatio);
  std::printf("bound 1.02 x (1 + %.4f) = %.4f: %s\n", meterRatio, bound,
              pipelineRatio <= bound ? "within" : "EXCEEDED");
  return pipelineRatio <= bound ? 0 : 2;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  if (seconds <= 0) return 1;
  return tonmerle::Run(static_cast<uint32_t>(seconds));
}
