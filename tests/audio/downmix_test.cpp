// Downmix: each speaker of every 3..8 channel layout alone through the block mix, its share
// of energy in each output channel against the ITU-R BS.775 coefficients after the
// normalisation; a source at full scale on every channel stays within full scale; which
// sources are mixed at all.
#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tonmerle {
namespace {

constexpr double kHalfPower = 0.70710678118654752;  // -3 dB

// A speaker and its coefficients into the left and right side, before the normalisation.
struct Speaker {
  const char* name;
  double left;
  double right;
};
constexpr Speaker kFL{"FL", 1, 0}, kFR{"FR", 0, 1}, kFC{"FC", kHalfPower, kHalfPower},
    kLFE{"LFE", 0, 0}, kBL{"BL", kHalfPower, 0}, kBR{"BR", 0, kHalfPower}, kSL{"SL", kHalfPower, 0},
    kSR{"SR", 0, kHalfPower}, kBC{"BC", kHalfPower, kHalfPower};

// The layouts as files hold them: the WAVE order of each channel count.
struct Layout {
  std::vector<Speaker> speakers;
};
std::vector<Layout> Layouts() {
  return {
      {{kFL, kFR}},
      {{kFL, kFR, kFC}},
      {{kFL, kFR, kBL, kBR}},
      {{kFL, kFR, kFC, kBL, kBR}},
      {{kFL, kFR, kFC, kLFE, kBL, kBR}},
      {{kFL, kFR, kFC, kLFE, kBC, kSL, kSR}},
      {{kFL, kFR, kFC, kLFE, kBL, kBR, kSL, kSR}},
  };
}

// Uniform noise in -0.5..0.5 from a fixed seed.
std::vector<float> Noise(size_t count) {
  std::vector<float> values(count);
  uint32_t state = 12345;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return values;
}

// `frames` float frames of `channels` through the mixer to `outChannels`.
std::vector<float> Mix(const std::vector<float>& input, uint16_t channels, uint16_t outChannels) {
  Downmixer mixer;
  EXPECT_TRUE(SetUpDownmixer(mixer, SAMPLE_FLOAT32, channels, outChannels));
  const auto frames = static_cast<uint32_t>(input.size() / channels);
  std::vector<float> output(static_cast<size_t>(frames) * outChannels);
  DownmixBlock(mixer, input.data(), frames, output.data());
  return output;
}

double Energy(const std::vector<float>& samples, uint16_t channels, uint16_t channel) {
  double sum = 0;
  for (size_t i = channel; i < samples.size(); i += channels)
    sum += double{samples[i]} * samples[i];
  return sum;
}

TEST(Downmix, EachSpeakerReachesEachOutputWithItsShareOfEnergy) {
  constexpr uint32_t kFrames = 10000;  // several of the mixer's chunks
  const std::vector<float> noise = Noise(kFrames);
  for (const Layout& layout : Layouts()) {
    const auto channels = static_cast<uint16_t>(layout.speakers.size());
    double leftSum = 0;
    double rightSum = 0;
    for (const Speaker& s : layout.speakers) {
      leftSum += s.left;
      rightSum += s.right;
    }
    for (uint16_t c = 0; c < channels; ++c) {
      const Speaker& speaker = layout.speakers[c];
      SCOPED_TRACE(std::to_string(channels) + " channels, " + speaker.name);
      std::vector<float> input(size_t{kFrames} * channels, 0.0f);
      for (uint32_t f = 0; f < kFrames; ++f) input[size_t{f} * channels + c] = noise[f];
      const double energy = Energy(input, channels, c);
      const double left = speaker.left / leftSum;
      const double right = speaker.right / rightSum;
      const double mono = (left + right) / 2;
      if (channels > 2) {
        const std::vector<float> stereo = Mix(input, channels, 2);
        EXPECT_NEAR(Energy(stereo, 2, 0) / energy, left * left, 1e-5);
        EXPECT_NEAR(Energy(stereo, 2, 1) / energy, right * right, 1e-5);
      }
      const std::vector<float> one = Mix(input, channels, 1);
      EXPECT_NEAR(Energy(one, 1, 0) / energy, mono * mono, 1e-5);
    }
  }
}

// Every channel at full scale, of one sign or of random signs, in 16-bit and float.
TEST(Downmix, AFullScaleSourceNeverClips) {
  for (const Layout& layout : Layouts()) {
    const auto channels = static_cast<uint16_t>(layout.speakers.size());
    for (uint16_t outChannels : {uint16_t{1}, uint16_t{2}}) {
      if (outChannels >= channels) continue;
      SCOPED_TRACE(std::to_string(channels) + " to " + std::to_string(outChannels));
      constexpr uint32_t kFrames = 4000;
      const std::vector<float> noise = Noise(size_t{kFrames} * channels);
      std::vector<float> floats(noise.size());
      std::vector<int16_t> shorts(noise.size());
      for (size_t i = 0; i < noise.size(); ++i) {
        // The first thousand frames +1, the next -1, then random signs.
        const size_t frame = i / channels;
        const bool positive = frame < 1000 || (frame >= 2000 && noise[i] >= 0);
        floats[i] = positive ? 1.0f : -1.0f;
        shorts[i] = positive ? int16_t{32767} : int16_t{-32768};
      }
      for (int32_t format : {SAMPLE_FLOAT32, SAMPLE_INT16}) {
        Downmixer mixer;
        ASSERT_TRUE(SetUpDownmixer(mixer, format, channels, outChannels));
        std::vector<float> output(size_t{kFrames} * outChannels);
        const void* input = format == SAMPLE_FLOAT32 ? static_cast<const void*>(floats.data())
                                                     : static_cast<const void*>(shorts.data());
        DownmixBlock(mixer, input, kFrames, output.data());
        float peak = 0;
        for (float v : output) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, 1.0f);
        // Scaled for the worst case, not below it: full scale everywhere is full scale.
        EXPECT_GE(peak, 0.9999f);
      }
    }
  }
}

TEST(Downmix, OnlySourcesWithMoreChannelsThanAskedAndALayoutAreMixed) {
  struct Case {
    uint16_t channels;
    int32_t downmix;
    uint16_t mixed;
  };
  const Case cases[] = {
      {6, DOWNMIX_OFF, 6},    {1, DOWNMIX_STEREO, 1}, {2, DOWNMIX_STEREO, 2},
      {1, DOWNMIX_MONO, 1},   {2, DOWNMIX_MONO, 1},   {3, DOWNMIX_STEREO, 2},
      {6, DOWNMIX_STEREO, 2}, {8, DOWNMIX_MONO, 1},   {9, DOWNMIX_STEREO, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownmixedChannels(c.channels, c.downmix), c.mixed)
        << c.channels << " channels, downmix " << c.downmix;
  }
  DownmixMatrix matrix;
  EXPECT_FALSE(MakeDownmixMatrix(2, 2, &matrix));
  EXPECT_FALSE(MakeDownmixMatrix(9, 2, &matrix));
  EXPECT_FALSE(MakeDownmixMatrix(6, 3, &matrix));
}

}  // namespace
}  // namespace tonmerle
