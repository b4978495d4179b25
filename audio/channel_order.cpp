#include "audio/channel_order.h"

namespace tonmerle {

namespace {

// kPermutation[channels - 3][i] is the WAVE position of the channel that the Vorbis order
// puts at position i (RFC 7845, 5.1.1.2).
constexpr unsigned char kPermutation[6][8] = {
    {0, 2, 1},                 // L, C, R            <- L, R, C
    {0, 1, 2, 3},              // quad is the same in both orders
    {0, 2, 1, 3, 4},           // L, C, R, RL, RR    <- L, R, C, RL, RR
    {0, 2, 1, 4, 5, 3},        // 5.1: L, C, R, RL, RR, LFE
    {0, 2, 1, 5, 6, 4, 3},     // 6.1: L, C, R, SL, SR, RC, LFE
    {0, 2, 1, 6, 7, 4, 5, 3},  // 7.1: L, C, R, SL, SR, RL, RR, LFE
};

template <bool kToVorbis>
void Reorder(float* samples, uint32_t frames, uint16_t channels) {
  if (channels < 3 || channels > 8) return;
  const unsigned char* perm = kPermutation[channels - 3];
  float frame[8];
  for (uint32_t f = 0; f < frames; ++f, samples += channels) {
    for (uint16_t i = 0; i < channels; ++i) frame[i] = samples[i];
    for (uint16_t i = 0; i < channels; ++i) {
      if constexpr (kToVorbis) {
        samples[i] = frame[perm[i]];
      } else {
        samples[perm[i]] = frame[i];
      }
    }
  }
}

}  // namespace

void WaveToVorbisOrder(float* samples, uint32_t frames, uint16_t channels) {
  Reorder<true>(samples, frames, channels);
}

void VorbisToWaveOrder(float* samples, uint32_t frames, uint16_t channels) {
  Reorder<false>(samples, frames, channels);
}

}  // namespace tonmerle
