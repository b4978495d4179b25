// AudioSource: the one reader the encode pipeline and the job builder use for every kind
// of source. The file's content decides the reader, whatever its name: a RIFF or RF64 WAVE
// file is read by WavFile (wav_file.h), a FLAC file (sound_file.h)
// through libFLAC, an AIFF, Wave64 or CAF file through libsndfile. Both give frames in the WAVE
// channel order, in one of the sample formats of sample_format.h, with the rate, the channel count
// and the length when the file states one. A WAV file whose audio is coded (µ-law, ADPCM, GSM:
// coded_wav.h) is read through SoundFile; its kind is SOURCE_SOUND, its wavCoding the coding's
// format tag.
//
// One rule of sample rates holds for every source: kLowestSourceRate to kHighestSourceRate
// Hz. A rate outside it is refused when the source is opened (SOURCE_BAD_RATE): a header
// that claims 4 294 967 295 Hz or 1 Hz is damage, not a recording.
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
  SOURCE_BAD_RATE = 7,         // a sample rate outside kLowestSourceRate..kHighestSourceRate
  SOURCE_CODING_NOT_READ = 8,  // a WAV file of a coding no reader here decodes (wavCoding)
  SOURCE_CODED_STREAM = 9,     // a WAV stream of coded audio (wavCoding): read from files only
};

// The sample rates a source may have, in Hz.
inline constexpr uint32_t kLowestSourceRate = 1000;
inline constexpr uint32_t kHighestSourceRate = 768000;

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

// The kind of source an extension (with its dot, any case) calls for: the names a job
// takes as sources.
[[nodiscard]] SourceKind SourceKindOfExtension(std::string_view extension);
// The reader the content of the file at `path` calls for; SOURCE_NONE when it is none of
// the source kinds or cannot be read.
[[nodiscard]] SourceKind SourceKindOfContent(const std::filesystem::path& path);
// Whether `rate` (Hz) lies within kLowestSourceRate..kHighestSourceRate.
[[nodiscard]] bool IsSourceSampleRate(uint32_t rate);

// Opens the source at `path` by its content (SourceKindOfContent): a WAV file through
// WavFile (one of coded audio as a SoundFile through libsndfile), a FLAC file through libFLAC,
// an AIFF, Wave64 or CAF file through libsndfile. SOURCE_OK, or SOURCE_CANNOT_OPEN,
// SOURCE_NOT_AUDIO (also for content of no source kind), SOURCE_TRUNCATED, SOURCE_BAD_RATE,
// SOURCE_CODING_NOT_READ.
[[nodiscard]] int32_t OpenAudioSource(AudioSource& source, const std::filesystem::path& path);
// Opens a WAV stream read in order, without seeking (standard input, OpenWavStream): its
// length is known only when its header states one. The tag chunks before its audio are
// kept in source.wav (OpenWavStream) within `keepTagBytes`. SOURCE_OK, or the results of
// OpenAudioSource, or SOURCE_CODED_STREAM for audio of a coding read from files only.
[[nodiscard]] int32_t OpenAudioSourceStream(AudioSource& source, File stream,
                                            uint64_t keepTagBytes = 0);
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
