// The reader of FLAC, AIFF, Wave64 and CAF sources (libsndfile behind AudioSource) and
// their tag reader on arbitrary bytes: opening, reading every frame, the checks at the
// end, the tags. The file is named by the container its first bytes announce, so that
// the tag reader for that kind runs too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/audio_source.h"
#include "audio/sample_format.h"
#include "tags/source_tags.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = "in.flac";
  if (size >= 4 && std::memcmp(data, "FORM", 4) == 0) name = "in.aiff";
  if (size >= 4 && std::memcmp(data, "riff", 4) == 0) name = "in.w64";
  if (size >= 4 && std::memcmp(data, "caff", 4) == 0) name = "in.caf";
  const auto path = fuzz::WriteScratchFile(name, data, size);
  static unsigned char buffer[1 << 16];

  AudioSource source;
  const int32_t opened = OpenAudioSource(source, path);
  Require((opened >= SOURCE_OK && opened <= SOURCE_TRUNCATED) || opened == SOURCE_BAD_RATE ||
              opened == SOURCE_CODING_NOT_READ,
          "open code out of range");
  if (opened == SOURCE_OK) {
    // The content decides the reader: only RIFF or RF64 content opens as a WAV file.
    const bool wavContent =
        size >= 4 && (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0);
    Require(source.kind == SOURCE_SOUND || (wavContent && source.kind == SOURCE_WAV),
            "opened as a kind its content is not");
    Require(source.sampleRate >= kLowestSourceRate && source.sampleRate <= kHighestSourceRate,
            "accepted a rate outside the accepted rates");
    Require(source.sampleFormat >= SAMPLE_INT8 && source.sampleFormat <= SAMPLE_FLOAT64,
            "accepted file without a sample format");
    Require(source.channels != 0 && source.sampleRate != 0, "accepted file without channels");
    Require(source.frameBytes == BytesForSamples(source.sampleFormat, source.channels),
            "frame size disagrees with channels and format");
    uint64_t framesRead = 0;
    for (int round = 0; round < 1 << 20; ++round) {
      // A count that is not a whole number of frames, and one frame at a time now and then.
      const uint32_t ask =
          round % 3 == 2 ? source.frameBytes : static_cast<uint32_t>(sizeof buffer) - 1;
      if (ask < source.frameBytes) break;  // a frame larger than the buffer: nothing to read
      const int32_t n = ReadSourceBytes(source, buffer, ask);
      Require(n >= 0, "read failed on an opened file");
      Require(n % source.frameBytes == 0, "read returned a partial frame");
      if (n == 0) break;
      framesRead += static_cast<uint32_t>(n) / source.frameBytes;
    }
    const int32_t finished = FinishAudioSource(source);
    Require(finished == SOURCE_OK || finished == SOURCE_SHORT || finished == SOURCE_MD5_MISMATCH ||
                finished == SOURCE_READ_FAILED,
            "finish code out of range");
    Require(!source.lengthKnown || finished != SOURCE_OK || framesRead >= source.frameCount,
            "a short source passed as whole");
  }
  CloseAudioSource(source);
  CloseAudioSource(source);
  Require(ReadSourceBytes(source, buffer, 4) < 0, "a closed source still reads");

  TagList tags;
  const int32_t read = ReadSourceTags(path, tags);
  Require(read == SOURCE_TAGS_READ || read == SOURCE_TAGS_NONE || read == SOURCE_TAGS_FAILED ||
              read == SOURCE_TAGS_NO_MEMORY,
          "tag result out of range");
  for (const TagEntry& e : tags.entries) {
    Require(IsValidTagName(e.name) && IsValidUtf8(e.value), "a tag that breaks the rules");
  }
  return 0;
}
