// SampleConverter: the equal-rate path, the flush rules, and the rate path through the
// real libsoxr (length and pitch of a tone after the change of rate).
#include "audio/sample_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

// Counts every operator new in this test program, so that a test can tell that a
// stream of conversions allocates nothing once it runs.
namespace {
size_t gAllocations = 0;
}
// The counting replacement pairs malloc with free on purpose; GCC cannot see that every
// operator new here is this one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tonmerle {
namespace {

using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes ImageOf(const std::vector<T>& values) {
  Bytes b(values.size() * sizeof(T));
  std::memcpy(b.data(), values.data(), b.size());
  return b;
}

template <typename T>
std::vector<T> ValuesOf(const Bytes& bytes, size_t count) {
  std::vector<T> v(count);
  std::memcpy(v.data(), bytes.data(), count * sizeof(T));
  return v;
}

void Describe(SampleConverter& c, int32_t inFormat, uint32_t inRate, uint16_t inChannels,
              int32_t outFormat, uint32_t outRate, uint16_t outChannels) {
  EXPECT_EQ(SetConverterInput(c, inFormat, inRate, inChannels), 1);
  EXPECT_EQ(SetConverterOutput(c, outFormat, outRate, outChannels), 1);
}

TEST(SampleConverter, EqualDescriptionsCopyBytesExactly) {
  // float32 is copied as raw 4-byte values: a NaN payload and -0.0 survive.
  const Bytes input = {0x01, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x80,
                       0x00, 0x00, 0x80, 0x3F, 0xAB, 0xCD, 0xEF, 0x12};
  SampleConverter c;
  Describe(c, SAMPLE_FLOAT32, 48000, 2, SAMPLE_FLOAT32, 48000, 2);
  Bytes output(input.size());
  uint32_t consumed = 0;
  EXPECT_EQ(ConvertBytes(c, output.data(), 16, input.data(), 16, &consumed), 16);
  EXPECT_EQ(consumed, 16u);
  EXPECT_EQ(output, input);
}

TEST(SampleConverter, EqualRatesStopAtTheOutputRoom) {
  SampleConverter c;
  Describe(c, SAMPLE_INT16, 44100, 2, SAMPLE_FLOAT32, 44100, 2);
  std::vector<int16_t> in(1000 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 16);
  std::vector<float> out(480 * 2 + 2, 7.0f);
  uint32_t consumed = 0;
  EXPECT_EQ(ConvertFrames(c, out.data(), 480, in.data(), 1000, &consumed), 480);
  EXPECT_EQ(consumed, 480u);
  EXPECT_EQ(out[959], static_cast<float>(959 * 16) / 32768.0f);
  EXPECT_EQ(out[960], 7.0f);  // room respected
  // The caller offers the other 520 again.
  EXPECT_EQ(ConvertFrames(c, out.data(), 480, in.data() + 960, 520, &consumed), 480);
  EXPECT_EQ(out[0], static_cast<float>(960 * 16) / 32768.0f);
  EXPECT_EQ(ConvertFrames(c, out.data(), 480, in.data() + 1920, 40, nullptr), 40);
}

TEST(SampleConverter, BytesAreCutToWholeFrames) {
  SampleConverter c;
  Describe(c, SAMPLE_INT24, 8000, 2, SAMPLE_INT16, 8000, 1);
  // 10 frames of 6 bytes plus 5 stray bytes in; room for 7 frames of 2 bytes plus 1.
  Bytes in(65, 0);
  for (int f = 0; f < 10; ++f) {
    in[f * 6 + 2] = 0x10;  // left  = 0x100000
    in[f * 6 + 5] = 0x30;  // right = 0x300000, mean 0x200000 -> int16 0x2000
  }
  Bytes out(15, 0xEE);
  uint32_t consumedBytes = 0;
  EXPECT_EQ(ConvertBytes(c, out.data(), 15, in.data(), 65, &consumedBytes), 14);
  EXPECT_EQ(consumedBytes, 42u);
  EXPECT_EQ(ValuesOf<int16_t>(out, 7), std::vector<int16_t>(7, 0x2000));
  EXPECT_EQ(out[14], 0xEE);
}

TEST(SampleConverter, FlushRules) {
  SampleConverter c;
  Describe(c, SAMPLE_FLOAT32, 48000, 1, SAMPLE_INT16, 48000, 1);
  int16_t out[4];
  // Never prepared: neither flush prepares it.
  EXPECT_EQ(FlushFrames(c, out, 4), -1);
  EXPECT_EQ(FlushBytes(c, out, 8), -1);
  const float in[2] = {0.5f, -0.5f};
  EXPECT_EQ(ConvertFrames(c, out, 4, in, 2, nullptr), 2);
  EXPECT_EQ(FlushFrames(c, out, 4), 0);
  EXPECT_EQ(FlushBytes(c, out, 8), 0);
  // A reset forgets the preparation.
  ResetSampleConverter(c);
  EXPECT_EQ(FlushFrames(c, out, 4), -1);
  EXPECT_TRUE(PrepareSampleConverter(c));
  EXPECT_EQ(FlushFrames(c, out, 4), 0);
}

TEST(SampleConverter, ZeroFieldsRefuseToConvert) {
  struct Case {
    int32_t inFormat;
    uint32_t inRate;
    uint16_t inChannels;
    int32_t outFormat;
    uint32_t outRate;
    uint16_t outChannels;
  };
  const Case cases[] = {
      {SAMPLE_INT16, 48000, 0, SAMPLE_FLOAT32, 48000, 2},
      {SAMPLE_INT16, 0, 2, SAMPLE_FLOAT32, 48000, 2},
      {0, 48000, 2, SAMPLE_FLOAT32, 48000, 2},
      {SAMPLE_INT16, 48000, 2, 0, 48000, 2},
      {SAMPLE_INT16, 48000, 2, SAMPLE_FLOAT32, 0, 2},
      {SAMPLE_INT16, 48000, 2, SAMPLE_FLOAT32, 48000, 0},
      {SAMPLE_INT16, 44100, 2, SAMPLE_FLOAT32, 48000, 0},
      {7, 48000, 2, SAMPLE_FLOAT32, 48000, 2},  // not a format
      {SAMPLE_INT16, 44100, 2, 9, 48000, 2},
  };
  for (const Case& k : cases) {
    SampleConverter c;
    Describe(c, k.inFormat, k.inRate, k.inChannels, k.outFormat, k.outRate, k.outChannels);
    int16_t in[8] = {};
    float out[8];
    uint32_t consumed = 12345;
    EXPECT_FALSE(PrepareSampleConverter(c));
    EXPECT_EQ(ConvertFrames(c, out, 2, in, 2, &consumed), -1);
    EXPECT_EQ(ConvertBytes(c, out, 16, in, 8, &consumed), -1);
    EXPECT_EQ(consumed, 12345u);
    EXPECT_EQ(c.resampler, nullptr);
  }
}

// The channel step runs before the format step, in the input format.
TEST(SampleConverter, ChannelsThenFormatAtEqualRates) {
  SampleConverter c;
  Describe(c, SAMPLE_INT8, 16000, 1, SAMPLE_INT24, 16000, 3);
  const Bytes in = {255, 0, 128};  // 127, -128, 0
  Bytes out(3 * 3 * 3);
  EXPECT_EQ(ConvertFrames(c, out.data(), 3, in.data(), 3, nullptr), 3);
  const Bytes expected = {0, 0, 127, 0, 0, 0, 0, 0, 0,   //
                          0, 0, 128, 0, 0, 0, 0, 0, 0,   //
                          0, 0, 0,   0, 0, 0, 0, 0, 0};  //
  EXPECT_EQ(out, expected);
}

// --- The rate path through libsoxr -------------------------------------------------

std::vector<double> Sine(double hz, uint32_t rate, uint32_t frames) {
  std::vector<double> v(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    v[i] = 0.5 * std::sin(2.0 * std::numbers::pi * hz * i / rate);
  }
  return v;
}

// The tone's frequency from its rising zero crossings (interpolated), over the middle of
// the signal so that the filter's edges do not count.
double MeasureFrequency(const std::vector<double>& s, uint32_t rate) {
  const size_t begin = s.size() / 4;
  const size_t end = s.size() * 3 / 4;
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (size_t i = begin; i + 1 < end; ++i) {
    if (s[i] < 0.0 && s[i + 1] >= 0.0) {
      const double at = static_cast<double>(i) + s[i] / (s[i] - s[i + 1]);
      if (first < 0) {
        first = at;
      } else {
        ++crossings;
      }
      last = at;
    }
  }
  if (crossings == 0) return 0.0;
  return crossings * rate / (last - first);
}

// Feeds the whole input in blocks of `block` frames, as the encode pipeline does: every
// call gets the free room of a small frame buffer and the unconsumed rest of the block;
// then flushes until the flush no longer fills the room. Gives the output as doubles
// (channel 0 of `outChannels`), and every output frame's channels in `all`.
std::vector<double> RunThrough(SampleConverter& c, const Bytes& input, uint32_t inFrames,
                               uint32_t block, uint32_t room, std::vector<double>* all = nullptr) {
  const uint32_t inFrameBytes = BytesForSamples(c.inFormat, c.inChannels);
  const uint32_t outFrameBytes = BytesForSamples(c.outFormat, c.outChannels);
  Bytes buffer(static_cast<size_t>(room) * outFrameBytes);
  std::vector<double> out;
  const auto take = [&](uint32_t frames) {
    const unsigned char* p = buffer.data();
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint16_t ch = 0; ch < c.outChannels; ++ch) {
        const double v = ReadSampleAsDouble(c.outFormat, p);
        if (ch == 0) out.push_back(v);
        if (all != nullptr) all->push_back(v);
      }
    }
  };
  for (uint32_t start = 0; start < inFrames; start += block) {
    uint32_t left = std::min(block, inFrames - start);
    const unsigned char* p = input.data() + static_cast<size_t>(start) * inFrameBytes;
    int guard = 0;
    while (left > 0) {
      uint32_t consumed = 0;
      const int32_t r = ConvertFrames(c, buffer.data(), room, p, left, &consumed);
      EXPECT_GE(r, 0);
      if (r < 0) return out;
      take(static_cast<uint32_t>(r));
      p += static_cast<size_t>(consumed) * inFrameBytes;
      left -= consumed;
      if (++guard > 100000) {
        ADD_FAILURE() << "the converter makes no progress";
        return out;
      }
    }
  }
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t r = FlushFrames(c, buffer.data(), room);
    EXPECT_GE(r, 0);
    if (r <= 0) break;
    take(static_cast<uint32_t>(r));
    if (static_cast<uint32_t>(r) < room) break;
  }
  return out;
}

