/*
 * Generates repeatable stereo test signals, writes them to WAV files and times how long encoding
 * takes. Samples are pulled through a callback block by block, so a long input never has to sit in
 * memory as a whole. Encoding is timed either on libopus directly or through the encode pipeline,
 * both by differences of the process's CPU clock. Failures come back as false or -1, except that a
 * scratch folder that cannot be made ends the program.
 */
#include "bench/support/bench_support.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "audio/wav_file.h"
#include "encode/encode_pipeline.h"

namespace tonmerle::bench {
namespace {

double ClockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

double CpuNow() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double WallNow() { return ClockSeconds(CLOCK_MONOTONIC); }

// The result depends on the state left by the previous call as well as on the arguments, so
// skipped, repeated or reordered calls change the noise.
int16_t Partials::operator()(uint64_t frame, uint32_t channel) {
  const double t = static_cast<double>(frame) / rate_;
  const double base = channel == 0 ? 220.0 : 330.0;
  const double bend = shape_.drift ? 1.0 + 0.01 * std::sin(0.3 * t) : 1.0;
  double v = 0.0;
  // The amplitudes 1/4, 1/8, 1/12, 1/16 and 1/20 add up to at most 0.571; with noise of up to
  // 0.025 the sum stays below 0.6, or about 19 100 at a scale of 32000.
  for (int k = 1; k <= 5; ++k) v += std::sin(2.0 * M_PI * base * k * bend * t) / (k * 4.0);
  // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The shift below drops
  // the low bits, which repeat after short periods, and leaves 24 bits that map to [-0.5, 0.5).
  noise_ = noise_ * 1664525u + 1013904223u;
  v += (static_cast<double>(noise_ >> 8) / 16777216.0 - 0.5) * 0.05;
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * shape_.scale));
}

bool WriteStereoWav(const std::filesystem::path& path, uint32_t rate, uint64_t frames,
                    const StereoSample& sample) {
  WavFile wav;
  if (OpenWavFile(wav, path, 1) != WAV_OK) return false;
  if (SetWavFormat(wav, SAMPLE_INT16, rate, 2) != 1) return false;
  constexpr uint32_t kBlockFrames = 4800;
  std::vector<int16_t> block(size_t{kBlockFrames} * 2);
  for (uint64_t frame = 0; frame < frames;) {
    // The last block may be short: 10 000 frames go out as 4800, 4800 and 400.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlockFrames, frames - frame));
    for (uint32_t i = 0; i < n; ++i, ++frame) {
      // Left is asked for before right in separate statements, which fixes the order that stateful
      // sources such as Partials need.
      block[2 * i] = sample(frame, 0);
      block[2 * i + 1] = sample(frame, 1);
    }
    if (WriteWavFrames(wav, block.data(), n) != static_cast<int32_t>(n)) return false;
  }
  return FinishWavFile(wav) == 1;
}

bool WriteStereoWav(const std::filesystem::path& path, uint32_t rate,
                    const std::vector<int16_t>& samples) {
  // Halving the size drops an unpaired last sample.
  return WriteStereoWav(path, rate, samples.size() / 2, [&](uint64_t frame, uint32_t channel) {
    return samples[2 * frame + channel];
  });
}

ScratchFolder::ScratchFolder(const char* name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("tonmerle-" + std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and afterwards
  // holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ignored);
}

double LibopusEncodeSeconds(const std::vector<float>& pcm, int32_t bitRate, int32_t complexity,
                            uint32_t frameSize) {
  int streams = 0;
  int coupled = 0;
  int error = 0;
  unsigned char mapping[255] = {};
  OpusMSEncoder* encoder = opus_multistream_surround_encoder_create(
      48000, 2, 0, &streams, &coupled, mapping, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) return -1.0;
  opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(complexity));
  std::vector<unsigned char> packet(static_cast<size_t>(streams) * 3832);
  const size_t frames = pcm.size() / 2;
  bool failed = false;
  const double start = CpuNow();
  // Whole packets only: 48 500 frames at 960 a packet give 50 packets, and the last 500 frames are
  // left out.
  for (size_t at = 0; at + frameSize <= frames && !failed; at += frameSize) {
    failed =
        opus_multistream_encode_float(encoder, pcm.data() + at * 2, static_cast<int>(frameSize),
                                      packet.data(), static_cast<opus_int32>(packet.size())) < 0;
  }
  const double elapsed = CpuNow() - start;
  opus_multistream_encoder_destroy(encoder);
  return failed ? -1.0 : elapsed;
}

EncodeOptions MeasuredEncodeOptions() {
  EncodeOptions options;
  options.bitRate = kBitRate;
  options.complexity = kComplexity;
  options.frameSize = kFrameSize;
  options.carryTags = 1;
  return options;
}

ResultCode EncodeOneFile(const std::filesystem::path& input, const std::filesystem::path& output,
                         const EncodeOptions& options) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  // The request points to the local item and the caller's options, so both must outlive the call
  // below.
  request.item = &item;
  request.options = &options;
  return EncodeOggOpus(&request);
}

double EncodeOneFileSeconds(const std::filesystem::path& input, const std::filesystem::path& output,
                            const EncodeOptions& options) {
  const double start = CpuNow();
  const ResultCode result = EncodeOneFile(input, output, options);
  const double elapsed = CpuNow() - start;
  return result == RESULT_CONVERTED ? elapsed : -1.0;
}

long StatusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  const size_t length = std::strlen(field);
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The prefix must include the colon, as strtol starts right behind it: it skips the blanks and
    // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (std::strncmp(line, field, length) == 0) {
      kib = std::strtol(line + length, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

}  // namespace tonmerle::bench
