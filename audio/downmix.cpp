#include "audio/downmix.h"

#include <algorithm>

#include "audio/channel_order.h"

namespace tonmerle {
namespace {

// -3 dB: the share of the centre and of each surround in its side.
constexpr float kMinus3Db = 0.70710678f;

// Where a speaker goes in the stereo mix.
enum Speaker : unsigned char {
  LEFT,    // a front or surround left: into the left side
  RIGHT,   // its right twin
  CENTRE,  // a front or rear centre: into both sides
  LFE,     // left out
};

struct Layout {
  Speaker speakers[8];
  bool surround[8];  // a surround channel (-3 dB) rather than a front one (full level)
};

// The layouts of 3..8 channels in the Vorbis order (RFC 7845, 5.1.1.2).
constexpr Layout kLayouts[6] = {
    // L, C, R
    {{LEFT, CENTRE, RIGHT}, {false, false, false}},
    // FL, FR, RL, RR
    {{LEFT, RIGHT, LEFT, RIGHT}, {false, false, true, true}},
    // FL, C, FR, RL, RR
    {{LEFT, CENTRE, RIGHT, LEFT, RIGHT}, {false, false, false, true, true}},
    // FL, C, FR, RL, RR, LFE
    {{LEFT, CENTRE, RIGHT, LEFT, RIGHT, LFE}, {false, false, false, true, true, false}},
    // FL, C, FR, SL, SR, RC, LFE
    {{LEFT, CENTRE, RIGHT, LEFT, RIGHT, CENTRE, LFE},
     {false, false, false, true, true, true, false}},
    // FL, C, FR, SL, SR, RL, RR, LFE
    {{LEFT, CENTRE, RIGHT, LEFT, RIGHT, LEFT, RIGHT, LFE},
     {false, false, false, true, true, true, true, false}},
};

// The stereo mix of `channels` (2..8), each side scaled to a coefficient sum of 1.
void StereoGains(uint16_t channels, float gain[2][8]) {
  if (channels == 2) {
    gain[0][0] = 1.0f;
    gain[1][1] = 1.0f;
    return;
  }
  const Layout& layout = kLayouts[channels - 3];
  for (uint16_t in = 0; in < channels; ++in) {
    const Speaker speaker = layout.speakers[in];
    const bool own = speaker == LEFT || speaker == RIGHT;
    const float level = own && !layout.surround[in] ? 1.0f : kMinus3Db;
    if (speaker == LEFT || speaker == CENTRE) gain[0][in] = level;
    if (speaker == RIGHT || speaker == CENTRE) gain[1][in] = level;
  }
  for (int out = 0; out < 2; ++out) {
    float sum = 0.0f;
    for (uint16_t in = 0; in < channels; ++in) sum += gain[out][in];
    for (uint16_t in = 0; in < channels; ++in) gain[out][in] /= sum;
  }
}

}  // namespace

uint16_t DownmixedChannels(uint16_t channels, int32_t downmix) {
  if (downmix != DOWNMIX_MONO && downmix != DOWNMIX_STEREO) return channels;
  if (channels <= downmix || channels > 8) return channels;
  return static_cast<uint16_t>(downmix);
}

bool MakeDownmixMatrix(uint16_t inChannels, uint16_t outChannels, DownmixMatrix* matrix) {
  if (matrix == nullptr || outChannels < 1 || outChannels > 2 || inChannels <= outChannels ||
      inChannels > 8) {
    return false;
  }
  *matrix = DownmixMatrix{};
  matrix->inChannels = inChannels;
  matrix->outChannels = outChannels;
  StereoGains(inChannels, matrix->gain);
  if (outChannels == 1) {
    for (uint16_t in = 0; in < inChannels; ++in) {
      matrix->gain[0][in] = (matrix->gain[0][in] + matrix->gain[1][in]) / 2.0f;
      matrix->gain[1][in] = 0.0f;
    }
  }
  return true;
}

void MixFrames(const DownmixMatrix& matrix, const float* input, float* output, uint32_t frames) {
  const uint16_t inChannels = matrix.inChannels;
  const uint16_t outChannels = matrix.outChannels;
  for (uint32_t f = 0; f < frames; ++f, input += inChannels, output += outChannels) {
    for (uint16_t out = 0; out < outChannels; ++out) {
      float sum = 0.0f;
      for (uint16_t in = 0; in < inChannels; ++in) sum += matrix.gain[out][in] * input[in];
      output[out] = sum;
    }
  }
}

bool SetUpDownmixer(Downmixer& mixer, int32_t format, uint16_t inChannels, uint16_t outChannels) {
  mixer.toFloat = SelectConversionRoutine(format, SAMPLE_FLOAT32);
  mixer.inFrameBytes = BytesForSamples(format, inChannels);
  return mixer.toFloat != nullptr && MakeDownmixMatrix(inChannels, outChannels, &mixer.matrix);
}

void DownmixBlock(Downmixer& mixer, const void* input, uint32_t frames, float* output) {
  const uint16_t inChannels = mixer.matrix.inChannels;
  const auto* in = static_cast<const unsigned char*>(input);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, Downmixer::kChunkFrames);
    mixer.toFloat(mixer.scratch, in + static_cast<size_t>(done) * mixer.inFrameBytes, inChannels,
                  n);
    WaveToVorbisOrder(mixer.scratch, n, inChannels);
    MixFrames(mixer.matrix, mixer.scratch,
              output + static_cast<size_t>(done) * mixer.matrix.outChannels, n);
    done += n;
  }
}

}  // namespace tonmerle