Bytes Interleave(int32_t format, const std::vector<double>& mono, uint16_t channels) {
  Bytes b(BytesForSamples(format, static_cast<uint32_t>(mono.size()) * channels));
  unsigned char* p = b.data();
  for (double v : mono) {
    for (uint16_t ch = 0; ch < channels; ++ch) WriteSampleFromDouble(format, p, v);
  }
  return b;
}

struct RateCase {
  const char* name;
  int32_t inFormat;
  uint32_t inRate;
  uint16_t inChannels;
  int32_t outFormat;
  uint32_t outRate;
  uint16_t outChannels;
};

TEST(SampleConverterRate, LengthAndPitchSurviveTheRateChange) {
  const RateCase cases[] = {
      // int16 goes to libsoxr as is; float32 comes out as is.
      {"int16-stereo-44100-to-float32-48000", SAMPLE_INT16, 44100, 2, SAMPLE_FLOAT32, 48000, 2},
      // int24 is brought to float32 first.
      {"int24-mono-22050-to-float32-48000", SAMPLE_INT24, 22050, 1, SAMPLE_FLOAT32, 48000, 1},
      // int8 mono: duplicated in int8, then float, then resampled with two channels.
      {"int8-mono-96000-to-float32-stereo-48000", SAMPLE_INT8, 96000, 1, SAMPLE_FLOAT32, 48000, 2},
      // Output formats that libsoxr does not produce go through float32 afterwards.
      {"float32-48000-to-int24-44100", SAMPLE_FLOAT32, 48000, 2, SAMPLE_INT24, 44100, 2},
      {"float64-48000-to-int8-mono-16000", SAMPLE_FLOAT64, 48000, 2, SAMPLE_INT8, 16000, 1},
      {"int32-8000-to-float64-48000", SAMPLE_INT32, 8000, 1, SAMPLE_FLOAT64, 48000, 1},
      {"float32-48000-to-int16-44100", SAMPLE_FLOAT32, 48000, 1, SAMPLE_INT16, 44100, 1},
  };
  const double kHz = 1000.0;
  for (const RateCase& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t inFrames = k.inRate / 2 + 7;  // half a second and a few frames
    const Bytes input = Interleave(k.inFormat, Sine(kHz, k.inRate, inFrames), k.inChannels);
    SampleConverter c;
    Describe(c, k.inFormat, k.inRate, k.inChannels, k.outFormat, k.outRate, k.outChannels);
    ASSERT_TRUE(PrepareSampleConverter(c));
    ASSERT_NE(c.resampler, nullptr);
    EXPECT_EQ(c.directRoutine, nullptr);
    std::vector<double> all;
    const std::vector<double> out = RunThrough(c, input, inFrames, k.inRate / 10, 960, &all);
    const double expectedFrames = static_cast<double>(inFrames) * k.outRate / k.inRate;
    EXPECT_NEAR(static_cast<double>(out.size()), expectedFrames, 1.0);
    EXPECT_NEAR(MeasureFrequency(out, k.outRate), kHz, 1.0);
    // Every output channel carries the tone (duplicated or passed through).
    const size_t mid = out.size() / 2;
    for (uint16_t ch = 1; ch < k.outChannels; ++ch) {
      EXPECT_NEAR(all[mid * k.outChannels + ch], out[mid], 1e-6);
    }
    double peak = 0.0;
    for (size_t i = out.size() / 4; i < out.size() * 3 / 4; ++i) peak = std::max(peak, out[i]);
    EXPECT_NEAR(peak, 0.5, 0.02);
  }
}

