/*
 * Puts WAV files and the other sound formats behind one AudioSource record. Opening probes the
 * content, lets the matching reader open the file and copies its format into the common fields;
 * reads, block sizes and the final check then branch on `kind`. That field is set only once a
 * reader has been accepted, so it also tells CloseAudioSource which reader to release. The
 * expected order is open, read until 0, finish, close.
 */
#include "audio/audio_source.h"

#include <algorithm>
#include <string>
#include <utility>

#include "audio/coded_wav.h"
#include "audio/sample_format.h"
#include "platform/container_probe.h"

namespace tonmerle {

SourceKind SourceKindOfExtension(std::string_view extension) {
  if (extension.size() == 4) {
    // Only ASCII letters are lowered, so the result does not depend on the locale: ".WAV" and
    // ".Wav" both match.
    std::string lower(extension);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == ".wav") return SOURCE_WAV;
  }
  return IsSoundFileExtension(extension) ? SOURCE_SOUND : SOURCE_NONE;
}

SourceKind SourceKindOfContent(const std::filesystem::path& path) {
  File file = File::OpenRead(path);
  if (!file.IsOpen()) return SOURCE_NONE;
  // A short read counts as a failure, so the probe never judges bytes that a very small file does
  // not have.
  const auto read = [&file](uint64_t at, unsigned char* out, uint32_t count) {
    return file.Seek(static_cast<int64_t>(at), SEEK_SET) &&
           file.Read(out, count) == static_cast<int64_t>(count);
  };
  switch (ProbeContainer(read)) {
    case CONTAINER_WAVE:
      return SOURCE_WAV;
    case CONTAINER_NONE:
      return SOURCE_NONE;
    default:
      return SOURCE_SOUND;
  }
}

bool IsSourceSampleRate(uint32_t rate) {
  return rate >= kLowestSourceRate && rate <= kHighestSourceRate;
}

namespace {

// The source's fields from a WAV reader that `opened` (a WavFile result) tells of.
int32_t TakeWav(AudioSource& source, int32_t opened) {
  if (opened != WAV_OK) {
    if (opened == WAV_CANNOT_OPEN) return SOURCE_CANNOT_OPEN;
    return opened == WAV_TRUNCATED ? SOURCE_TRUNCATED : SOURCE_NOT_AUDIO;
  }
  // The reader is open here but `kind` is still SOURCE_NONE, so CloseAudioSource would pass it by;
  // it has to be closed before returning.
  if (!IsSourceSampleRate(source.wav.format.sampleRate)) {
    CloseWavFile(source.wav);
    return SOURCE_BAD_RATE;
  }
  source.kind = SOURCE_WAV;
  source.sampleFormat = source.wav.sampleFormat;
  source.sampleRate = source.wav.format.sampleRate;
  source.channels = source.wav.format.channels;
  source.frameBytes = source.wav.format.blockAlign;
  // The marker for an unknown length becomes lengthKnown = false with a count of 0, so it cannot
  // be mistaken for a huge frame count.
  source.lengthKnown = source.wav.frameCount != kUnknownWavFrames;
  source.frameCount = source.lengthKnown ? source.wav.frameCount : 0;
  return SOURCE_OK;
}

// The fields of a SoundFile source that is open: SOURCE_OK, or SOURCE_BAD_RATE (closed).
int32_t TakeSound(AudioSource& source) {
  if (!IsSourceSampleRate(source.sound.sampleRate)) {
    CloseSoundFile(source.sound);
    return SOURCE_BAD_RATE;
  }
  source.kind = SOURCE_SOUND;
  source.sampleFormat = source.sound.sampleFormat;
  source.sampleRate = source.sound.sampleRate;
  source.channels = source.sound.channels;
  source.frameBytes = BytesForSamples(source.sampleFormat, source.channels);
  source.lengthKnown = source.sound.lengthKnown;
  source.frameCount = source.sound.frameCount;
  return SOURCE_OK;
}

// A WAV file the WAV reader does not take: one of coded audio, through libsndfile.
int32_t OpenCodedSource(AudioSource& source, const std::filesystem::path& path) {
  WavCodingProbe probe;
  switch (OpenCodedWav(source.sound, path, probe)) {
    case CODED_WAV_OK: {
      const int32_t taken = TakeSound(source);
      // Set only after TakeSound accepts the file; a nonzero tag also switches on the length limit
      // in ReadSourceBytes.
      if (taken == SOURCE_OK) source.wavCoding = probe.formatTag;
      return taken;
    }
    case CODED_WAV_NOT_READ:
      // The tag is kept although the open fails, so that the caller can tell which coding was
      // refused.
      source.wavCoding = probe.formatTag;
      return SOURCE_CODING_NOT_READ;
    case CODED_WAV_TRUNCATED:
      return SOURCE_TRUNCATED;
    case CODED_WAV_CANNOT_OPEN:
      return SOURCE_CANNOT_OPEN;
    default:
      return SOURCE_NOT_AUDIO;
  }
}

}  // namespace

