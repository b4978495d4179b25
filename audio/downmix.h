// Downmix: mixes a surround source down to stereo or mono before it is encoded, with the
// ITU-R BS.775 coefficients: each front channel into its own side at full level, the
// centre and each surround into their sides at -3 dB (0.7071; a centre, front or rear,
// into both sides), the LFE left out. Each output channel is then scaled by one over the
// sum of its coefficients, so that a source at full scale on every channel gives at most
// full scale: a mix never clips. Mono is the mean of that stereo mix, (L + R) / 2; a
// stereo source mixed to mono is (L + R) / 2 as well.
//
// The speakers follow the channel count, 3..8, as Ogg Opus mapping family 1 lays them out
// in the Vorbis order (audio/channel_order.h: 5.1 = FL, C, FR, RL, RR, LFE); sources give
// their frames in the WAVE order, which the block mix puts into the Vorbis order itself.
// A WAV file's channel mask is not consulted, as the encoder's mapping family 1 does not.
// This is not the channel conversion of sample_format.h (drop, mean, duplicate), which
// stays as it is wherever no mix down is asked for.
//
// Units: frames (samples per channel); mixed samples are 32-bit float, full scale 1.0.
#pragma once

#include <cstdint>

#include "audio/sample_format.h"

namespace tonmerle {

// What a source is mixed down to: the channel count asked for, or 0 for no mix.
enum Downmix : int32_t { DOWNMIX_OFF = 0, DOWNMIX_MONO = 1, DOWNMIX_STEREO = 2 };

// The channels a source of `channels` has after mixing down to `downmix`: 3..8 channels
// become 1 or 2, and 2 channels become 1 for DOWNMIX_MONO. Every other source keeps its
// count: with DOWNMIX_OFF, with no more channels than asked (a mono source stays mono),
// and with more than 8 channels, which have no speaker layout to mix from.
[[nodiscard]] uint16_t DownmixedChannels(uint16_t channels, int32_t downmix);

// The coefficients of one mix, normalised; gain[out][in], the inputs in the Vorbis order.
struct DownmixMatrix {
  uint16_t inChannels = 0;   // 2..8
  uint16_t outChannels = 0;  // 1 or 2, fewer than inChannels
  float gain[2][8] = {};
};

// The matrix that mixes `inChannels` down to `outChannels` (a pair DownmixedChannels
// gives); false for any other pair.
[[nodiscard]] bool MakeDownmixMatrix(uint16_t inChannels, uint16_t outChannels,
                                     DownmixMatrix* matrix);

// `frames` frames of matrix.inChannels floats in the Vorbis order, mixed into `frames`
// frames of matrix.outChannels. Input and output must not overlap.
void MixFrames(const DownmixMatrix& matrix, const float* input, float* output, uint32_t frames);

// A source block mixed down: the source's format and WAVE order to float, the Vorbis
// order, the mix, through a small scratch block of its own (nothing allocated per call).
struct Downmixer {
  static constexpr uint32_t kChunkFrames = 256;
  DownmixMatrix matrix;
  ConversionRoutine toFloat = nullptr;
  uint32_t inFrameBytes = 0;  // of the source's frames
  float scratch[kChunkFrames * 8] = {};
};

// Prepares `mixer` for frames of `format` with `inChannels`, mixed to `outChannels`;
// false for a format that is no sample format or a pair MakeDownmixMatrix refuses.
[[nodiscard]] bool SetUpDownmixer(Downmixer& mixer, int32_t format, uint16_t inChannels,
                                  uint16_t outChannels);
// `frames` frames of the source's format and channels into `frames` float frames of the
// mixed channels.
void DownmixBlock(Downmixer& mixer, const void* input, uint32_t frames, float* output);

}  // namespace tonmerle