// libsoxr's output does not depend on how its input is split, so any feeding pattern
// must give the same samples as one call with room for everything: a slip in where a
// call resumes (input, scratch or output offsets) shows as a difference.
TEST(SampleConverterRate, SmallCallsGiveTheSameSamplesAsOneCall) {
  const RateCase cases[] = {
      {"int24-22050-to-float32-48000", SAMPLE_INT24, 22050, 1, SAMPLE_FLOAT32, 48000, 1},
      {"int8-stereo-to-5ch-int24-44100", SAMPLE_INT8, 48000, 2, SAMPLE_INT24, 44100, 5},
      {"int16-6ch-96000-to-int16-stereo-48000", SAMPLE_INT16, 96000, 6, SAMPLE_INT16, 48000, 2},
      {"float64-8000-to-float64-48000", SAMPLE_FLOAT64, 8000, 1, SAMPLE_FLOAT64, 48000, 1},
  };
  for (const RateCase& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t inFrames = 20000;
    const Bytes input = Interleave(k.inFormat, Sine(440.0, k.inRate, inFrames), k.inChannels);
    std::vector<double> whole;
    {
      SampleConverter c;
      Describe(c, k.inFormat, k.inRate, k.inChannels, k.outFormat, k.outRate, k.outChannels);
      RunThrough(c, input, inFrames, inFrames, inFrames * 7, &whole);
    }
    for (const auto& [block, room] : {std::pair{333u, 7u}, {4410u, 960u}, {9000u, 5000u}}) {
      SCOPED_TRACE("block " + std::to_string(block) + " room " + std::to_string(room));
      SampleConverter c;
      Describe(c, k.inFormat, k.inRate, k.inChannels, k.outFormat, k.outRate, k.outChannels);
      std::vector<double> pieces;
      RunThrough(c, input, inFrames, block, room, &pieces);
      ASSERT_EQ(pieces.size(), whole.size());
      if (k.outFormat == SAMPLE_INT16) {
        // libsoxr dithers its own 16-bit output (TPDF), a random least significant bit.
        for (size_t i = 0; i < whole.size(); ++i) {
          ASSERT_NEAR(pieces[i], whole[i], 2.0 / 32768) << "sample " << i;
        }
      } else {
        EXPECT_EQ(pieces, whole);
      }
    }
  }
}

