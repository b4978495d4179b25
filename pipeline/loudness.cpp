#include "pipeline/loudness.h"

#include <ebur128.h>

#include <bit>
#include <cmath>
#include <new>
#include <vector>

namespace tonmerle {

struct LoudnessState {
  ebur128_state* meter = nullptr;
  ~LoudnessState() {
    if (meter != nullptr) ebur128_destroy(&meter);
  }
};

namespace {

// The speaker of each WAVE channel-mask bit, lowest bit first, as libebur128 places
// speakers (ITU-R BS.2051 positions), which decides each channel's weight.
constexpr int kSpeakerOfMaskBit[] = {
    EBUR128_Mp030,   // front left
    EBUR128_Mm030,   // front right
    EBUR128_Mp000,   // front centre
    EBUR128_UNUSED,  // low frequency
    EBUR128_Mp110,   // back left
    EBUR128_Mm110,   // back right
    EBUR128_MpSC,    // front left of centre
    EBUR128_MmSC,    // front right of centre
    EBUR128_Mp180,   // back centre
    EBUR128_Mp090,   // side left
    EBUR128_Mm090,   // side right
    EBUR128_Up000,   // top centre
    EBUR128_Up030,   // top front left
    EBUR128_Up000,   // top front centre
    EBUR128_Um030,   // top front right
    EBUR128_Up135,   // top back left
    EBUR128_Up180,   // top back centre
    EBUR128_Um135,   // top back right
};
constexpr uint32_t kKnownMaskBits = (1u << std::size(kSpeakerOfMaskBit)) - 1;

// The usual WAVE layouts of 1 to 8 channels (those the Vorbis channel order also knows).
constexpr uint32_t kUsualMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};

uint32_t MaskForChannels(uint32_t channels, uint32_t mask) {
  mask &= kKnownMaskBits;
  if (static_cast<uint32_t>(std::popcount(mask)) >= channels) return mask;
  return channels >= 1 && channels <= std::size(kUsualMasks) ? kUsualMasks[channels - 1] : 0;
}

}  // namespace

void LoudnessStateDeleter::operator()(LoudnessState* state) const { delete state; }

bool CreateLoudnessMeter(LoudnessMeter& meter, uint32_t channels, uint32_t rate,
                         uint32_t channelMask) {
  meter.state.reset();
  if (channels == 0 || rate == 0) return false;
  meter.state.reset(new (std::nothrow) LoudnessState);
  if (!meter.state) return false;
  meter.state->meter = ebur128_init(channels, rate, EBUR128_MODE_I);
  if (meter.state->meter == nullptr) {
    meter.state.reset();
    return false;
  }
  uint32_t mask = MaskForChannels(channels, channelMask);
  for (uint32_t channel = 0; channel < channels; ++channel) {
    // Channels the mask leaves without a speaker count as front ones.
    int speaker = EBUR128_Mp000;
    if (mask != 0) {
      const int bit = std::countr_zero(mask);
      speaker = kSpeakerOfMaskBit[bit];
      mask &= mask - 1;
    }
    if (ebur128_set_channel(meter.state->meter, channel, speaker) != EBUR128_SUCCESS) {
      meter.state.reset();
      return false;
    }
  }
  return true;
}

bool AddLoudnessFrames(LoudnessMeter& meter, const float* samples, uint32_t frames) {
  if (!meter.state) return false;
  if (frames == 0) return true;
  return ebur128_add_frames_float(meter.state->meter, samples, frames) == EBUR128_SUCCESS;
}

bool IntegratedLoudness(const LoudnessMeter& meter, double* lufs) {
  if (!meter.state) return false;
  double value = 0;
  if (ebur128_loudness_global(meter.state->meter, &value) != EBUR128_SUCCESS) return false;
  if (!std::isfinite(value)) return false;
  *lufs = value;
  return true;
}

bool CombinedLoudness(std::span<const LoudnessMeter* const> meters, double* lufs) {
  std::vector<ebur128_state*> states;
  for (const LoudnessMeter* meter : meters) {
    if (meter != nullptr && meter->state) states.push_back(meter->state->meter);
  }
  if (states.empty()) return false;
  double value = 0;
  if (ebur128_loudness_global_multiple(states.data(), states.size(), &value) != EBUR128_SUCCESS) {
    return false;
  }
  if (!std::isfinite(value)) return false;
  *lufs = value;
  return true;
}

int32_t R128GainForLoudness(double lufs) {
  const double gain = std::round((kR128ReferenceLufs - lufs) * 256.0);
  if (gain < -32768.0) return -32768;
  if (gain > 32767.0) return 32767;
  return static_cast<int32_t>(gain);
}

}  // namespace tonmerle
