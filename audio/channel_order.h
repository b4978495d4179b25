// Surround channel order. WAV files hold 3..8 channels in the WAVE order (5.1 = FL, FR, FC,
// LFE, BL, BR); Ogg Opus mapping family 1 defines the Vorbis order (5.1 = FL, C, FR, RL, RR,
// LFE; RFC 7845, 5.1.1.2). These reorder interleaved 32-bit float frames in place.
// Channel counts outside 3..8 are left as they are.
#pragma once

#include <cstdint>

namespace tonmerle {

void WaveToVorbisOrder(float* samples, uint32_t frames, uint16_t channels);
void VorbisToWaveOrder(float* samples, uint32_t frames, uint16_t channels);

}  // namespace tonmerle
