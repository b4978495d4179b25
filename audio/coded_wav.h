// Coded WAV: WAV files whose audio is not PCM or float but one of the codings telephone
// systems, voice recorders and dictation machines write: µ-law, A-law, IMA ADPCM,
// Microsoft ADPCM and GSM 6.10. WavFile reads PCM and float only; these are decoded by
// libsndfile (SoundFile) to 16-bit frames. Their length is the "fact" chunk's sample
// count where it states one within the coded blocks: a block coder pads its last block,
// and that padding is no part of the recording. Without a "fact" chunk every decoded
// frame counts.
//
// A WAV file of any other coding (MPEG audio, AAC, ...) is read by neither; ProbeWavCoding
// finds its format tag (also the subformat of an extensible description) so that the
// reason it is left out can name the coding (WavCodingName).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/sound_file.h"

namespace tonmerle {

// Results of ProbeWavCoding and OpenCodedWav.
enum : int32_t {
  CODED_WAV_OK = 0,           // a coding read here (OpenCodedWav: open)
  CODED_WAV_NOT_CODED = 1,    // not a RIFF WAVE file with a "fmt " chunk, or PCM/float
  CODED_WAV_NOT_READ = 2,     // a coding no reader here decodes: the probe's formatTag names it
  CODED_WAV_TRUNCATED = 3,    // the file ends before its RIFF size says
  CODED_WAV_CANNOT_OPEN = 4,  // cannot be opened for reading
};

struct WavCodingProbe {
  uint16_t formatTag = 0;   // the coding's format tag (an extensible file's subformat)
  bool factKnown = false;   // a "fact" chunk states the sample count
  uint64_t factFrames = 0;  // when factKnown
};

// Whether the format tag is one of the five codings read here.
[[nodiscard]] bool IsReadWavCoding(uint16_t formatTag);
// The coding of a format tag as people know it ("MPEG Layer 3", "IMA ADPCM"), or
// "format tag 0xNNNN" for one without a name here.
[[nodiscard]] std::string WavCodingName(uint16_t formatTag);

// Reads the RIFF header and the chunks up to "data" of the file at `path`: CODED_WAV_OK for
// a coding read here, CODED_WAV_NOT_READ for another, CODED_WAV_NOT_CODED for PCM, float
// or anything that is not a WAV file, CODED_WAV_TRUNCATED, CODED_WAV_CANNOT_OPEN.
[[nodiscard]] int32_t ProbeWavCoding(const std::filesystem::path& path, WavCodingProbe& probe);
// Opens a coded WAV file through libsndfile, its length set by the "fact" chunk (above):
// a ProbeWavCoding result, or CODED_WAV_NOT_READ when libsndfile does not take the file.
[[nodiscard]] int32_t OpenCodedWav(SoundFile& sound, const std::filesystem::path& path,
                                   WavCodingProbe& probe);

}  // namespace tonmerle
