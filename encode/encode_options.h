// The encoder settings of a job (EncodeOptions) and their defaults, apart from the
// pipeline that reads them: a job holds them, and whoever includes the job need not see
// the encode pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "tags/tag_list.h"

namespace tonmerle {

// Encoder settings of a job; a 0 field takes its default (see ApplyEncodeDefaults), except
// complexity, whose every value 0..10 is a level of its own (it starts at 10).
struct EncodeOptions {
  int32_t bitRate = 0;            // bit/s, as libopus takes it (OPUS_AUTO too); default 128000
  uint32_t codingSampleRate = 0;  // 48000, 24000, 16000, 12000, 8000; default 48000
  uint32_t frameSize = 0;         // samples at 48 kHz: 120..2880; default 960
  int32_t channelRequest = 0;     // 0 keep; n>0 at most n; n<0 exactly -n (up-mix only to <= 2)
  int32_t complexity = 10;        // 0 (fastest) ..10 (best), as libopus takes it; 0 is a level
  int32_t vbrMode = 0;            // 0 encoder default, 1 CBR, 2 constrained VBR, other VBR
  uint32_t maxPageDelay = 0;      // 48 kHz samples one page may span; default 48000
  int32_t skipExisting = 0;       // nonzero: an existing output is left alone (RESULT_SKIPPED)
  // Nonzero: the WAV file's tags (LIST/INFO, ID3v2, its front cover) become user comments
  // of the comment header. 0 writes the vendor-only header.
  int32_t carryTags = 0;
  // Comments that take the place of the file's entries of the same name (or are added),
  // whether or not carryTags is set; an entry with an empty value removes the name. An
  // entry that breaks the rules of tags/tag_list.h is refused with RESULT_ENCODER_SETUP.
  TagList extraTags;
  // The iconv name of the code page in which the WAV file's INFO and bext texts are read;
  // empty: decided per chunk (UTF-8, else CP932 or CP1252, tags/wav_tags.h).
  std::string tagCharset;
  // The loudness gains written into the comment header (LOUDNESS_*); 0 writes none.
  int32_t loudness = 0;
};

// EncodeOptions::loudness: the audio given to the encoder is measured (EBU R128 integrated
// loudness) and R128_TRACK_GAIN written; with LOUDNESS_ALBUM room is also left for the
// R128_ALBUM_GAIN that the engine writes once every item of the album has ended.
enum : int32_t { LOUDNESS_OFF = 0, LOUDNESS_TRACK = 1, LOUDNESS_ALBUM = 2 };

// Replaces each zero among bit rate, coding rate, frame size and page delay by its
// default. 1, or 0 for an absent record.
int32_t ApplyEncodeDefaults(EncodeOptions* options);

}  // namespace tonmerle
