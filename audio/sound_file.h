// SoundFile: the sources other than WAV: a FLAC stream (known by its content, whatever
// the name) decoded by libFLAC straight into our formats (flac_source.h), and AIFF/AIFC,
// Wave64 and CAF read through libsndfile, as are WAV files of coded audio (opened by
// coded_wav.h). Frames come out in one of the sample formats of
// sample_format.h, chosen so that an integer source is converted by the same rule as a WAV file of
// its bit depth (16-bit and narrower as SAMPLE_INT16, 17- to 24-bit as SAMPLE_INT24, 32-bit as
// SAMPLE_INT32) and a float source as a float WAV (SAMPLE_FLOAT32, SAMPLE_FLOAT64); an 8-bit source
// comes out as SAMPLE_INT16 with its low byte 0, which the converter treats exactly as an 8-bit
// WAV.
//
// Channels come out in the WAVE order (channel_order.h): a layout the container states
// (CAF and AIFF channel layouts, a Wave64 channel mask) is
// mapped to the WAVE order of its channel count; FLAC's channel order for 1..8 channels is
// the WAVE order already; a layout that is not stated, or that does not name the speakers
// of a standard layout of its count, is taken as it stands, like a WAV file without a
// channel mask.
//
// libsndfile reads the file through its virtual I/O, on a view that leaves out an AIFF
// file's text chunks (NAME, AUTH, ANNO, "(c) ", COMT): it refuses a whole file for one of a
// few kilobytes, and the tag reader (tags/source_tags.h) reads them from the file itself.
//
// Checks beyond libsndfile's: a file shorter than its container's sizes say is refused
// when opened (SOUND_TRUNCATED); a source of known length must give that many frames; a
// FLAC file whose STREAMINFO holds an MD5 signature must give audio of that signature,
// and one in which libFLAC finds damage stops there. All are told by FinishSoundFile once
// the frames have run out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace tonmerle {

// Results of OpenSoundFile and FinishSoundFile.
enum : int32_t {
  SOUND_OK = 0,
  SOUND_CANNOT_OPEN = 1,   // cannot be opened for reading (missing, no access, not a file)
  SOUND_NOT_READABLE = 2,  // libsndfile does not take it, or a sample format we do not
  SOUND_TRUNCATED = 3,     // the file is shorter than its header says
  SOUND_SHORT = 4,         // FinishSoundFile: fewer frames came than the header gives
  SOUND_MD5_MISMATCH = 5,  // FinishSoundFile: the audio does not match the FLAC MD5
  SOUND_READ_FAILED = 6,   // FinishSoundFile: the decoder reported damaged data
};

// Failure of ReadSoundFrames.
enum : int32_t { SOUND_NOT_OPEN = -1 };

struct SoundFileState;

struct SoundFile {
  // libsndfile's handle and the file it reads (through a view that, in an AIFF file,
  // leaves out the text chunks, which the tag reader reads), the checksum, the buffers.
  std::unique_ptr<SoundFileState> state;
  int32_t sampleFormat = 0;  // SampleFormat of the frames ReadSoundFrames gives
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  bool lengthKnown = false;
  uint64_t frameCount = 0;    // when lengthKnown
  uint64_t position = 0;      // frames read so far
  bool layoutMapped = false;  // the container's layout was mapped to the WAVE order
  bool md5Checked = false;    // a FLAC MD5 signature is checked at the end

  SoundFile();
  ~SoundFile();
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
};

// Whether the extension (with its dot, any case) is one of the sources read here:
// ".flac", ".aif", ".aiff", ".aifc", ".w64", ".caf".
[[nodiscard]] bool IsSoundFileExtension(std::string_view extension);

// SOUND_OK or SOUND_CANNOT_OPEN, SOUND_NOT_READABLE, SOUND_TRUNCATED. A failed open leaves
// the object closed.
[[nodiscard]] int32_t OpenSoundFile(SoundFile& sound, const std::filesystem::path& path);
// Frames read into `buffer` (frames x channels samples of sampleFormat), 0 at the end of
// the audio, or SOUND_NOT_OPEN.
[[nodiscard]] int32_t ReadSoundFrames(SoundFile& sound, void* buffer, uint32_t frames);
// After ReadSoundFrames has given 0: SOUND_OK when the audio read is whole, else
// SOUND_SHORT, SOUND_MD5_MISMATCH or SOUND_READ_FAILED.
[[nodiscard]] int32_t FinishSoundFile(SoundFile& sound);
void CloseSoundFile(SoundFile& sound);

}  // namespace tonmerle
