// The six sample formats: the 36 block routines, the single-sample functions, channel
// count conversion and the surround channel order.
#include "audio/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio/channel_order.h"

namespace tonmerle {
namespace {

using Bytes = std::vector<unsigned char>;

const char* FormatName(int32_t f) {
  static const char* kNames[] = {"none", "int8", "int16", "int24", "int32", "float32", "float64"};
  return f >= 0 && f <= 6 ? kNames[f] : "?";
}

// The file image of one sample: integer formats take the signed value s (int8 is stored
// as s + 128), float formats the real value.
Bytes Encode(int32_t format, double value) {
  Bytes b;
  const auto s = static_cast<int64_t>(value);
  switch (format) {
    case SAMPLE_INT8:
      b.push_back(static_cast<unsigned char>(s + 128));
      break;
    case SAMPLE_INT16:
    case SAMPLE_INT24:
    case SAMPLE_INT32:
      for (int i = 0; i < BitsPerSample(format) / 8; ++i) {
        b.push_back(static_cast<unsigned char>(static_cast<uint64_t>(s) >> (8 * i)));
      }
      break;
    case SAMPLE_FLOAT32: {
      const auto f = static_cast<float>(value);
      b.resize(4);
      std::memcpy(b.data(), &f, 4);
      break;
    }
    case SAMPLE_FLOAT64:
      b.resize(8);
      std::memcpy(b.data(), &value, 8);
      break;
    default:
      break;
  }
  return b;
}

Bytes Concat(int32_t format, const std::vector<double>& values) {
  Bytes out;
  for (double v : values) {
    const Bytes one = Encode(format, v);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Runs the routine for (from, to) over `samples` as one channel and checks that nothing
// past channels x frames samples is touched.
Bytes RunRoutine(int32_t from, int32_t to, const Bytes& source, uint16_t channels,
                 uint32_t frames) {
  const ConversionRoutine routine = SelectConversionRoutine(from, to);
  EXPECT_NE(routine, nullptr);
  const size_t outBytes = BytesForSamples(to, channels * frames);
  Bytes out(outBytes + 16, 0xA5);
  if (routine != nullptr) routine(out.data(), source.data(), channels, frames);
  for (size_t i = outBytes; i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xA5) << "wrote past the end, byte " << i;
  }
  out.resize(outBytes);
  return out;
}

TEST(SampleFormat, SizesOfTheSixFormats) {
  const uint16_t bits[] = {0, 8, 16, 24, 32, 32, 64};
  for (int32_t f = 0; f <= 6; ++f) EXPECT_EQ(BitsPerSample(f), bits[f]) << FormatName(f);
  EXPECT_EQ(BitsPerSample(7), 0);
  EXPECT_EQ(BitsPerSample(-1), 0);
  EXPECT_EQ(BytesForSamples(SAMPLE_INT24, 6), 18u);
  EXPECT_EQ(BytesForSamples(SAMPLE_FLOAT64, 255), 2040u);
  EXPECT_EQ(SelectConversionRoutine(0, SAMPLE_INT16), nullptr);
  EXPECT_EQ(SelectConversionRoutine(SAMPLE_INT16, 7), nullptr);
}

struct RuleCase {
  int32_t from;
  double in;
  int32_t to;
  double out;
};

// One row per rule and edge of the conversion table; values are sample values (s for
// integers, the real value for floats).
const RuleCase kRuleCases[] = {
    // int8 silence (byte 128) is silence everywhere, and 0.0 comes back as byte 128.
    {SAMPLE_INT8, 0, SAMPLE_INT16, 0},
    {SAMPLE_INT8, 0, SAMPLE_INT24, 0},
    {SAMPLE_INT8, 0, SAMPLE_INT32, 0},
    {SAMPLE_INT8, 0, SAMPLE_FLOAT32, 0.0},
    {SAMPLE_INT8, 0, SAMPLE_FLOAT64, 0.0},
    {SAMPLE_FLOAT32, 0.0, SAMPLE_INT8, 0},
    {SAMPLE_FLOAT64, 0.0, SAMPLE_INT8, 0},
    // Narrowing keeps the most significant bytes, arithmetic shift, no rounding.
    {SAMPLE_INT16, 0x7FFF, SAMPLE_INT8, 127},
    {SAMPLE_INT16, -32768, SAMPLE_INT8, -128},
    {SAMPLE_INT16, -1, SAMPLE_INT8, -1},
    {SAMPLE_INT16, 0x7FFF, SAMPLE_INT24, 0x7FFF00},
    {SAMPLE_INT16, 0x7FFF, SAMPLE_INT32, 0x7FFF0000},
    {SAMPLE_INT32, 0x0000FFFF, SAMPLE_INT16, 0},
    {SAMPLE_INT32, -2147483648.0, SAMPLE_INT24, -8388608},
    {SAMPLE_INT32, 0x12345678, SAMPLE_INT8, 0x12},
    {SAMPLE_INT24, -1, SAMPLE_INT16, -1},
    {SAMPLE_INT24, 0x123456, SAMPLE_INT16, 0x1234},
    {SAMPLE_INT24, -8388608, SAMPLE_INT8, -128},
    // Widening fills the low bits with 0 and keeps the sign.
    {SAMPLE_INT8, -128, SAMPLE_INT16, -32768},
    {SAMPLE_INT8, -128, SAMPLE_INT32, -2147483648.0},
    {SAMPLE_INT8, 127, SAMPLE_INT24, 127 << 16},
    {SAMPLE_INT24, -8388608, SAMPLE_INT32, -2147483648.0},
    {SAMPLE_INT16, -2, SAMPLE_INT24, -512},
    // Integer to float divides by the full scale.
    {SAMPLE_INT8, -128, SAMPLE_FLOAT32, -1.0},
    {SAMPLE_INT16, -32768, SAMPLE_FLOAT64, -1.0},
    {SAMPLE_INT16, 16384, SAMPLE_FLOAT32, 0.5},
    {SAMPLE_INT24, 8388607, SAMPLE_FLOAT64, 8388607.0 / 8388608.0},
    {SAMPLE_INT32, 1, SAMPLE_FLOAT32, std::ldexp(1.0, -31)},
    {SAMPLE_INT32, 2147483647, SAMPLE_FLOAT64, 2147483647.0 / 2147483648.0},
    {SAMPLE_INT32, 2147483647, SAMPLE_FLOAT32, 1.0},  // rounded to single precision
    // Float to integer: 1.0 clips to the positive limit, -1.0 is the negative limit.
    {SAMPLE_FLOAT32, 1.0, SAMPLE_INT8, 127},
    {SAMPLE_FLOAT32, 1.0, SAMPLE_INT16, 32767},
    {SAMPLE_FLOAT32, 1.0, SAMPLE_INT24, 8388607},
    {SAMPLE_FLOAT32, 1.0, SAMPLE_INT32, 2147483647},
    {SAMPLE_FLOAT64, -1.0, SAMPLE_INT8, -128},
    {SAMPLE_FLOAT64, -1.0, SAMPLE_INT16, -32768},
    {SAMPLE_FLOAT64, -1.0, SAMPLE_INT24, -8388608},
    {SAMPLE_FLOAT64, -1.0, SAMPLE_INT32, -2147483648.0},
    {SAMPLE_FLOAT64, 1.5, SAMPLE_INT16, 32767},
    {SAMPLE_FLOAT32, 1.5, SAMPLE_INT32, 2147483647},
    {SAMPLE_FLOAT64, -1.5, SAMPLE_INT24, -8388608},
    {SAMPLE_FLOAT64, 1e300, SAMPLE_INT32, 2147483647},
    {SAMPLE_FLOAT64, -1e300, SAMPLE_INT8, -128},
    {SAMPLE_FLOAT32, 0.5, SAMPLE_INT8, 64},
    {SAMPLE_FLOAT32, 0.5, SAMPLE_INT16, 16384},
    {SAMPLE_FLOAT32, 0.5, SAMPLE_INT24, 4194304},
    {SAMPLE_FLOAT32, 0.5, SAMPLE_INT32, 1073741824},
    // Truncated toward zero, not rounded.
    {SAMPLE_FLOAT64, -0.9999, SAMPLE_INT16, -32764},
    {SAMPLE_FLOAT64, 0.9999, SAMPLE_INT16, 32764},
    {SAMPLE_FLOAT64, -0.00001, SAMPLE_INT16, 0},
    // Float to float rounds to single precision; widening is exact.
    {SAMPLE_FLOAT64, 0.1, SAMPLE_FLOAT32, static_cast<double>(0.1f)},
    {SAMPLE_FLOAT32, 0.1, SAMPLE_FLOAT64, static_cast<double>(0.1f)},
    {SAMPLE_FLOAT64, 3.0, SAMPLE_FLOAT32, 3.0},  // no clipping between float formats
};

TEST(SampleFormat, ConversionRulesTable) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(std::string(FormatName(c.from)) + " " + std::to_string(c.in) + " -> " +
                 FormatName(c.to));
    EXPECT_EQ(RunRoutine(c.from, c.to, Encode(c.from, c.in), 1, 1), Encode(c.to, c.out));
  }
}

TEST(SampleFormat, NotANumberBecomesSilenceInIntegerFormats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int32_t from : {SAMPLE_FLOAT32, SAMPLE_FLOAT64}) {
    for (int32_t to : {SAMPLE_INT8, SAMPLE_INT16, SAMPLE_INT24, SAMPLE_INT32}) {
      EXPECT_EQ(RunRoutine(from, to, Encode(from, nan), 1, 1), Encode(to, 0))
          << FormatName(from) << " -> " << FormatName(to);
    }
  }
}

