// Source benchmark: what reading a FLAC file costs the encode, measured in one run on the
// same audio (120 s of stereo noise at 48 kHz, 16 bits, by default):
//
//   - libopus alone: opus_multistream_encode_float over the audio, no file I/O;
//   - libFLAC's decode alone: every frame of the file decoded, the samples left where
//     libFLAC puts them (the floor of any FLAC reader);
//   - the MD5 of the audio alone, which the reader computes to check a FLAC file's
//     signature;
//   - our FLAC reader alone (AudioSource), in the blocks the encode reads;
//   - WAV -> Opus and FLAC -> Opus through EncodeOggOpus;
//   - opusenc on the same FLAC file, at the same settings (128 kbit/s, complexity 10,
//     20 ms frames, VBR), one file, one process.
//
//   source_bench [seconds]
//
// Every figure is CPU time (the machine may be shared), the fastest of a few runs; opusenc's
// is the CPU time of its process. Then, when valgrind is installed, each is counted in
// instructions under callgrind (this program run again as `source_bench --count CASE
// FOLDER`, opusenc as a whole process), which the load of the machine does not disturb.
// Prints the two ratios the source reader is held to, in both measures:
//   (FLAC -> Opus) / (WAV -> Opus) <= 1.10
//   (FLAC -> Opus) / opusenc       <= 0.95
// and exits 1 when one of them does not hold in instructions (in CPU time where nothing
// was counted).
#include <FLAC/stream_decoder.h>
#include <nettle/md5.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "audio/wav_file.h"
#include "bench/support/bench_support.h"
#include "bench/support/instructions.h"
#include "encode/encode_pipeline.h"

extern char** environ;

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

constexpr int kRepeats = 3;
constexpr uint32_t kRate = 48000;
constexpr int32_t kBitRate = 128000;
constexpr int32_t kComplexity = 10;
constexpr uint32_t kFrameSize = 960;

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
  int error = 0;
  int streams = 0;
  int coupled = 0;
  unsigned char mapping[2];
  OpusMSEncoder* encoder = opus_multistream_surround_encoder_create(
      kRate, 2, 0, &streams, &coupled, mapping, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) return -1;
  opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
  opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(kComplexity));
  std::vector<unsigned char> packet(static_cast<size_t>(streams) * 3832);
  const double start = bench::CpuNow();
  bool failed = false;
  {
    bench::CountedStretch counted;
    for (size_t at = 0; at + kFrameSize * 2 <= pcm.size() && !failed; at += kFrameSize * 2) {
      failed = opus_multistream_encode_float(encoder, pcm.data() + at, kFrameSize, packet.data(),
                                             static_cast<opus_int32>(packet.size())) < 0;
    }
  }
  const double spent = bench::CpuNow() - start;
  opus_multistream_encoder_destroy(encoder);
  return failed ? -1 : spent;
}

FLAC__StreamDecoderWriteStatus LeaveFrame(const FLAC__StreamDecoder*, const FLAC__Frame*,
                                          const FLAC__int32* const[], void*) {
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void IgnoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* failed) {
  *static_cast<bool*>(failed) = true;
}

// libFLAC decoding every frame of the file and nothing more.
double FlacDecodeAlone(const fs::path& flac) {
  const double start = bench::CpuNow();
  bool failed = false;
  {
    bench::CountedStretch counted;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) return -1;
    failed =
        FLAC__stream_decoder_init_file(decoder, flac.c_str(), &LeaveFrame, nullptr, &IgnoreError,
                                       &failed) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_stream(decoder) || failed;
    FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
  }
  return failed ? -1 : bench::CpuNow() - start;
}

// The check of a FLAC file's MD5 signature alone: the digest of the samples as FLAC lays
// them out (16-bit little-endian here), in the same quarter-second blocks.
double Md5Alone(const std::vector<int16_t>& samples) {
  const double start = bench::CpuNow();
  {
    bench::CountedStretch counted;
    md5_ctx md5;
    md5_init(&md5);
    const size_t block = static_cast<size_t>(kRate / 4) * 2;
    for (size_t at = 0; at < samples.size(); at += block) {
      const size_t n = std::min(block, samples.size() - at);
      md5_update(&md5, n * sizeof(int16_t), reinterpret_cast<const uint8_t*>(samples.data() + at));
    }
    uint8_t digest[16];
    md5_digest(&md5, sizeof digest, digest);
  }
  return bench::CpuNow() - start;
}

// Our source reader alone on the FLAC file: the decode and the MD5 check, in the blocks
// the encode reads.
double ReaderAlone(const fs::path& flac) {
  const double start = bench::CpuNow();
  bool whole = false;
  {
    bench::CountedStretch counted;
    AudioSource source;
    if (OpenAudioSource(source, flac) != SOURCE_OK) return -1;
    std::vector<unsigned char> block(SourceBlockBytes(source));
    while (ReadSourceBytes(source, block.data(), static_cast<uint32_t>(block.size())) > 0) {
    }
    whole = FinishAudioSource(source) == SOURCE_OK;
    CloseAudioSource(source);
  }
  return whole ? bench::CpuNow() - start : -1;
}

double Pipeline(const fs::path& input, const fs::path& output) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.bitRate = kBitRate;
  options.complexity = kComplexity;
  options.frameSize = kFrameSize;
  options.carryTags = 1;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  const double start = bench::CpuNow();
  ResultCode result;
  {
    bench::CountedStretch counted;
    result = EncodeOggOpus(&request);
  }
  return result == RESULT_CONVERTED ? bench::CpuNow() - start : -1;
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

