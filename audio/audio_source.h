// AudioSource: the one reader the encode pipeline and the job builder use for every kind
// of source. A ".wav" path is read by WavFile (wav_file.h), exactly as before; the other
// sources (sound_file.h) through libFLAC and libsndfile. Both give frames in the WAVE channel
// order, in one of the sample formats of sample_format.h, with the rate, the channel count and the
// length when the file states one. A ".wav" file whose audio is coded (µ-law, ADPCM, GSM:
// coded_wav.h) is read through SoundFile; its kind is SOURCE_SOUND, its wavCoding the coding's
// format tag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "audio/sound_file.h"
#include "audio/wav_file.h"

namespace tonmerle {

enum SourceKind : int32_t {
  SOURCE_NONE = 0,
  SOURCE_WAV = 1,    // WavFile
  SOURCE_SOUND = 2,  // SoundFile
};

// Results of OpenAudioSource and FinishAudioSource.
enum : int32_t {
  SOURCE_OK = 0,
  SOURCE_CANNOT_OPEN = 1,      // missing, no access, not a regular file
  SOURCE_NOT_AUDIO = 2,        // not a file of its kind that can be read
  SOURCE_TRUNCATED = 3,        // shorter than its header says
  SOURCE_SHORT = 4,            // Finish: fewer frames came than the header gives
  SOURCE_MD5_MISMATCH = 5,     // Finish: the audio does not match the FLAC MD5 signature
  SOURCE_READ_FAILED = 6,      // Finish: the decoder reported damaged data
  SOURCE_CODING_NOT_READ = 7,  // a WAV file of a coding no reader here decodes (wavCoding)
};

struct AudioSource {
  SourceKind kind = SOURCE_NONE;
  WavFile wav;
  SoundFile sound;
  int32_t sampleFormat = 0;
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint32_t frameBytes = 0;   // bytes of one frame as read
  bool lengthKnown = false;  // a WAV file always states its length
  uint64_t frameCount = 0;   // when lengthKnown
  // A WAV file of coded audio read through `sound`, or one whose coding is not read
  // (SOURCE_CODING_NOT_READ): its format tag (coded_wav.h). 0 for every other source.
  uint16_t wavCoding = 0;
};

// The kind of source an extension (with its dot, any case) calls for.
[[nodiscard]] SourceKind SourceKindOfExtension(std::string_view extension);

// Opens the source at `path` by its extension: a FLAC, AIFF, Wave64 or CAF name as a
// SoundFile, any other name as a WAV file (one of coded audio as a SoundFile through
// libsndfile). SOURCE_OK, or SOURCE_CANNOT_OPEN, SOURCE_NOT_AUDIO, SOURCE_TRUNCATED,
// SOURCE_CODING_NOT_READ.
[[nodiscard]] int32_t OpenAudioSource(AudioSource& source, const std::filesystem::path& path);
// Opens a WAV stream read in order, without seeking (standard input, OpenWavStream): its
// length is known only when its header states one.
[[nodiscard]] int32_t OpenAudioSourceStream(AudioSource& source, File stream);
// Bytes read into `buffer`, a whole number of frames (at most `bytes`), 0 at the end of
// the audio, or a negative value when the read failed (or fewer bytes than one frame were
// asked for).
[[nodiscard]] int32_t ReadSourceBytes(AudioSource& source, void* buffer, uint32_t bytes);
// How many bytes a quarter second of reading takes: the WAV's bytes per second / 4, as
// its header states it; a quarter second of frames otherwise.
[[nodiscard]] uint32_t SourceBlockBytes(const AudioSource& source);
// The progress length: the bytes of the audio, scaled (ProgressUnits) where they pass the
// 32-bit counters; 0 when the length is not known.
[[nodiscard]] uint32_t SourceProgressLength(const AudioSource& source);
// After the reads have come to their end: SOURCE_OK when the audio was whole (a WAV file
// always is: its data may end early), else SOURCE_SHORT, SOURCE_MD5_MISMATCH,
// SOURCE_READ_FAILED.
[[nodiscard]] int32_t FinishAudioSource(AudioSource& source);
void CloseAudioSource(AudioSource& source);

}  // namespace tonmerle