// The float32 -> int16 routine works in blocks of several samples with a tail after
// them. Each value whose rule is special (not a number, infinities, half a step, the
// limits and beyond, values beyond 32 bits once scaled) is put at every place of buffers
// that end before, at and after a block, among ordinary samples that differ from place
// to place, so that a mistake of the block body, of the tail or of the order shows.
TEST(SampleFormat, Float32ToInt16KeepsTheRuleAtEveryPlaceOfABlock) {
  const auto bits = [](uint32_t image) {
    float f;
    std::memcpy(&f, &image, sizeof f);
    return f;
  };
  const float step = 1.0f / 32768.0f;  // one step of the 16-bit format
  const struct {
    const char* name;
    float in;
    int16_t out;
  } kSpecial[] = {
      {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), 0},
      {"negative NaN", bits(0xFFC00000), 0},
      {"signalling NaN", bits(0x7F800001), 0},
      {"+inf", std::numeric_limits<float>::infinity(), 32767},
      {"-inf", -std::numeric_limits<float>::infinity(), -32768},
      {"largest float", std::numeric_limits<float>::max(), 32767},
      {"lowest float", std::numeric_limits<float>::lowest(), -32768},
      {"2.0 (2^31 scaled, past int32)", 65536.0f, 32767},
      {"-2.0 (-2^31 scaled)", -65536.0f, -32768},
      {"1.5", 1.5f, 32767},
      {"-1.5", -1.5f, -32768},
      {"1.0", 1.0f, 32767},
      {"-1.0", -1.0f, -32768},
      {"just below 1.0", std::nextafter(1.0f, 0.0f), 32767},
      {"just below -1.0", std::nextafter(-1.0f, -2.0f), -32768},
      {"32767 steps", 32767 * step, 32767},
      {"32767.5 steps", 32767.5f * step, 32767},
      {"-32767.5 steps", -32767.5f * step, -32767},
      {"+0.5 step", 0.5f * step, 0},
      {"-0.5 step", -0.5f * step, 0},
      {"+1.5 steps", 1.5f * step, 1},
      {"-1.5 steps", -1.5f * step, -1},
      {"-0.9999", -0.9999f, -32764},
      {"-0.0", -0.0f, 0},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), 0},
      {"negative subnormal", -std::numeric_limits<float>::denorm_min(), 0},
  };
  for (const uint32_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 29u}) {
    // Ordinary samples: whole steps, exact in float, a different value at every place.
    std::vector<float> in(length);
    std::vector<int16_t> expected(length);
    for (uint32_t i = 0; i < length; ++i) {
      expected[i] = static_cast<int16_t>(static_cast<int32_t>(i * 4099u % 65536u) - 32768);
      in[i] = expected[i] * step;
    }
    for (const auto& special : kSpecial) {
      for (uint32_t at = 0; at < length; ++at) {
        SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        std::vector<float> source = in;
        source[at] = special.in;
        std::vector<int16_t> want = expected;
        want[at] = special.out;
        Bytes image(length * 4);
        std::memcpy(image.data(), source.data(), image.size());
        Bytes wanted(length * 2);
        std::memcpy(wanted.data(), want.data(), wanted.size());
        ASSERT_EQ(RunRoutine(SAMPLE_FLOAT32, SAMPLE_INT16, image, 1, length), wanted);
      }
    }
  }
}

