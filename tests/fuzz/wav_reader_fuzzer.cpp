// The WAV reader on arbitrary bytes: opening, then reading every frame, alternating the
// frame form and the byte form (with a count that is not a whole number of frames).
#include <cstddef>
#include <cstdint>

#include "audio/sample_format.h"
#include "audio/wav_file.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::WriteScratchFile("in.wav", data, size);
  // Static, so that 64 KiB stay off the stack and are not set up again for each run.
  static unsigned char buffer[1 << 16];

  WavFile wav;
  const int32_t opened = OpenWavFile(wav, path, 0);
  Require(opened >= WAV_OK && opened <= WAV_TRUNCATED, "open code out of range");
  if (opened == WAV_OK) {
    const WavFormat& f = wav.format;
    Require(wav.sampleFormat >= SAMPLE_INT8 && wav.sampleFormat <= SAMPLE_FLOAT64,
            "accepted file without a sample format");
    Require(f.blockAlign != 0 && f.channels != 0, "accepted file with an empty frame");
    Require(f.blockAlign == BytesForSamples(wav.sampleFormat, f.channels),
            "blockAlign disagrees with channels and format");
    // A file in the extensible form must report the plain tag its samples amount to, not the
    // extensible tag.
    Require(f.formatTag == 1 || f.formatTag == 3, "reported tag is not plain PCM or float");
    // An offset of 0 means that no chunks were found behind the audio. Any other must lie inside
    // the file and not before the end of the last frame.
    Require(wav.trailingOffset == 0 ||
                (wav.trailingOffset < size &&
                 wav.dataOffset + wav.frameCount * f.blockAlign <= wav.trailingOffset),
            "the audio runs into the chunks found behind it");

    // Block align is a 16-bit field in a WAV file, so at least one frame fits into the 65536
    // bytes. Frames of 4 bytes give 16384 per read.
    const uint32_t framesPerRead = sizeof buffer / f.blockAlign;
    uint64_t framesRead = 0;
    for (int round = 0;; ++round) {
      int64_t frames = 0;
      if (round % 2 == 0) {
        const int32_t n = ReadWavFrames(wav, buffer, framesPerRead);
        Require(n >= 0, "frame read failed on a readable file");
        Require(static_cast<uint32_t>(n) <= framesPerRead, "read more frames than asked");
        frames = n;
      } else {
        // With 4-byte frames, 65535 bytes hold 16383 whole frames, so at most 65532 bytes may come
        // back.
        const uint32_t ask = static_cast<uint32_t>(sizeof buffer) - 1;
        const int32_t n = ReadWavBytes(wav, buffer, ask < f.blockAlign ? f.blockAlign : ask);
        Require(n >= 0, "byte read failed on a readable file");
        Require(n % f.blockAlign == 0, "byte read returned a partial frame");
        frames = n / f.blockAlign;
      }
      // The loop has no round limit: it ends on an empty read, or on the checks below if the
      // reader keeps giving frames.
      if (frames == 0) break;
      framesRead += static_cast<uint64_t>(frames);
      Require(framesRead <= wav.frameCount, "read past the data chunk");
      // The frame count may rest on sizes the file merely claims, so the total is also held
      // against the real input size.
      Require(framesRead * f.blockAlign <= size, "read more than the file holds");
    }
    // The end must be lasting: asking again gives 0, not an error and not old data.
    Require(ReadWavFrames(wav, buffer, 1) == 0, "a read after the end gave data");
  }
  CloseWavFile(wav);
  CloseWavFile(wav);
  // Closing twice must do no harm, and a closed file answers -1, which a caller can tell from the
  // 0 at the end of the audio.
  Require(ReadWavFrames(wav, buffer, 1) == -1, "a closed file still reads");
  return 0;
}