TEST(SampleConverterRate, OutputRoomZeroTakesNothing) {
  SampleConverter c;
  Describe(c, SAMPLE_INT16, 44100, 2, SAMPLE_FLOAT32, 48000, 2);
  std::vector<int16_t> in(2000, 1000);
  uint32_t consumed = 99;
  float out[2];
  EXPECT_EQ(ConvertFrames(c, out, 0, in.data(), 1000, &consumed), 0);
  EXPECT_EQ(consumed, 0u);
  // The same when the room is less than one frame in bytes.
  EXPECT_EQ(ConvertBytes(c, out, 7, in.data(), 4000, &consumed), 0);
  EXPECT_EQ(consumed, 0u);
}

TEST(SampleConverterRate, DrainGivesTheHeldFramesThenZero) {
  SampleConverter c;
  Describe(c, SAMPLE_FLOAT32, 44100, 1, SAMPLE_FLOAT32, 48000, 1);
  std::vector<float> in(4410, 0.25f);
  std::vector<float> out(8000);
  uint32_t consumed = 0;
  const int32_t produced = ConvertFrames(c, out.data(), 8000, in.data(), 4410, &consumed);
  EXPECT_EQ(consumed, 4410u);
  EXPECT_GE(produced, 0);
  int32_t drained = 0;
  int32_t r = 0;
  int calls = 0;
  while ((r = FlushFrames(c, out.data(), 100)) > 0) {
    drained += r;
    ASSERT_LT(++calls, 1000);
  }
  EXPECT_EQ(r, 0);
  EXPECT_NEAR(produced + drained, 4800, 1);
  EXPECT_EQ(FlushFrames(c, out.data(), 100), 0);
  EXPECT_EQ(FlushBytes(c, out.data(), 400), 0);
}

