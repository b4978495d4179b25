/*
 * Checks R128 gain tags and converts between them and ReplayGain tags, editing the tag list in
 * place. R128 gains are whole numbers of 1/256 dB within the int16_t range, read by ReadQ78;
 * ReplayGain values are decimal dB texts, read by ReadDecibels and written by DecibelText. The two
 * scales differ by a constant 5 dB, subtracted on the way to R128 and added on the way back.
 * Values that don't parse are never converted; where a caller passes a note list, they are
 * reported there.
 */
#include "tags/gain_tags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tonmerle {
namespace {

// dB between the ReplayGain reference (-18 LUFS) and the R128 one (-23 LUFS).
constexpr double kReplayGainOverR128 = 5.0;

// Limits before casting, as the cast is undefined for a double out of range. The cast drops
// fractions, so callers round first or pass whole numbers.
int32_t ClampQ78(double value) {
  if (value < -32768.0) return -32768;
  if (value > 32767.0) return 32767;
  return static_cast<int32_t>(value);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "-6.54 dB", "+1.2", "3 db": a decimal number and an optional dB unit.
bool ReadDecibels(std::string_view text, double* db) {
  // In "-6.54 dB" the number ends after the 4, and the remaining " dB" is trimmed and compared in
  // upper case. A leading plus is removed because from_chars doesn't take one, and isfinite is
  // needed because it does take "inf" and "nan".
  text = Trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), *db);
  if (error != std::errc() || !std::isfinite(*db)) return false;
  const std::string unit =
      UpperTagName(Trimmed(std::string_view(stop, text.data() + text.size() - stop)));
  return unit.empty() || unit == "DB";
}

// Stricter than ReadDecibels: nothing may follow the number, so "12.5" and "-2954 dB" both fail.
// `gain` is written on success only.
bool ReadQ78(std::string_view text, int32_t* gain) {
  text = Trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || stop != text.data() + text.size() || value < -32768 ||
      value > 32767) {
    return false;
  }
  *gain = static_cast<int32_t>(value);
  return true;
}

// "+1.23 dB", spelled the same in every locale.
std::string DecibelText(double db) {
  char buffer[32];
  char* at = buffer;
  // to_chars writes a minus itself but never a plus.
  if (db >= 0) *at++ = '+';
  const auto [end, error] =
      std::to_chars(at, buffer + sizeof buffer, db, std::chars_format::fixed, 2);
  if (error != std::errc()) return std::string();
  return std::string(buffer, end) + " dB";
}

}  // namespace

bool IsR128GainName(std::string_view name) {
  const std::string upper = UpperTagName(name);
  return upper == kR128TrackGain || upper == kR128AlbumGain;
}

bool IsQ78Gain(std::string_view value) {
  int32_t gain = 0;
  return ReadQ78(value, &gain);
}

// Entries under other names pass untested, so a list without R128 gains is valid too.
bool HoldsOnlyValidGains(const TagList& tags) {
  return std::all_of(tags.entries.begin(), tags.entries.end(), [](const TagEntry& e) {
    return !IsR128GainName(e.name) || IsQ78Gain(e.value);
  });
}

// The predicate also writes the notes, one for each entry dropped, so a name that occurs twice
// with bad values is noted twice.
int32_t DropInvalidR128Gains(TagList& tags, std::vector<Note>* notes) {
  const auto removed = std::erase_if(tags.entries, [notes](const TagEntry& e) {
    if (!IsR128GainName(e.name) || IsQ78Gain(e.value)) return false;
    if (notes != nullptr) {
      notes->push_back({.kind = NOTE_GAIN_NOT_Q78,
                        .subject = {.about = ABOUT_NAME, .name = UpperTagName(e.name)}});
    }
    return true;
  });
  return static_cast<int32_t>(removed);
}

// False means either missing or unreadable; callers that care, as ReplayGainToR128 does, look for
// the tag first.
bool ReadR128Gain(const TagList& tags, std::string_view name, int32_t* gain) {
  const std::string* value = FindTag(tags, name);
  return value != nullptr && ReadQ78(*value, gain);
}