int32_t OpenAudioSource(AudioSource& source, const std::filesystem::path& path) {
  // Releases whatever an earlier open left, so one record can be used for several files in turn.
  CloseAudioSource(source);
  const SourceKind kind = SourceKindOfContent(path);
  if (kind == SOURCE_NONE) {
    // The probe gives SOURCE_NONE both for unreadable files and for foreign content; opening the
    // file once more tells the two apart.
    return File::OpenRead(path).IsOpen() ? SOURCE_NOT_AUDIO : SOURCE_CANNOT_OPEN;
  }
  if (kind == SOURCE_WAV) {
    const int32_t wavOpened = OpenWavFile(source.wav, path, 0);
    // Only this result leads to the second attempt through libsndfile; the other failures are
    // translated by TakeWav.
    if (wavOpened == WAV_BAD_FORMAT) return OpenCodedSource(source, path);
    const int32_t opened = TakeWav(source, wavOpened);
    if (opened != SOURCE_OK) return opened;
  } else {
    switch (OpenSoundFile(source.sound, path)) {
      case SOUND_OK:
        break;
      case SOUND_CANNOT_OPEN:
        return SOURCE_CANNOT_OPEN;
      case SOUND_TRUNCATED:
        return SOURCE_TRUNCATED;
      default:
        return SOURCE_NOT_AUDIO;
    }
    const int32_t taken = TakeSound(source);
    if (taken != SOURCE_OK) return taken;
  }
  return SOURCE_OK;
}

int32_t ReadSourceBytes(AudioSource& source, void* buffer, uint32_t bytes) {
  if (source.kind == SOURCE_WAV) return ReadWavBytes(source.wav, buffer, bytes);
  if (source.kind != SOURCE_SOUND || source.frameBytes == 0) return -1;
  if (bytes < source.frameBytes) return -2;
  // Rounds down to whole frames: 1000 bytes with 6-byte frames ask for 166 frames, or 996 bytes.
  uint32_t want = bytes / source.frameBytes;
  // A coded WAV file ends where its "fact" chunk says, before the padding of its last block.
  if (source.wavCoding != 0 && source.lengthKnown) {
    // The min keeps the unsigned subtraction from wrapping if the position has passed the stated
    // count. With 1000 frames stated and 900 read, a request for 256 is cut to 100, and the next
    // call returns 0 as the end of the audio.
    const uint64_t left = source.frameCount - std::min(source.frameCount, source.sound.position);
    if (left < want) want = static_cast<uint32_t>(left);
    if (want == 0) return 0;
  }
  const int32_t frames = ReadSoundFrames(source.sound, buffer, want);
  if (frames < 0) return -4;
  return frames * static_cast<int32_t>(source.frameBytes);
}

uint32_t SourceBlockBytes(const AudioSource& source) {
  if (source.kind == SOURCE_WAV) return source.wav.format.bytesPerSecond / 4;
  // At least one frame is counted, even for a rate below 4. At 48000 Hz with 4-byte frames this
  // gives 12000 frames, or 48000 bytes.
  const uint32_t frames = source.sampleRate / 4 > 0 ? source.sampleRate / 4 : 1;
  const uint64_t bytes = static_cast<uint64_t>(frames) * source.frameBytes;
  // Capped at the largest int32_t, the type in which ReadSourceBytes returns its byte count.
  return bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(bytes);
}

uint32_t SourceProgressLength(const AudioSource& source) {
  if (source.kind == SOURCE_WAV) return WavProgressLength(source.wav);
  if (!source.lengthKnown) return 0;
  const uint64_t bytes = source.frameCount * source.frameBytes;
  return ProgressUnits(bytes, bytes);
}

int32_t FinishAudioSource(AudioSource& source) {
  // There is no closing check for WAV data, and a source that is not open also gives SOURCE_OK.
  if (source.kind != SOURCE_SOUND) return SOURCE_OK;
  switch (FinishSoundFile(source.sound)) {
    case SOUND_OK:
      return SOURCE_OK;
    case SOUND_SHORT:
      return SOURCE_SHORT;
    case SOUND_MD5_MISMATCH:
      return SOURCE_MD5_MISMATCH;
    default:
      return SOURCE_READ_FAILED;
  }
}

void CloseAudioSource(AudioSource& source) {
  // The reader is chosen by `kind`, so this has to come before the fields are reset. A second call
  // finds SOURCE_NONE and closes nothing.
  if (source.kind == SOURCE_WAV) CloseWavFile(source.wav);
  if (source.kind == SOURCE_SOUND) CloseSoundFile(source.sound);
  source.kind = SOURCE_NONE;
  source.sampleFormat = 0;
  source.sampleRate = 0;
  source.channels = 0;
  source.frameBytes = 0;
  source.lengthKnown = false;
  source.frameCount = 0;
  source.wavCoding = 0;
}

int32_t OpenAudioSourceStream(AudioSource& source, File stream, uint64_t keepTagBytes) {
  CloseAudioSource(source);
  // The stream is moved into the WAV reader and cannot be opened a second time by path, so there
  // is no fallback to libsndfile as in OpenAudioSource.
  const int32_t opened = OpenWavStream(source.wav, std::move(stream), keepTagBytes);
  // Coded audio is decoded by libsndfile, which needs a file it can seek in.
  if (opened == WAV_BAD_FORMAT && IsReadWavCoding(source.wav.format.formatTag)) {
    // The tag is copied before the reader is closed, so it does not depend on what closing leaves
    // in the format fields. A bad format with any other tag goes on to TakeWav and becomes
    // SOURCE_NOT_AUDIO.
    source.wavCoding = source.wav.format.formatTag;
    CloseWavFile(source.wav);
    return SOURCE_CODED_STREAM;
  }
  return TakeWav(source, opened);
}

}  // namespace tonmerle