TEST(SampleConverterRate, OnlyAChangedDescriptionDropsTheResampler) {
  SampleConverter c;
  Describe(c, SAMPLE_FLOAT32, 44100, 1, SAMPLE_FLOAT32, 48000, 1);
  std::vector<float> in(4410, 0.25f);
  std::vector<float> out(8000);
  ASSERT_GE(ConvertFrames(c, out.data(), 8000, in.data(), 4410, nullptr), 0);
  soxr* running = c.resampler;
  ASSERT_NE(running, nullptr);

  // The same description again keeps the resampler and what it holds.
  Describe(c, SAMPLE_FLOAT32, 44100, 1, SAMPLE_FLOAT32, 48000, 1);
  EXPECT_EQ(c.resampler, running);
  EXPECT_GT(FlushFrames(c, out.data(), 8000), 0);
  // A drained resampler takes no more input.
  EXPECT_EQ(ConvertFrames(c, out.data(), 8000, in.data(), 4410, nullptr), -1);
  EXPECT_EQ(FlushFrames(c, out.data(), 8000), 0);

  // Another output description drops it and its buffered samples.
  ResetSampleConverter(c);
  ASSERT_GE(ConvertFrames(c, out.data(), 8000, in.data(), 4410, nullptr), 0);
  Describe(c, SAMPLE_FLOAT32, 44100, 1, SAMPLE_FLOAT32, 32000, 1);
  EXPECT_EQ(c.resampler, nullptr);
  EXPECT_EQ(FlushFrames(c, out.data(), 8000), -1);  // not prepared again yet
  EXPECT_GE(ConvertFrames(c, out.data(), 8000, in.data(), 4410, nullptr), 0);
  EXPECT_NE(c.resampler, nullptr);
}

TEST(SampleConverterRate, FailedResamplerRefusesEveryCall) {
  SampleConverter c;
  Describe(c, SAMPLE_FLOAT32, 44100, 1, SAMPLE_FLOAT32, 48000, 1);
  ASSERT_TRUE(PrepareSampleConverter(c));
  c.resamplerFailed = true;  // as after libsoxr reported an error
  float buffer[64] = {};
  EXPECT_FALSE(PrepareSampleConverter(c));
  EXPECT_EQ(ConvertFrames(c, buffer, 32, buffer, 32, nullptr), -1);
  EXPECT_EQ(FlushFrames(c, buffer, 32), -1);
  // A reset starts afresh.
  ResetSampleConverter(c);
  EXPECT_TRUE(PrepareSampleConverter(c));
  EXPECT_FALSE(c.resamplerFailed);
}

// Once warmed up, a stream of conversions (channel block, pre and post blocks, the
// libsoxr path and the direct path) makes no further allocation through operator new.
TEST(SampleConverter, SteadyStreamAllocatesNothing) {
  const RateCase cases[] = {
      {"direct with channels", SAMPLE_INT24, 48000, 3, SAMPLE_FLOAT32, 48000, 2},
      {"resampled with pre and post", SAMPLE_INT24, 44100, 1, SAMPLE_INT8, 48000, 2},
  };
  for (const RateCase& k : cases) {
    SCOPED_TRACE(k.name);
    SampleConverter c;
    Describe(c, k.inFormat, k.inRate, k.inChannels, k.outFormat, k.outRate, k.outChannels);
    const uint32_t inFrames = 4410;
    const Bytes input = Interleave(k.inFormat, Sine(440.0, k.inRate, inFrames), k.inChannels);
    Bytes output(BytesForSamples(k.outFormat, 960u * k.outChannels));
    const uint32_t inFrameBytes = BytesForSamples(k.inFormat, k.inChannels);
    size_t before = 0;
    for (int round = 0; round < 6; ++round) {
      if (round == 2) before = gAllocations;
      uint32_t offset = 0;
      while (offset < inFrames) {
        uint32_t consumed = 0;
        ASSERT_GE(ConvertFrames(c, output.data(), 960, input.data() + offset * inFrameBytes,
                                inFrames - offset, &consumed),
                  0);
        offset += consumed;
      }
    }
    EXPECT_EQ(gAllocations, before);
  }
}

}  // namespace
}  // namespace tonmerle
