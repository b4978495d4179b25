// What the benchmarks share: the clocks they measure with, the music-like signal they
// encode, the writer of their WAV inputs, a scratch folder, libopus alone (the reference
// the encode benchmarks are measured against), one file through the encode pipeline and
// the process's memory figures.
//
// Units: frames = samples per channel; rates in Hz; times in seconds; memory in KiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "encode/encode_options.h"
#include "pipeline/item.h"

namespace tonmerle::bench {

// CPU time of the process, all its threads: the machine may be shared, and waiting for a
// core is no cost of the code under test.
double CpuNow();
// Monotonic wall time.
double WallNow();

// Music-like stereo 16-bit samples: five partials on 220 Hz (left) and 330 Hz (right),
// drifting slowly in pitch unless `drift` is off, over quiet noise; `scale` is the full
// scale of the sum and `seed` starts the noise. Samples must be asked for in order, frame
// by frame and left before right, as the noise runs on from one to the next.
class Partials {
 public:
  struct Shape {
    bool drift = true;
    double scale = 32000.0;
    uint32_t seed = 12345;
  };
  explicit Partials(uint32_t rate) : Partials(rate, Shape{}) {}
  Partials(uint32_t rate, Shape shape) : rate_(rate), shape_(shape), noise_(shape.seed) {}

  int16_t operator()(uint64_t frame, uint32_t channel);

 private:
  uint32_t rate_;
  Shape shape_;
  uint32_t noise_;
};

// One sample of `channel` (0 left, 1 right) at `frame`; asked for in order, frame by
// frame and left before right.
using StereoSample = std::function<int16_t(uint64_t frame, uint32_t channel)>;

// A stereo 16-bit WAV file of `frames` frames at `rate`, written through the program's own
// writer; false when it cannot be written.
bool WriteStereoWav(const std::filesystem::path& path, uint32_t rate, uint64_t frames,
                    const StereoSample& sample);
// The same of interleaved stereo samples in memory.
bool WriteStereoWav(const std::filesystem::path& path, uint32_t rate,
                    const std::vector<int16_t>& samples);

// A fresh folder below the system's temporary folder ("tonmerle-<name>-XXXXXX"), removed
// with everything in it when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// libopus alone: the encoder the encode pipeline makes for stereo at `bitRate` bit/s and
// `complexity`, over interleaved 48 kHz stereo float frames in memory, `frameSize` frames
// a packet, no file I/O. The CPU time of the encoding (the encoder's creation aside), or
// -1 when the encoder cannot be made or fails on a frame.
double LibopusEncodeSeconds(const std::vector<float>& pcm, int32_t bitRate, int32_t complexity,
                            uint32_t frameSize);

// The settings the encode benchmarks measure with, as the window and the command line run
// by default: 128 kbit/s, complexity 10, 20 ms frames (960 samples at 48 kHz), the
// source's tags looked for.
inline constexpr int32_t kBitRate = 128000;
inline constexpr int32_t kComplexity = 10;
inline constexpr uint32_t kFrameSize = 960;
EncodeOptions MeasuredEncodeOptions();

// `input` encoded to `output` by the encode pipeline, as an item of a job would be.
ResultCode EncodeOneFile(const std::filesystem::path& input, const std::filesystem::path& output,
                         const EncodeOptions& options);
// The same, timed: its CPU time, or -1 when the item is not converted.
double EncodeOneFileSeconds(const std::filesystem::path& input, const std::filesystem::path& output,
                            const EncodeOptions& options);

// A figure of /proc/self/status in KiB: "VmHWM:" the peak resident size of this process's
// own address space (made by exec, unlike getrusage's maxrss, which carries a parent's
// peak over), "VmRSS:" the resident size now; -1 when it cannot be read.
long StatusKiB(const char* field);

}  // namespace tonmerle::bench
