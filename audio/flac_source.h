// FlacSource: a FLAC file decoded by libFLAC straight into the caller's buffer, frames
// interleaved in one of the sample formats of sample_format.h, chosen by the bit depth as
// a WAV file of that container holds it: up to 16 bits as SAMPLE_INT16, 17 to 24 as
// SAMPLE_INT24, 25 to 32 as SAMPLE_INT32, each sample shifted up to the top of its
// container (an 8-bit source comes out as SAMPLE_INT16 with its low byte 0, a 20-bit one
// as SAMPLE_INT24 with its low four bits 0). FLAC's channel order for 1..8 channels is the
// WAVE order already.
//
// Checks: a stream that states its length (STREAMINFO's total samples) gives that many
// frames and no more; a stream whose STREAMINFO holds an MD5 signature must give audio of
// that signature (computed here over the samples in FLAC's layout); libFLAC's reports of
// damage (a frame whose CRC does not match, a corrupt frame header, reserved fields in
// use, a stream that loses its sync and finds another frame further on) end the reading.
// FinishFlacSource tells which once the frames have run out. Trailing bytes after the
// last frame (an ID3v1 tag, padding) are not damage: no audio follows them.
//
// Units: frames (samples per channel), bytes, rates in Hz.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace tonmerle {

// Results of OpenFlacSource and FinishFlacSource.
enum : int32_t {
  FLAC_OK = 0,
  FLAC_NOT_READABLE = 1,  // Open: no STREAMINFO libFLAC takes, or a layout we cannot give
  FLAC_SHORT = 2,         // Finish: fewer frames came than STREAMINFO gives
  FLAC_MD5_MISMATCH = 3,  // Finish: the audio does not match the MD5 signature
  FLAC_DAMAGED = 4,       // Finish: libFLAC reported damaged data; the reading stopped there
};

// Failure of ReadFlacFrames.
enum : int32_t { FLAC_NOT_OPEN = -1 };

struct FlacSourceState;  // the decoder, the input, the checksum, frames held for the next read

struct FlacSource {
  std::unique_ptr<FlacSourceState> state;
  int32_t sampleFormat = 0;  // SampleFormat of the frames ReadFlacFrames gives
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint32_t bitsPerSample = 0;  // the stream's own depth, 4..32
  bool lengthKnown = false;    // STREAMINFO states the total (a piped encode does not)
  uint64_t frameCount = 0;     // when lengthKnown
  uint64_t position = 0;       // frames given so far
  bool md5Checked = false;     // STREAMINFO holds an MD5 signature, checked at the end

  FlacSource();
  ~FlacSource();
  FlacSource(const FlacSource&) = delete;
  FlacSource& operator=(const FlacSource&) = delete;
};

// Whether the file holds a FLAC stream: "fLaC" at its start, or after an ID3v2 tag (which
// libFLAC passes over). Leaves the position at the start.
[[nodiscard]] bool StartsAsFlac(File& file);

// Takes the file and reads its metadata up to the first frame. FLAC_OK or
// FLAC_NOT_READABLE; a failed open leaves the object closed.
[[nodiscard]] int32_t OpenFlacSource(FlacSource& flac, File file);
// Frames decoded into `buffer` (frames x channels samples of sampleFormat), at most
// `frames`, 0 at the end of the audio (also after damage), or FLAC_NOT_OPEN. A read may
// give fewer frames than asked for before the end: it stops rather than split a FLAC frame
// it would have to hold back.
[[nodiscard]] int32_t ReadFlacFrames(FlacSource& flac, void* buffer, uint32_t frames);
// After ReadFlacFrames has given 0: FLAC_OK when the audio read is whole, else FLAC_SHORT,
// FLAC_MD5_MISMATCH or FLAC_DAMAGED.
[[nodiscard]] int32_t FinishFlacSource(FlacSource& flac);
void CloseFlacSource(FlacSource& flac);

}  // namespace tonmerle
