// The decoder settings of a job (DecodeOptions), apart from the pipeline that reads
// them: a job holds them, and whoever includes the job need not see the decode pipeline.
#pragma once

#include <cstdint>

namespace tonmerle {

// Decoder settings of a job; a 0 field keeps the default behaviour.
struct DecodeOptions {
  int32_t outputFormat = 0;    // SampleFormat 1..6; 0 means SAMPLE_INT16
  int32_t channelRequest = 0;  // as EncodeOptions::channelRequest
  int32_t skipExisting = 0;    // nonzero: an existing output is left alone (RESULT_SKIPPED)
  int32_t trim = 0;  // nonzero: drop the pre-skip, end at the last page's granule position
  // Nonzero: the comment header's user comments go into the WAV after the data chunk (a
  // LIST/INFO chunk, and an "id3 " chunk for pictures and names INFO cannot hold). A
  // malformed comment header, or one above kMaxCommentHeaderBytes, gives a file without
  // tags and costs nothing else.
  int32_t carryTags = 0;
  // The gain the samples are scaled by before conversion (GAIN_*), as players play the
  // file: 0 none; the identification header's output gain (Q7.8 dB); that and the
  // R128_TRACK_GAIN or R128_ALBUM_GAIN comment (an absent album gain falls back to the
  // track's, an absent track gain to none). The carried R128 gains move to match.
  int32_t applyGain = 0;
};

enum : int32_t { GAIN_OFF = 0, GAIN_HEADER = 1, GAIN_TRACK = 2, GAIN_ALBUM = 3 };

}  // namespace tonmerle
