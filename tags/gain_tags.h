// The loudness gains among the comments: R128_TRACK_GAIN and R128_ALBUM_GAIN of Ogg Opus
// (RFC 7845 5.2.1: Q7.8 dB to -23 LUFS, relative to the identification header's output
// gain) and the REPLAYGAIN_* tags of other files (dB to the ReplayGain reference of
// -18 LUFS, i.e. 5 dB more). Opus files carry only the R128 form; WAV files get both, for
// players that read only the ReplayGain form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/note.h"
#include "tags/tag_list.h"

namespace tonmerle {

inline constexpr std::string_view kR128TrackGain = "R128_TRACK_GAIN";
inline constexpr std::string_view kR128AlbumGain = "R128_ALBUM_GAIN";
inline constexpr std::string_view kReplayGainTrackGain = "REPLAYGAIN_TRACK_GAIN";
inline constexpr std::string_view kReplayGainAlbumGain = "REPLAYGAIN_ALBUM_GAIN";

// Whether `name` is one of the R128 gains, which hold a Q7.8 gain only.
[[nodiscard]] bool IsR128GainName(std::string_view name);
// Whether `value` is a Q7.8 gain: a decimal integer (a '+' allowed, blanks around it)
// within -32768..32767.
[[nodiscard]] bool IsQ78Gain(std::string_view value);
// Whether every R128 gain of the list is a Q7.8 gain.
[[nodiscard]] bool HoldsOnlyValidGains(const TagList& tags);
// Removes the R128 gains of the list that are no Q7.8 gain, each with a note in `notes`
// (may be null, NOTE_GAIN_NOT_Q78). Gives how many went.
int32_t DropInvalidR128Gains(TagList& tags, std::vector<Note>* notes = nullptr);

// The value of the name's first entry as a Q7.8 gain: a decimal integer (a '+' allowed)
// within -32768..32767. False when absent or not such a number.
[[nodiscard]] bool ReadR128Gain(const TagList& tags, std::string_view name, int32_t* gain);

// Turns REPLAYGAIN_TRACK_GAIN and REPLAYGAIN_ALBUM_GAIN ("-6.54 dB") into R128_TRACK_GAIN
// and R128_ALBUM_GAIN (round((dB - 5) x 256), within the Q7.8 range) where the list has
// no R128 gain of that name already, and removes every REPLAYGAIN_* entry (peaks and
// reference levels included). Gives the number of REPLAYGAIN_* entries removed. `notes`
// (may be null) gets a note for what was changed or lost: the gains carried in
// the R128 form, a gain that is no number or that disagrees with the file's own R128
// gain, and each other REPLAYGAIN_* name; a gain the R128 gain already gives is no loss.
int32_t ReplayGainToR128(TagList& tags, std::vector<Note>* notes = nullptr);

// Adds `shift` (Q7.8 dB) to the R128 gains of the list, within the Q7.8 range; entries
// that are not numbers stay as they are.
void ShiftR128Gains(TagList& tags, int32_t shift);

// Sets REPLAYGAIN_TRACK_GAIN and REPLAYGAIN_ALBUM_GAIN ("+1.23 dB", R128 / 256 + 5) from
// the R128 gains the list holds, replacing earlier entries of those names.
void AddReplayGainFromR128(TagList& tags);

}  // namespace tonmerle
