// Conversion benchmark: what the sample converter costs on the paths the pipelines take,
// against references measured in the same run.
//
//   conversion_bench [seconds]    audio length to convert (default 120), stereo
//
// 1. Format routines (the decode path float32 -> WAV format, the encode path WAV format ->
//    float32) through ConvertBytes at equal rates, in 960-frame blocks, against a plain
//    memcpy of the same source bytes and against the per-sample double functions.
// 2. The rate path 44100 -> 48000 as the encode pipeline drives it (1-second read blocks,
//    960 frames of output room per call) against soxr_process called directly in the same
//    pattern with the same data types.
// Times are CPU time, best of five runs. Run on a Release build.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "audio/sample_converter.h"
#include "audio/sample_format.h"
#include "bench/support/bench_support.h"

namespace tonmerle {
namespace {

using bench::CpuNow;

double Best(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const double start = CpuNow();
    run();
    best = std::min(best, CpuNow() - start);
  }
  return best;
}

std::vector<unsigned char> Signal(int32_t format, uint32_t frames, uint32_t rate) {
  std::vector<unsigned char> b(BytesForSamples(format, frames * 2));
  unsigned char* p = b.data();
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = 0.6 * std::sin(2.0 * M_PI * 997.0 * i / rate);
    WriteSampleFromDouble(format, p, v);
    WriteSampleFromDouble(format, p, -v);
  }
  return b;
}

volatile unsigned char gSink;

void BenchRoutines(uint32_t frames) {
  struct Pair {
    const char* name;
    int32_t from;
    int32_t to;
  };
  const Pair pairs[] = {
      {"float32 -> int16 ", SAMPLE_FLOAT32, SAMPLE_INT16},
      {"float32 -> int24 ", SAMPLE_FLOAT32, SAMPLE_INT24},
      {"float32 -> int8  ", SAMPLE_FLOAT32, SAMPLE_INT8},
      {"float32 -> f64   ", SAMPLE_FLOAT32, SAMPLE_FLOAT64},
      {"int16 -> float32 ", SAMPLE_INT16, SAMPLE_FLOAT32},
      {"int24 -> float32 ", SAMPLE_INT24, SAMPLE_FLOAT32},
      {"int32 -> float32 ", SAMPLE_INT32, SAMPLE_FLOAT32},
  };
  constexpr uint32_t kBlock = 960;
  std::printf("format routines, %u stereo frames in %u-frame blocks\n", frames, kBlock);
  std::printf("  pair               ns/sample  x memcpy  x per-sample\n");
  for (const Pair& pair : pairs) {
    const std::vector<unsigned char> in = Signal(pair.from, frames, 48000);
    const uint32_t inFrame = BytesForSamples(pair.from, 2);
    const uint32_t outFrame = BytesForSamples(pair.to, 2);
    std::vector<unsigned char> out(static_cast<size_t>(kBlock) * outFrame);
    SampleConverter c;
    SetConverterInput(c, pair.from, 48000, 2);
    SetConverterOutput(c, pair.to, 48000, 2);

    const double converter = Best([&] {
      for (uint32_t f = 0; f < frames; f += kBlock) {
        const uint32_t n = std::min(kBlock, frames - f);
        static_cast<void>(ConvertBytes(c, out.data(), n * outFrame, in.data() + size_t{f} * inFrame,
                                       n * inFrame, nullptr));
        gSink = out[0];
      }
    });
    const double copy = Best([&] {
      std::vector<unsigned char> block(size_t{kBlock} * inFrame);
      for (uint32_t f = 0; f < frames; f += kBlock) {
        const uint32_t n = std::min(kBlock, frames - f);
        std::memcpy(block.data(), in.data() + size_t{f} * inFrame, size_t{n} * inFrame);
        gSink = block[0];
      }
    });
    const double perSample = Best([&] {
      for (uint32_t f = 0; f < frames; f += kBlock) {
        const uint32_t n = std::min(kBlock, frames - f);
        const unsigned char* src = in.data() + size_t{f} * inFrame;
        unsigned char* dst = out.data();
        for (uint32_t i = 0; i < n * 2; ++i) {
          WriteSampleFromDouble(pair.to, dst, ReadSampleAsDouble(pair.from, src));
        }
        gSink = out[0];
      }
    });
    std::printf("  %s  %9.3f  %8.2f  %12.2f\n", pair.name, converter * 1e9 / (frames * 2.0),
                converter / copy, converter / perSample);
  }
}

void BenchRate(uint32_t seconds) {
  const uint32_t frames = 44100 * seconds;
  const std::vector<unsigned char> in = Signal(SAMPLE_INT16, frames, 44100);

  // The reference drives libsoxr itself in the same pattern, so the ratio is the
  // converter's own cost around it.
  constexpr uint32_t kRoom = 960;
  std::vector<float> frame(kRoom * 2);
  size_t referenceFrames = 0;
  const double reference = Best([&] {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_t s = soxr_create(44100, 48000, 2, nullptr, &io, nullptr, nullptr);
    size_t produced = 0;
    for (uint32_t block = 0; block < frames; block += 44100) {
      const unsigned char* p = in.data() + size_t{block} * 4;
      size_t left = std::min(44100u, frames - block);
      while (left > 0) {
        size_t done = 0;
        size_t written = 0;
        soxr_process(s, p, left, &done, frame.data(), kRoom, &written);
        produced += written;
        p += done * 4;
        left -= done;
      }
    }
    size_t more = 0;
    do {
      soxr_process(s, nullptr, 0, nullptr, frame.data(), kRoom, &more);
      produced += more;
    } while (more > 0);
    referenceFrames = produced;
    soxr_delete(s);
  });

  size_t ourFrames = 0;
  const double ours = Best([&] {
    SampleConverter c;
    SetConverterInput(c, SAMPLE_INT16, 44100, 2);
    SetConverterOutput(c, SAMPLE_FLOAT32, 48000, 2);
    size_t produced = 0;
    for (uint32_t block = 0; block < frames; block += 44100) {
      const unsigned char* p = in.data() + size_t{block} * 4;
      uint32_t left = std::min(44100u, frames - block);
      while (left > 0) {
        uint32_t consumed = 0;
        const int32_t r = ConvertFrames(c, frame.data(), kRoom, p, left, &consumed);
        if (r < 0) std::abort();
        produced += static_cast<size_t>(r);
        p += size_t{consumed} * 4;
        left -= consumed;
      }
    }
    int32_t r = 0;
    while ((r = FlushFrames(c, frame.data(), kRoom)) > 0) produced += static_cast<size_t>(r);
    ourFrames = produced;
  });
  std::printf("rate path 44100 -> 48000, int16 stereo -> float32, %u s\n", seconds);
  std::printf("  libsoxr alone              %.3f s, %zu frames\n", reference, referenceFrames);
  std::printf("  SampleConverter (960/call) %.3f s, %zu frames\n", ours, ourFrames);
  std::printf("  ratio %.3f\n", ours / reference);
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  const uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 120;
  if (seconds == 0) {
    std::fprintf(stderr, "usage: conversion_bench [seconds]\n");
    return 2;
  }
  tonmerle::BenchRoutines(seconds * 48000);
  tonmerle::BenchRate(seconds);
  return 0;
}