std::vector<std::string> OpusencCommand(const fs::path& dir, const fs::path& flac) {
  return {"opusenc",
          "--quiet",
          "--bitrate",
          std::to_string(kBitRate / 1000),
          "--comp",
          std::to_string(kComplexity),
          "--framesize",
          "20",
          "--vbr",
          flac.string(),
          (dir / "opusenc.opus").string()};
}

// The child of a count: one case, once, its measured stretch counted.
int CountOne(const std::string& name, uint32_t seconds, const fs::path& dir) {
  const fs::path wav = dir / "noise.wav";
  const fs::path flac = dir / "noise.flac";
  double spent = -1;
  if (name == "opus") spent = OpusAlone(MakeNoise(seconds));
  if (name == "decode") spent = FlacDecodeAlone(flac);
  if (name == "md5") spent = Md5Alone(MakeNoise(seconds));
  if (name == "reader") spent = ReaderAlone(flac);
  if (name == "wav") spent = Pipeline(wav, dir / "wav.opus");
  if (name == "flac") spent = Pipeline(flac, dir / "flac.opus");
  return spent < 0 ? 1 : 0;
}

struct Measure {
  const char* label;
  const char* count;  // the case name of a count, or nullptr for opusenc
  double seconds = -1;
  int64_t instructions = -1;
};

int Run(const char* self, uint32_t seconds) {
  const fs::path dir =
      fs::temp_directory_path() / ("tonmerle-source-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "noise.wav";
  const fs::path flac = dir / "noise.flac";
  const std::vector<int16_t> samples = MakeNoise(seconds);
  if (!bench::WriteStereoWav(wav, kRate, samples) ||
      RunChild({"flac", "-s", "-f", wav.string(), "-o", flac.string()}) < 0) {
    std::fprintf(stderr, "source_bench: cannot make the inputs (is flac installed?)\n");
    fs::remove_all(dir);
    return 2;
  }
  Measure opus{"libopus alone", "opus"}, decode{"libFLAC decode alone", "decode"},
      md5{"MD5 of the audio alone", "md5"}, reader{"our FLAC reader alone", "reader"},
      fromWav{"WAV  -> Opus", "wav"}, fromFlac{"FLAC -> Opus", "flac"},
      opusenc{"opusenc on the FLAC", nullptr};
  opus.seconds = Fastest([&] { return OpusAlone(samples); });
  decode.seconds = Fastest([&] { return FlacDecodeAlone(flac); });
  md5.seconds = Fastest([&] { return Md5Alone(samples); });
  reader.seconds = Fastest([&] { return ReaderAlone(flac); });
  fromWav.seconds = Fastest([&] { return Pipeline(wav, dir / "wav.opus"); });
  fromFlac.seconds = Fastest([&] { return Pipeline(flac, dir / "flac.opus"); });
  opusenc.seconds = Fastest([&] { return RunChild(OpusencCommand(dir, flac)); });
  Measure* all[] = {&opus, &decode, &md5, &reader, &fromWav, &fromFlac, &opusenc};
  bool counted = true;
  for (Measure* m : all) {
    m->instructions = m->count != nullptr
                          ? bench::CountInstructions(
                                {self, "--count", m->count, std::to_string(seconds), dir.string()})
                          : bench::CountInstructions(OpusencCommand(dir, flac), true);
    counted = counted && m->instructions > 0;
  }
  fs::remove_all(dir);
  if (opus.seconds <= 0 || decode.seconds < 0 || reader.seconds < 0 || fromWav.seconds <= 0 ||
      fromFlac.seconds <= 0 || opusenc.seconds <= 0) {
    std::fprintf(stderr, "source_bench: a measurement failed (is opusenc installed?)\n");
    return 2;
  }
  std::printf("%u s of stereo noise at 48 kHz, 16 bits; CPU seconds, fastest of %d%s\n", seconds,
              kRepeats, counted ? "; instructions (callgrind)" : "");
  for (const Measure* m : all) {
    std::printf("  %-24s %8.3f", m->label, m->seconds);
    if (counted) std::printf("  %15s", bench::Grouped(m->instructions).c_str());
    std::printf("\n");
  }
  const auto ratio = [](const Measure& a, const Measure& b, bool instructions) {
    return instructions ? static_cast<double>(a.instructions) / static_cast<double>(b.instructions)
                        : a.seconds / b.seconds;
  };
  bool hold = true;
  const auto show = [&](const char* label, const Measure& a, const Measure& b, double bound) {
    std::printf("%s = %.3f in CPU time", label, ratio(a, b, false));
    if (counted) std::printf(", %.3f in instructions", ratio(a, b, true));
    const bool holds = ratio(a, b, counted) <= bound;
    std::printf(", bound %.2f: %s\n", bound, holds ? "holds" : "EXCEEDED");
    hold = hold && holds;
  };
  show("(FLAC -> Opus) / (WAV -> Opus)", fromFlac, fromWav, 1.10);
  show("(FLAC -> Opus) / opusenc      ", fromFlac, opusenc, 0.95);
  if (!counted) std::printf("instructions: not counted (is valgrind installed?)\n");
  return hold ? 0 : 1;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--count") == 0) {
    return tonmerle::CountOne(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                              argv[4]);
  }
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  if (seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "usage: source_bench [seconds]\n");
    return 2;
  }
  return tonmerle::Run(argv[0], static_cast<uint32_t>(seconds));
}
