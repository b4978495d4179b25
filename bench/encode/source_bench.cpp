// Source benchmark: what reading a FLAC file costs the encode, measured in one run on the
// same audio (120 s of stereo noise at 48 kHz, 16 bits, by default):
//
//   - libopus alone: opus_multistream_encode_float over the audio, no file I/O;
//   - libsndfile's FLAC read alone: the file decoded in quarter-second blocks;
//   - the MD5 of the audio alone, which the reader computes to check a FLAC file's
//     signature (libsndfile does not check it);
//   - WAV -> Opus and FLAC -> Opus through EncodeOggOpus;
//   - opusenc on the same FLAC file, at the same settings (128 kbit/s, complexity 10,
//     20 ms frames, VBR), one file, one process.
//
//   source_bench [seconds]
//
// Every figure is CPU time (the machine may be shared), the fastest of a few runs; opusenc's
// is the CPU time of its process. Prints the two ratios the source reader is held to:
//   (FLAC -> Opus) / (WAV -> Opus) <= 1.02 x (1 + FLAC read / libopus alone)
//   (FLAC -> Opus) / opusenc       <= 1.0
// and exits 1 when one of them does not hold.
#include <nettle/md5.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "bench/support/bench_support.h"
#include "encode/encode_pipeline.h"

extern char** environ;

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kRepeats = 3;
constexpr uint32_t kRate = 48000;

// Stereo noise, different on each side: the hardest case for a lossless coder, so the
// FLAC read is at its most expensive.
std::vector<int16_t> MakeNoise(uint32_t seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds) * kRate * 2);
  uint32_t state = 12345;
  for (int16_t& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(state >> 16) / 4 - 8192);
  }
  return samples;
}

// Runs a program and gives the CPU time of its process, or a negative value on failure.
double RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double OpusAlone(const std::vector<int16_t>& samples) {
  std::vector<float> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) pcm[i] = static_cast<float>(samples[i]) / 32768.0f;
  return LibopusEncodeSeconds(pcm, kBitRate, kComplexity, kFrameSize);
}

double FlacReadAlone(const fs::path& flac) {
  const double start = CpuNow();
  SF_INFO info{};
  SNDFILE* file = sf_open(flac.c_str(), SFM_READ, &info);
  if (file == nullptr) return -1;
  std::vector<short> block(static_cast<size_t>(kRate / 4) * 2);
  while (sf_readf_short(file, block.data(), kRate / 4) > 0) {
  }
  sf_close(file);
  return CpuNow() - start;
}

// The check of a FLAC file's MD5 signature alone: the digest of the samples as FLAC lays
// them out (16-bit little-endian here), in the same quarter-second blocks.
double Md5Alone(const std::vector<int16_t>& samples) {
  const double start = CpuNow();
  md5_ctx md5;
  md5_init(&md5);
  const size_t block = static_cast<size_t>(kRate / 4) * 2;
  for (size_t at = 0; at < samples.size(); at += block) {
    const size_t n = std::min(block, samples.size() - at);
    md5_update(&md5, n * sizeof(int16_t), reinterpret_cast<const uint8_t*>(samples.data() + at));
  }
  uint8_t digest[16];
  md5_digest(&md5, sizeof digest, digest);
  return CpuNow() - start;
}

// Our source reader alone on the FLAC file: libsndfile's read and the MD5 check, in the
// blocks the encode reads.
double ReaderAlone(const fs::path& flac) {
  const double start = CpuNow();
  AudioSource source;
  if (OpenAudioSource(source, flac) != SOURCE_OK) return -1;
  std::vector<unsigned char> block(SourceBlockBytes(source));
  while (ReadSourceBytes(source, block.data(), static_cast<uint32_t>(block.size())) > 0) {
  }
  const bool whole = FinishAudioSource(source) == SOURCE_OK;
  CloseAudioSource(source);
  return whole ? CpuNow() - start : -1;
}