TEST(SampleFormat, CopyRoutinesAreByteExact) {
  // Raw images that a numeric conversion would change: a signalling NaN payload and
  // negative zero must survive a float32 copy unchanged.
  Bytes raw = {0x01, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78,
               0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (int32_t f = SAMPLE_INT8; f <= SAMPLE_FLOAT64; ++f) {
    const uint32_t bytes = BitsPerSample(f) / 8;
    const uint32_t frames = static_cast<uint32_t>(raw.size()) / (bytes * 2);
    Bytes source(raw.begin(), raw.begin() + frames * 2 * bytes);
    EXPECT_EQ(RunRoutine(f, f, source, 2, frames), source) << FormatName(f);
  }
}

// Every lossless pair (the destination holds every value of the source exactly) comes
// back unchanged; this runs most of the routines over a full-range ramp with several
// channels and frames, so a wrong offset, sign or count in any of them shows.
TEST(SampleFormat, LosslessRoundTripsOverFullRange) {
  const int32_t kRank[] = {0, 1, 2, 3, 4, 3, 5};  // precision rank; float32 holds 24 bits
  for (int32_t from = SAMPLE_INT8; from <= SAMPLE_FLOAT64; ++from) {
    for (int32_t to = SAMPLE_INT8; to <= SAMPLE_FLOAT64; ++to) {
      const bool fromFloat = from >= SAMPLE_FLOAT32;
      const bool toFloat = to >= SAMPLE_FLOAT32;
      if (kRank[to] < kRank[from] || (fromFloat && !toFloat)) continue;
      SCOPED_TRACE(std::string(FormatName(from)) + " -> " + FormatName(to) + " -> back");
      std::vector<double> values;
      const uint16_t channels = 3;
      const uint32_t frames = 701;
      for (uint32_t i = 0; i < channels * frames; ++i) {
        const double t = -1.0 + 2.0 * i / (channels * frames);
        if (fromFloat) {
          values.push_back(t * 0.999);
        } else {
          const double full = std::ldexp(1.0, BitsPerSample(from) - 1);
          values.push_back(std::floor(t * full));
        }
      }
      const Bytes source = Concat(from, values);
      const Bytes there = RunRoutine(from, to, source, channels, frames);
      EXPECT_EQ(RunRoutine(to, from, there, channels, frames), source);
    }
  }
}

TEST(SampleFormat, SingleSampleFunctionsMoveTheCursor) {
  const Bytes image = Concat(SAMPLE_INT24, {-8388608, 4194304, 0});
  const unsigned char* cursor = image.data();
  EXPECT_EQ(ReadSampleAsDouble(SAMPLE_INT24, cursor), -1.0);
  EXPECT_EQ(ReadSampleAsDouble(SAMPLE_INT24, cursor), 0.5);
  EXPECT_EQ(cursor, image.data() + 6);

  Bytes out(3 + 1 + 8);
  unsigned char* w = out.data();
  WriteSampleFromDouble(SAMPLE_INT24, w, -0.9999);
  WriteSampleFromDouble(SAMPLE_INT8, w, 0.0);
  WriteSampleFromDouble(SAMPLE_FLOAT64, w, 0.25);
  EXPECT_EQ(w, out.data() + out.size());
  Bytes expected = Encode(SAMPLE_INT24, -8387769);  // -8387769.1 truncated toward zero
  expected.push_back(128);
  const Bytes quarter = Encode(SAMPLE_FLOAT64, 0.25);
  expected.insert(expected.end(), quarter.begin(), quarter.end());
  EXPECT_EQ(out, expected);
}

struct ChannelCase {
  const char* name;
  int32_t format;
  uint16_t inChannels;
  std::vector<double> in;  // one frame
  uint16_t outChannels;
  std::vector<double> out;
};

TEST(SampleFormat, ChannelConversionTable) {
  const ChannelCase cases[] = {
      {"2->1 averages", SAMPLE_FLOAT32, 2, {1.0, -1.0}, 1, {0.0}},
      {"2->1 int16 at the top", SAMPLE_INT16, 2, {32767, 32767}, 1, {32767}},
      {"2->1 int16 truncates the mean", SAMPLE_INT16, 2, {-32768, -32767}, 1, {-32767}},
      {"3->1 averages all", SAMPLE_FLOAT64, 3, {0.25, 0.5, 0.75}, 1, {0.5}},
      {"6->2 keeps the first two", SAMPLE_INT16, 6, {1, 2, 3, 4, 5, 6}, 2, {1, 2}},
      {"8->4 keeps the first four", SAMPLE_INT24, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 4, {1, 2, 3, 4}},
      {"5->3 keeps 0, 1 and the last", SAMPLE_INT32, 5, {1, 2, 3, 4, 5}, 3, {1, 2, 5}},
      {"4->3 ends with the mean of all",
       SAMPLE_FLOAT64,
       4,
       {0.5, 0.25, 0.125, 0.125},
       3,
       {0.5, 0.25, 0.25}},
      {"1->2 duplicates", SAMPLE_INT24, 1, {-12345}, 2, {-12345, -12345}},
      {"1->3 adds silence", SAMPLE_INT8, 1, {-100}, 3, {-100, 0, 0}},
      {"2->6 adds four silent channels",
       SAMPLE_FLOAT32,
       2,
       {0.5, -0.5},
       6,
       {0.5, -0.5, 0, 0, 0, 0}},
      {"1->1 copies", SAMPLE_INT16, 1, {-7}, 1, {-7}},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Three identical frames: frame stepping matters as much as the per-frame rule.
    std::vector<double> in, out;
    for (int f = 0; f < 3; ++f) {
      in.insert(in.end(), c.in.begin(), c.in.end());
      out.insert(out.end(), c.out.begin(), c.out.end());
    }
    const Bytes source = Concat(c.format, in);
    const size_t outBytes = BytesForSamples(c.format, c.outChannels * 3u);
    Bytes destination(outBytes + 8, 0xA5);
    ConvertChannels(destination.data(), c.outChannels, source.data(), c.inChannels, c.format, 3);
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + outBytes), Concat(c.format, out));
    EXPECT_EQ(Bytes(destination.begin() + outBytes, destination.end()), Bytes(8, 0xA5));
  }
}

