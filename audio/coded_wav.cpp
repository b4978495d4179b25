/*
 * Walks the chunks of a RIFF WAVE file to find its format tag and stated sample count, then opens
 * the file through SoundFile if the tag is one of the codings accepted here. ProbeWavCoding does
 * the walk and fills the probe; OpenCodedWav runs it first and goes on only when it gives
 * CODED_WAV_OK. The tag left in the probe can then be passed to WavCodingName to word a refusal.
 */
#include "audio/coded_wav.h"

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/file.h"

namespace tonmerle {

namespace {

// Chunks past a few thousand before the audio are no recorder's: noise, or a crafted file.
constexpr uint32_t kMostChunks = 4096;

constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kFormatFloat = 0x0003;
constexpr uint16_t kFormatExtensible = 0xFFFE;

struct NamedCoding {
  uint16_t tag;
  const char* name;
};

// The codings read here first, then those a user may meet that no reader here decodes.
constexpr NamedCoding kCodings[] = {
    {0x0002, "Microsoft ADPCM"},
    {0x0006, "A-law"},
    {0x0007, "\xC2\xB5-law"},
    {0x0011, "IMA ADPCM"},
    {0x0031, "GSM 6.10"},
    {0x0014, "G.723 ADPCM"},
    {0x0022, "DSP Group TrueSpeech"},
    {0x0040, "G.721 ADPCM"},
    {0x0045, "G.726 ADPCM"},
    {0x0050, "MPEG audio"},
    {0x0055, "MPEG Layer 3"},
    {0x0092, "Dolby AC-3"},
    {0x00FF, "AAC"},
    {0x0160, "Windows Media Audio"},
    {0x0161, "Windows Media Audio"},
    {0x0162, "Windows Media Audio Professional"},
    {0x0163, "Windows Media Audio Lossless"},
    {0x1610, "AAC"},
    {0x2000, "Dolby AC-3"},
    {0x2001, "DTS"},
    {0xF1AC, "FLAC"},
};

// A short read counts as failure, so callers never look at a partly filled buffer.
bool ReadAt(File& file, uint64_t at, unsigned char* out, uint32_t count) {
  return file.Seek(static_cast<int64_t>(at), SEEK_SET) &&
         file.Read(out, count) == static_cast<int64_t>(count);
}

}  // namespace

bool IsReadWavCoding(uint16_t formatTag) {
  return formatTag == 0x0002 || formatTag == 0x0006 || formatTag == 0x0007 || formatTag == 0x0011 ||
         formatTag == 0x0031;
}

std::string WavCodingName(uint16_t formatTag) {
  for (const NamedCoding& coding : kCodings) {
    if (coding.tag == formatTag) return coding.name;
  }
  // The longest text is 17 characters and a terminator, which fits in 24.
  char name[24];
  std::snprintf(name, sizeof name, "format tag 0x%04X", static_cast<unsigned>(formatTag));
  return name;
}

int32_t ProbeWavCoding(const std::filesystem::path& path, WavCodingProbe& probe) {
  probe = WavCodingProbe{};
  File file = File::OpenRead(path);
  uint64_t fileSize = 0;
  if (!file.IsOpen() || !file.Size(&fileSize)) return CODED_WAV_CANNOT_OPEN;
  unsigned char head[12];
  if (!ReadAt(file, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return CODED_WAV_NOT_CODED;
  }
  // The RIFF size leaves out its own 8-byte header. The sum is 64-bit, so a size near 4 GiB does
  // not wrap.
  const uint64_t riffEnd = static_cast<uint64_t>(GetLe32(head + 4)) + 8;
  bool haveFormat = false;
  uint64_t at = 12;
  for (uint32_t n = 0; n < kMostChunks && at + 8 <= riffEnd && at + 8 <= fileSize; ++n) {
    unsigned char chunk[8];
    if (!ReadAt(file, at, chunk, sizeof chunk)) break;
    const uint32_t size = GetLe32(chunk + 4);
    const uint64_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      unsigned char format[26] = {};
      // The subformat starts at byte 24, so 26 bytes reach its first two; a shorter chunk gives
      // only the 16 basic bytes.
      const uint32_t want = size >= 26 ? 26 : 16;
      if (!ReadAt(file, body, format, want)) break;
      probe.formatTag = GetLe16(format);
      // An extensible description names its coding by the first two bytes of its
      // subformat GUID.
      if (probe.formatTag == kFormatExtensible && want == 26)
        probe.formatTag = GetLe16(format + 24);
      // Still extensible here means the chunk was too short to hold a subformat, so the coding
      // stays unknown.
      haveFormat = probe.formatTag != kFormatExtensible;
    } else if (std::memcmp(chunk, "fact", 4) == 0 && size >= 4) {
      unsigned char count[4];
      if (!ReadAt(file, body, count, sizeof count)) break;
      probe.factKnown = true;
      probe.factFrames = GetLe32(count);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      break;
    }
    // Chunks start at even offsets: a body at 20 with size 25 ends at 45, and the next chunk is at
    // 46.
    at = body + size + (size & 1);
  }
  // Tested before the truncation check, so a cut-off PCM file still gives CODED_WAV_NOT_CODED.
  if (!haveFormat || probe.formatTag == kFormatPcm || probe.formatTag == kFormatFloat) {
    return CODED_WAV_NOT_CODED;
  }
  if (fileSize < riffEnd) return CODED_WAV_TRUNCATED;
  return IsReadWavCoding(probe.formatTag) ? CODED_WAV_OK : CODED_WAV_NOT_READ;
}

int32_t OpenCodedWav(SoundFile& sound, const std::filesystem::path& path, WavCodingProbe& probe) {
  CloseSoundFile(sound);
  const int32_t probed = ProbeWavCoding(path, probe);
  if (probed != CODED_WAV_OK) return probed;
  switch (OpenSoundFile(sound, path)) {
    case SOUND_OK:
      break;
    case SOUND_CANNOT_OPEN:
      return CODED_WAV_CANNOT_OPEN;
    default:
      return CODED_WAV_NOT_READ;
  }
  // The padding of the last coded block is no part of the recording.
  if (probe.factKnown && sound.lengthKnown && probe.factFrames <= sound.frameCount) {
    // Only ever shortens: with 1010 decoded frames a count of 1000 is taken, while 1020 is
    // ignored.
    sound.frameCount = probe.factFrames;
  }
  return CODED_WAV_OK;
}

}  // namespace tonmerle