double Pipeline(const fs::path& input, const fs::path& output) {
  return EncodeOneFileSeconds(input, output, MeasuredEncodeOptions());
}

template <typename F>
double Fastest(F measure) {
  double best = -1;
  for (int i = 0; i < kRepeats; ++i) {
    const double t = measure();
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

int Run(uint32_t seconds) {
  ScratchFolder scratch("source-bench");
  const fs::path& dir = scratch.path();
  const fs::path wav = dir / "noise.wav";
  const fs::path flac = dir / "noise.flac";
  const std::vector<int16_t> samples = MakeNoise(seconds);
  if (!WriteStereoWav(wav, kRate, samples) ||
      RunChild({"flac", "-s", "-f", wav.string(), "-o", flac.string()}) < 0) {
    std::fprintf(stderr, "source_bench: cannot make the inputs (is flac installed?)\n");
    return 2;
  }
  const double opus = Fastest([&] { return OpusAlone(samples); });
  const double read = Fastest([&] { return FlacReadAlone(flac); });
  const double md5 = Fastest([&] { return Md5Alone(samples); });
  const double reader = Fastest([&] { return ReaderAlone(flac); });
  const double fromWav = Fastest([&] { return Pipeline(wav, dir / "wav.opus"); });
  const double fromFlac = Fastest([&] { return Pipeline(flac, dir / "flac.opus"); });
  const double opusenc = Fastest([&] {
    return RunChild({"opusenc", "--quiet", "--bitrate", std::to_string(kBitRate / 1000), "--comp",
                     std::to_string(kComplexity), "--framesize", "20", "--vbr", flac.string(),
                     (dir / "opusenc.opus").string()});
  });
  if (opus <= 0 || read < 0 || fromWav <= 0 || fromFlac <= 0 || opusenc <= 0) {
    std::fprintf(stderr, "source_bench: a measurement failed (is opusenc installed?)\n");
    return 2;
  }
  const double ratioWav = fromFlac / fromWav;
  const double bound = 1.02 * (1.0 + read / opus);
  const double ratioOpusenc = fromFlac / opusenc;
  std::printf("%u s of stereo noise at 48 kHz, 16 bits; CPU seconds, fastest of %d\n", seconds,
              kRepeats);
  std::printf("  libopus alone          %8.3f\n", opus);
  std::printf("  FLAC read alone        %8.3f  (libsndfile)\n", read);
  std::printf("  MD5 of the audio alone %8.3f  (the FLAC signature check)\n", md5);
  std::printf("  our FLAC reader alone  %8.3f  (both)\n", reader);
  std::printf("  WAV  -> Opus           %8.3f\n", fromWav);
  std::printf("  FLAC -> Opus           %8.3f\n", fromFlac);
  std::printf("  opusenc on the FLAC    %8.3f\n", opusenc);
  const bool firstHolds = ratioWav <= bound;
  const bool secondHolds = ratioOpusenc <= 1.0;
  std::printf("(FLAC -> Opus) / (WAV -> Opus) = %.3f, bound 1.02 x (1 + %.3f) = %.3f: %s\n",
              ratioWav, read / opus, bound, firstHolds ? "holds" : "EXCEEDED");
  std::printf("(FLAC -> Opus) / opusenc       = %.3f, bound 1.0: %s\n", ratioOpusenc,
              secondHolds ? "holds" : "EXCEEDED");
  // The reader also checks the MD5 signature, which libsndfile's read alone does not.
  std::printf("for comparison, with the MD5 check in the bound: 1.02 x (1 + %.3f) = %.3f\n",
              (read + md5) / opus, 1.02 * (1.0 + (read + md5) / opus));
  return firstHolds && secondHolds ? 0 : 1;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  if (seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "usage: source_bench [seconds]\n");
    return 2;
  }
  return tonmerle::Run(static_cast<uint32_t>(seconds));
}
