// Loudness of the audio as EBU R128 measures it (integrated loudness, ITU-R BS.1770
// weighting and gating, through libebur128), and the Q7.8 gains of the R128_TRACK_GAIN
// and R128_ALBUM_GAIN comments derived from it.
//
// Units: loudness in LUFS; gains in Q7.8 dB (1/256 dB) relative to -23 LUFS; frames are
// samples per channel of interleaved 32-bit float audio.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tonmerle {

// The loudness the R128 gains bring a track to (EBU R128, RFC 7845 5.2.1).
inline constexpr double kR128ReferenceLufs = -23.0;
// The most channels libebur128 measures (an item with more converts unmeasured, with a
// note).
inline constexpr uint32_t kMaxLoudnessChannels = 64;

// libebur128's state for one stream of audio (loudness.cpp).
struct LoudnessState;
struct LoudnessStateDeleter {
  void operator()(LoudnessState* state) const;
};

// One meter. Empty until created; emptied (state.reset()) to free its memory.
struct LoudnessMeter {
  std::unique_ptr<LoudnessState, LoudnessStateDeleter> state;
};

// Makes `meter` measure integrated loudness of `channels` channels at `rate` Hz, in WAVE
// order, weighted by the WAVE channel mask (dwChannelMask): the low-frequency channels
// count for nothing, the side and rear surrounds for +1.5 dB. A mask that does not name a
// speaker for every channel is passed over for the usual layout of the channel count. False
// when libebur128 refuses (no memory, a rate or count it does not take: more than
// kMaxLoudnessChannels).
bool CreateLoudnessMeter(LoudnessMeter& meter, uint32_t channels, uint32_t rate,
                         uint32_t channelMask);
// Adds `frames` frames of interleaved audio. False when the meter is empty or refuses.
bool AddLoudnessFrames(LoudnessMeter& meter, const float* samples, uint32_t frames);
// The integrated loudness so far into *lufs. False when nothing can be said: no meter, or
// audio too short (under 400 ms) or too quiet (every block below the -70 LUFS gate).
bool IntegratedLoudness(const LoudnessMeter& meter, double* lufs);
// The integrated loudness of all the meters' audio taken together (an album's). False as
// above, or for no meters.
bool CombinedLoudness(std::span<const LoudnessMeter* const> meters, double* lufs);
// The gain in Q7.8 dB that brings `lufs` to -23 LUFS, rounded, within -32768..32767.
int32_t R128GainForLoudness(double lufs);

}  // namespace tonmerle