// Returns how many REPLAYGAIN_ entries were removed, not how many were converted: entries that
// could not be read, or that gave way to an R128 gain, are removed and counted as well.
int32_t ReplayGainToR128(TagList& tags, std::vector<Note>* notes) {
  const auto note = [notes](NoteKind kind, NoteAbout about, std::string_view name = {}) {
    if (notes != nullptr) notes->push_back({kind, {about, std::string(name), {}, 0}});
  };
  const std::string_view pairs[2][2] = {{kReplayGainTrackGain, kR128TrackGain},
                                        {kReplayGainAlbumGain, kR128AlbumGain}};
  bool converted = false;
  for (const auto& [from, to] : pairs) {
    const std::string* value = FindTag(tags, from);
    if (value == nullptr) continue;
    double db = 0;
    if (!ReadDecibels(*value, &db)) {
      note(NOTE_GAIN_NOT_DB, ABOUT_NAME, from);
      continue;
    }
    // "-6.54 dB" gives (-6.54 - 5) * 256 = -2954.24, stored as -2954.
    const int32_t gain = ClampQ78(std::round((db - kReplayGainOverR128) * 256.0));
    int32_t given = 0;
    // A gain already in the list is never overwritten. The ReplayGain value is noted as set aside
    // if that gain is unreadable or more than 2 steps away; two-decimal rounding alone moves a
    // value by at most 0.005 * 256 = 1.28 steps.
    if (FindTag(tags, to) == nullptr) {
      AddTag(tags, to, std::to_string(gain));
      converted = true;
    } else if (!ReadR128Gain(tags, to, &given) || std::abs(given - gain) > 2) {
      // Within 2/256 dB it is the same gain, as a decoded WAV file gives both with 0.01 dB.
      note(NOTE_GAIN_GIVEN_BY_R128, ABOUT_NAME, from);
    }
  }
  if (converted) note(NOTE_CARRIED_AS_R128, ABOUT_REPLAYGAIN);
  int32_t removed = 0;
  std::set<std::string> others;
  // Has to follow the conversion, which reads the entries removed here.
  std::erase_if(tags.entries, [&](const TagEntry& entry) {
    const std::string name = UpperTagName(entry.name);
    const bool replayGain = name.starts_with("REPLAYGAIN_");
    removed += replayGain ? 1 : 0;
    // Names such as peaks have no R128 counterpart. The set reduces repeated names to one note
    // each.
    if (replayGain && name != kReplayGainTrackGain && name != kReplayGainAlbumGain) {
      others.insert(name);
    }
    return replayGain;
  });
  for (const std::string& name : others) {
    note(NOTE_NOT_A_LOUDNESS_GAIN, ABOUT_NAME, name);
  }
  return removed;
}

// `shift` is in 1/256 dB as well. Sums stop at the range's ends (32700 + 100 gives 32767), and
// unreadable gains keep their text.
void ShiftR128Gains(TagList& tags, int32_t shift) {
  if (shift == 0) return;
  for (TagEntry& entry : tags.entries) {
    const std::string name = UpperTagName(entry.name);
    int32_t gain = 0;
    if ((name == kR128TrackGain || name == kR128AlbumGain) && ReadQ78(entry.value, &gain)) {
      entry.value = std::to_string(ClampQ78(static_cast<double>(gain) + shift));
    }
  }
}

void AddReplayGainFromR128(TagList& tags) {
  const std::string_view pairs[2][2] = {{kR128TrackGain, kReplayGainTrackGain},
                                        {kR128AlbumGain, kReplayGainAlbumGain}};
  for (const auto& [from, to] : pairs) {
    int32_t gain = 0;
    if (!ReadR128Gain(tags, from, &gain)) continue;
    // The reverse of the conversion above: -2954 / 256 + 5 is about -6.539, written as "-6.54 dB".
    // The new text takes the place of a ReplayGain value already present.
    const std::string text = DecibelText(gain / 256.0 + kReplayGainOverR128);
    if (!text.empty()) ReplaceTag(tags, to, text);
  }
}

}  // namespace tonmerle