TEST(ChannelOrder, PermutationsForThreeToEightChannels) {
  const std::vector<std::vector<float>> vorbisOfWave = {
      {0, 2, 1},          {0, 1, 2, 3},          {0, 2, 1, 3, 4},
      {0, 2, 1, 4, 5, 3}, {0, 2, 1, 5, 6, 4, 3}, {0, 2, 1, 6, 7, 4, 5, 3},
  };
  for (const auto& expected : vorbisOfWave) {
    const auto channels = static_cast<uint16_t>(expected.size());
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<float> frames;
    for (int f = 0; f < 2; ++f) {
      for (uint16_t c = 0; c < channels; ++c) frames.push_back(static_cast<float>(c + 10 * f));
    }
    const std::vector<float> wave = frames;
    WaveToVorbisOrder(frames.data(), 2, channels);
    for (int f = 0; f < 2; ++f) {
      for (uint16_t c = 0; c < channels; ++c) {
        EXPECT_EQ(frames[f * channels + c], expected[c] + 10 * f);
      }
    }
    VorbisToWaveOrder(frames.data(), 2, channels);
    EXPECT_EQ(frames, wave);
  }
}

TEST(ChannelOrder, OtherChannelCountsAreLeftAlone) {
  for (uint16_t channels : {1, 2, 9, 255}) {
    std::vector<float> frames(channels * 2u);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i);
    const std::vector<float> before = frames;
    WaveToVorbisOrder(frames.data(), 2, channels);
    EXPECT_EQ(frames, before);
    VorbisToWaveOrder(frames.data(), 2, channels);
    EXPECT_EQ(frames, before);
  }
}

}  // namespace
}  // namespace tonmerle
