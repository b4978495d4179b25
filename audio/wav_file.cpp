#include "audio/wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/byte_order.h"

namespace tonmerle {

namespace {

constexpr uint32_t kHeaderBytes = 44;
constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// Sub-format identifier of the extensible description for integer PCM, in file byte
// order; the IEEE float one differs only in its first byte (3).
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Reads and writes stay within this many bytes, so that every byte result is a
// non-negative 32-bit value.
constexpr uint32_t kMaxTransferBytes = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// The data bytes a file being written may hold: the trailing chunks and the pad byte
// before them count toward the 32-bit RIFF size as well.
uint64_t MaxDataBytes(const WavFile& wav) {
  return wav.trailer.empty() ? kMaxWavDataBytes : kMaxWavDataBytes - 1 - wav.trailer.size();
}

bool HasId(const unsigned char* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

//  0 "RIFF"  4 RIFF size   8 "WAVE"  12 "fmt "  16 16 (fmt size)
// 20 tag    22 channels   24 rate   28 bytes/s  32 blockAlign  34 bits
// 36 "data" 40 data size  44 samples...
void BuildHeader(unsigned char (&header)[kHeaderBytes], const WavFormat& format, uint32_t dataBytes,
                 uint32_t trailingBytes = 0) {
  std::memcpy(header, "RIFF", 4);
  PutLe32(header + 4, dataBytes + 36 + trailingBytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, format.formatTag);
  PutLe16(header + 22, format.channels);
  PutLe32(header + 24, format.sampleRate);
  PutLe32(header + 28, format.bytesPerSecond);
  PutLe16(header + 32, format.blockAlign);
  PutLe16(header + 34, format.bitsPerSample);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataBytes);
}

// The 18-byte WavFormat image at `p` (the first 16 bytes when `length` is 16).
WavFormat ParseFormat(const unsigned char* p, uint32_t length) {
  WavFormat f;
  f.formatTag = GetLe16(p);
  f.channels = GetLe16(p + 2);
  f.sampleRate = GetLe32(p + 4);
  f.bytesPerSecond = GetLe32(p + 8);
  f.blockAlign = GetLe16(p + 12);
  f.bitsPerSample = GetLe16(p + 14);
  f.extraSize = length >= 18 ? GetLe16(p + 16) : 0;
  return f;
}

// Walks the chunks from the current position to the first one named `id` and leaves
// the file at its body. False when a header cannot be read whole or a skip fails.
bool FindChunk(File& file, const char (&id)[5], uint32_t* size) {
  for (;;) {
    unsigned char header[8];
    if (file.Read(header, sizeof header) != static_cast<int64_t>(sizeof header)) return false;
    const uint32_t chunkSize = GetLe32(header + 4);
    if (HasId(header, id)) {
      *size = chunkSize;
      return true;
    }
    // Bodies of odd size carry one pad byte.
    if (!file.Seek(static_cast<int64_t>(chunkSize) + (chunkSize & 1u), SEEK_CUR)) return false;
  }
}

// The sizes a RIFF or RF64 header declares, as far as the reader needs them.
struct DeclaredSizes {
  bool rf64 = false;
  uint64_t riff = 0;  // RIFF size (RF64: from "ds64")
  uint64_t data = 0;  // RF64 only: the data chunk's size from "ds64"
};

// A size field that a writer which could not seek back left as it started: 0 or all ones.
bool IsUnfilled(uint64_t size, bool wide) {
  return size == 0 || size == (wide ? ~0ull : 0xFFFFFFFFull);
}

// Reads the "ds64" chunk of an RF64 file, which the format puts first, from the current
// position (offset 12). Its RIFF and data sizes are used; the sample count after them
// follows from the data size, and the table of other large chunks is not needed to find
// "fmt " and "data".
int32_t ReadDs64(File& file, DeclaredSizes* sizes) {
  uint32_t size = 0;
  if (!FindChunk(file, "ds64", &size)) return WAV_BAD_SIZE;
  unsigned char body[24];
  if (size < sizeof body) return WAV_BAD_SIZE;
  if (file.Read(body, sizeof body) != static_cast<int64_t>(sizeof body)) return WAV_IO_FAILED;
  sizes->riff = GetLe64(body);
  sizes->data = GetLe64(body + 8);
  return WAV_OK;
}

// True when the file is shorter than its header says it is. Formed in 32 bits for RIFF:
// a RIFF size of 0xFFFFFFF8 or more wraps and passes, as writers that stream without
// knowing the length leave such sizes behind. An RF64 size left unfilled passes too.
bool EndsBeforeHeaderSays(const DeclaredSizes& sizes, uint64_t fileSize) {
  if (!sizes.rf64) return fileSize < static_cast<uint32_t>(static_cast<uint32_t>(sizes.riff) + 8u);
  return !IsUnfilled(sizes.riff, true) && fileSize - 8 < sizes.riff;
}

// The sizes sox writes when it cannot go back to fill them in (to a pipe, or a recording
// stopped by force): a data size of 0x7FFFF000 rounded down to whole frames, and a RIFF
// size that counts exactly the chunks before the audio (whose body starts at `body`) and
// that data with its pad byte.
bool IsSoxPlaceholder(uint64_t riff, uint32_t field, uint64_t body, uint32_t blockAlign) {
  constexpr uint32_t kSoxUnknownLength = 0x7FFFF000;
  return blockAlign != 0 && field == kSoxUnknownLength / blockAlign * blockAlign && body >= 8 &&
         riff == body - 8 + field + (field & 1u);
}

// Whether a RIFF file that ends before its header says carries sox's placeholders rather
// than being cut short: looks up "fmt " and "data" from offset 12. The position is left
// anywhere.
bool HoldsSoxPlaceholders(File& file, const DeclaredSizes& sizes) {
  if (sizes.rf64 || !file.Seek(12, SEEK_SET)) return false;
  uint32_t size = 0;
  unsigned char fmt[16];
  if (!FindChunk(file, "fmt ", &size) || size < sizeof fmt ||
      file.Read(fmt, sizeof fmt) != static_cast<int64_t>(sizeof fmt)) {
    return false;
  }
  if (!file.Seek(12, SEEK_SET) || !FindChunk(file, "data", &size)) return false;
  const off_t body = ::lseek(file.Descriptor(), 0, SEEK_CUR);
  return body >= 0 &&
         IsSoxPlaceholder(sizes.riff, size, static_cast<uint64_t>(body), GetLe16(fmt + 12));
}

// True when the "data" chunk whose body starts at `body`, given the chunk's 32-bit size
// field, runs to the end of the file: a streamed file's last chunk (size 0xFFFFFFFF, or 0
// where the RIFF size accounts for nothing after it, or sox's placeholders) and an RF64
// one whose "ds64" size is unfilled.
bool DataRunsToEnd(const DeclaredSizes& sizes, uint32_t field, uint64_t body, uint32_t blockAlign) {
  if (field == 0xFFFFFFFFu) return !sizes.rf64 || IsUnfilled(sizes.data, true);
  if (field == 0) return IsUnfilled(sizes.riff, sizes.rf64) || sizes.riff + 8 <= body;
  return !sizes.rf64 && IsSoxPlaceholder(sizes.riff, field, body, blockAlign);
}

// Ids of the chunks writers put behind the audio; the first chunk there must be one.
constexpr char kTrailingIds[][5] = {"LIST", "id3 ", "ID3 ", "JUNK", "PAD ", "cue ", "smpl", "inst",
                                    "acid", "bext", "iXML", "axml", "_PMX", "cart", "DISP", "fact"};

bool IsTrailingId(const unsigned char* p) {
  for (const auto& id : kTrailingIds) {
    if (std::memcmp(p, id, 4) == 0) return true;
  }
  return false;
}

// A chunk id as RIFF defines them: four printable ASCII characters.
bool IsPrintableId(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  }
  return true;
}

// Where the chunks behind streamed audio that starts at `body` begin, by the rule in
// wav_file.h; `end` (the file's size) when there are none or the end cannot be read.
// `audioEnd` receives where the audio ends: there, or one byte earlier where that byte is
// the pad after audio of an odd size (for one-byte frames, where both are frame
// boundaries, when it is 0 as pad bytes are). The file position is left anywhere.
uint64_t TrailingChunksStart(File& file, uint64_t body, uint64_t end, uint32_t blockAlign,
                             uint64_t* audioEnd) {
  *audioEnd = end;
  if (end < body + 8) return end;
  const auto span = static_cast<uint32_t>(std::min<uint64_t>(end - body, kWavTrailingScanBytes));
  const uint64_t from = end - span;
  std::vector<unsigned char> tail;
  std::vector<bool> reaches;  // reaches[i]: chunks from tail[i] lead exactly to the end
  try {
    tail.resize(span);
    reaches.assign(span, false);
  } catch (const std::bad_alloc&) {
    return end;  // the audio is read to the end, as before
  }
  if (!file.Seek(static_cast<int64_t>(from), SEEK_SET) ||
      file.Read(tail.data(), span) != static_cast<int64_t>(span)) {
    return end;
  }
  // From the end backwards, so that the chunk each one leads to is already judged: one
  // pass over the bytes, however many chunk-like places the audio holds.
  for (uint32_t i = span - 8 + 1; i-- > 0;) {
    if (!IsPrintableId(&tail[i])) continue;
    const uint32_t size = GetLe32(&tail[i + 4]);
    const uint64_t next = uint64_t{i} + 8 + size;  // the body's end; a pad byte after an odd one
    const uint64_t after = next + (size & 1u);
    reaches[i] = next == span || after == span || (after < span && reaches[after]);
  }
  for (uint32_t i = 0; i + 8 <= span; ++i) {
    if (!reaches[i] || !IsTrailingId(&tail[i])) continue;
    const uint64_t audio = from + i - body;
    const bool padded = audio % 2 == 0 && audio > 0 && (audio - 1) % blockAlign == 0 &&
                        (audio % blockAlign != 0 || (i > 0 && tail[i - 1] == 0));
    if (padded || audio % blockAlign == 0) {
      *audioEnd = padded ? from + i - 1 : from + i;
      return from + i;
    }
  }
  return end;
}

// The "fmt " chunk's body of `fmtSize` bytes (16, 18 or 40) into the object: WAV_OK or
// WAV_BAD_FORMAT.
int32_t TakeFormat(WavFile& wav, const unsigned char* body, uint32_t fmtSize) {
  wav.format = ParseFormat(body, fmtSize);
  wav.sampleFormat = SampleFormatOfWaveFormat(body, fmtSize);
  if (fmtSize == 40) {
    // The object always reports a plain PCM or float format.
    wav.format.formatTag =
        (wav.sampleFormat == SAMPLE_FLOAT32 || wav.sampleFormat == SAMPLE_FLOAT64) ? kTagFloat
                                                                                   : kTagPcm;
    wav.format.extraSize = 0;
    wav.format.channelMask = GetLe32(body + 20);
  }
  if (wav.sampleFormat == SAMPLE_NONE) return WAV_BAD_FORMAT;
  // blockAlign divides the data size and every read; one that does not describe the
  // stated samples would split frames wrongly (or divide by zero).
  const uint32_t expectedAlign =
      static_cast<uint32_t>(wav.format.channels) * wav.format.bitsPerSample / 8u;
  if (wav.format.blockAlign == 0 || wav.format.blockAlign != expectedAlign) {
    return WAV_BAD_FORMAT;
  }
  return WAV_OK;
}

// A stream's bytes taken in order, counted.
class StreamReader {
 public:
  explicit StreamReader(File& file) : file_(file) {}
  bool Read(void* buffer, uint32_t bytes) {
    if (file_.Read(buffer, bytes) != static_cast<int64_t>(bytes)) return false;
    position_ += bytes;
    return true;
  }
  bool Skip(uint64_t bytes) {
    unsigned char scratch[4096];
    while (bytes > 0) {
      const auto step = static_cast<uint32_t>(std::min<uint64_t>(bytes, sizeof scratch));
      if (!Read(scratch, step)) return false;
      bytes -= step;
    }
    return true;
  }
  uint64_t position() const { return position_; }

 private:
  File& file_;
  uint64_t position_ = 0;
};

// The chunks a stream's tags come in.
bool IsTagChunk(const unsigned char* id) {
  return HasId(id, "LIST") || HasId(id, "id3 ") || HasId(id, "ID3 ") || HasId(id, "bext") ||
         HasId(id, "iXML") || HasId(id, "axml");
}

WavChunkMention Mention(const unsigned char* header, uint64_t size) {
  WavChunkMention mention;
  std::memcpy(mention.id, header, 4);
  mention.size = size;
  return mention;
}

// A tag chunk of a stream whose header was just read: kept whole in streamTags while
// `room` allows (its pad byte too), else passed over and named. False when the stream
// failed.
bool TakeStreamTagChunk(WavFile& wav, StreamReader& in, const unsigned char* header,
                        uint64_t padded, uint64_t& room) {
  const uint32_t size = GetLe32(header + 4);
  if (size > room) {
    wav.streamTagsPassed.push_back(Mention(header, size));
    return in.Skip(padded);
  }
  room -= size;
  std::string& image = wav.streamTags;
  const size_t at = image.size();
  image.resize(at + 8 + padded);
  std::memcpy(image.data() + at, header, 8);
  return in.Read(image.data() + at + 8, static_cast<uint32_t>(padded));
}

int32_t OpenStreamForReading(WavFile& wav, File stream, uint64_t keepTagBytes) {
  wav.file = std::move(stream);
  if (!wav.file.IsOpen()) return WAV_CANNOT_OPEN;
  StreamReader in(wav.file);
  unsigned char riff[12];
  if (!in.Read(riff, sizeof riff)) return WAV_IO_FAILED;
  if (keepTagBytes != 0) wav.streamTags.assign(reinterpret_cast<const char*>(riff), sizeof riff);
  DeclaredSizes sizes;
  sizes.rf64 = HasId(riff, "RF64");
  if ((!HasId(riff, "RIFF") && !sizes.rf64) || !HasId(riff + 8, "WAVE")) return WAV_NOT_RIFF_WAVE;
  sizes.riff = GetLe32(riff + 4);
  bool haveFormat = false;
  for (;;) {
    unsigned char header[8];
    if (!in.Read(header, sizeof header)) return WAV_IO_FAILED;
    const uint32_t size = GetLe32(header + 4);
    const uint64_t padded = uint64_t{size} + (size & 1u);
    if (sizes.rf64 && HasId(header, "ds64")) {
      unsigned char body[24];
      if (size < sizeof body) return WAV_BAD_SIZE;
      if (!in.Read(body, sizeof body) || !in.Skip(padded - sizeof body)) return WAV_IO_FAILED;
      sizes.riff = GetLe64(body);
      sizes.data = GetLe64(body + 8);
    } else if (HasId(header, "fmt ")) {
      unsigned char body[40];
      if (size != 16 && size != 18 && size != 40) {
        // A coded format's description is longer or shorter; its tag still says what
        // the audio is, for the reason the stream is refused.
        if (size >= 2 && in.Read(body, 2)) wav.format.formatTag = GetLe16(body);
        return WAV_BAD_FORMAT;
      }
      if (!in.Read(body, size)) return WAV_IO_FAILED;
      if (const int32_t taken = TakeFormat(wav, body, size); taken != WAV_OK) return taken;
      haveFormat = true;
    } else if (HasId(header, "data")) {
      // The format must be known before the audio, which cannot be gone back to.
      if (!haveFormat) return WAV_IO_FAILED;
      const uint64_t body = in.position();
      if (DataRunsToEnd(sizes, size, body, wav.format.blockAlign)) {
        wav.frameCount = kUnknownWavFrames;
      } else {
        const uint64_t dataBytes = size == 0xFFFFFFFFu && sizes.rf64 ? sizes.data : size;
        wav.frameCount = dataBytes / wav.format.blockAlign;
        wav.trailingOffset = body + dataBytes + (dataBytes & 1u);
      }
      wav.dataOffset = body;
      wav.position = 0;
      wav.writing = 0;
      if (wav.streamTags.size() <= sizeof riff) wav.streamTags.clear();
      return WAV_OK;
    } else if (keepTagBytes != 0 && IsTagChunk(header)) {
      if (!TakeStreamTagChunk(wav, in, header, padded, keepTagBytes)) return WAV_IO_FAILED;
    } else if (!in.Skip(padded)) {
      return WAV_IO_FAILED;
    }
  }
}

int32_t OpenForReading(WavFile& wav, const std::filesystem::path& path) {
  wav.file = File::OpenRead(path);
  if (!wav.file.IsOpen()) return WAV_CANNOT_OPEN;

  unsigned char riff[12];
  if (wav.file.Read(riff, sizeof riff) != static_cast<int64_t>(sizeof riff)) return WAV_IO_FAILED;
  DeclaredSizes sizes;
  sizes.rf64 = HasId(riff, "RF64");
  if ((!HasId(riff, "RIFF") && !sizes.rf64) || !HasId(riff + 8, "WAVE")) return WAV_NOT_RIFF_WAVE;

  uint64_t fileSize = 0;
  if (!wav.file.Size(&fileSize)) return WAV_BAD_SIZE;
  sizes.riff = GetLe32(riff + 4);
  if (sizes.rf64) {
    const int32_t read = ReadDs64(wav.file, &sizes);
    if (read != WAV_OK) return read;
    if (!wav.file.Seek(12, SEEK_SET)) return WAV_IO_FAILED;
  }
  // An interrupted recording or download: refused, never guessed at. sox's placeholders
  // say "unknown length" instead.
  if (EndsBeforeHeaderSays(sizes, fileSize)) {
    if (!HoldsSoxPlaceholders(wav.file, sizes)) return WAV_TRUNCATED;
    if (!wav.file.Seek(12, SEEK_SET)) return WAV_IO_FAILED;
  }

  uint32_t fmtSize = 0;
  if (!FindChunk(wav.file, "fmt ", &fmtSize)) return WAV_IO_FAILED;
  // Judge the declared size before reading anything, so that a hostile size never
  // decides how much is read or allocated.
  if (fmtSize != 16 && fmtSize != 18 && fmtSize != 40) return WAV_BAD_FORMAT;
  unsigned char body[40];
  if (wav.file.Read(body, fmtSize) != static_cast<int64_t>(fmtSize)) return WAV_IO_FAILED;
  if (const int32_t taken = TakeFormat(wav, body, fmtSize); taken != WAV_OK) return taken;

  if (!wav.file.Seek(12, SEEK_SET)) return WAV_IO_FAILED;
  uint32_t dataSize = 0;
  if (!FindChunk(wav.file, "data", &dataSize)) return WAV_IO_FAILED;
  const off_t dataStart = ::lseek(wav.file.Descriptor(), 0, SEEK_CUR);
  if (dataStart < 0) return WAV_IO_FAILED;
  const auto audioStart = static_cast<uint64_t>(dataStart);
  uint64_t dataBytes = dataSize;
  if (DataRunsToEnd(sizes, dataSize, audioStart, wav.format.blockAlign)) {
    uint64_t audioEnd = audioStart;
    if (fileSize > audioStart) {
      const uint64_t chunks =
          TrailingChunksStart(wav.file, audioStart, fileSize, wav.format.blockAlign, &audioEnd);
      if (chunks < fileSize) wav.trailingOffset = chunks;
    }
    dataBytes = audioEnd - audioStart;
    if (!wav.file.Seek(dataStart, SEEK_SET)) return WAV_IO_FAILED;
  } else if (dataSize == 0xFFFFFFFFu && sizes.rf64) {
    dataBytes = sizes.data;
    // The RIFF size may be unfilled while the data size is not: the file was cut off.
    if (dataBytes > fileSize - audioStart) return WAV_TRUNCATED;
  }
  wav.frameCount = dataBytes / wav.format.blockAlign;
  wav.dataOffset = audioStart;
  wav.position = 0;
  wav.writing = 0;
  return WAV_OK;
}

int32_t OpenForWriting(WavFile& wav, const std::filesystem::path& path, int32_t forWriting,
                       const std::filesystem::path& root) {
  if (!wav.output.Create(path, root)) return WAV_CANNOT_OPEN;
  wav.format = WavFormat{kTagPcm, 2, 48000, 192000, 4, 16, 0};
  unsigned char header[kHeaderBytes];
  BuildHeader(header, wav.format, 0);
  // A header that did not reach the disk whole would leave a file that cannot be
  // finished; refuse it now rather than at the end.
  if (wav.output.file().Write(header, kHeaderBytes) != kHeaderBytes) {
    wav.output.Discard();
    return WAV_IO_FAILED;
  }
  wav.sampleFormat = SAMPLE_INT16;
  wav.position = 0;
  wav.frameCount = 0;
  wav.writing = forWriting;
  return WAV_OK;
}

// The header of a WAV going to a stream, sent before its first frames: sizes of
// 0xFFFFFFFF, and the trailer's chunks between "fmt " and "data".
bool WriteStreamHeader(WavFile& wav) {
  unsigned char header[kHeaderBytes];
  BuildHeader(header, wav.format, 0);
  PutLe32(header + 4, 0xFFFFFFFFu);
  PutLe32(header + 40, 0xFFFFFFFFu);
  std::vector<unsigned char> whole(header, header + 36);
  whole.insert(whole.end(), wav.trailer.begin(), wav.trailer.end());
  whole.insert(whole.end(), header + 36, header + kHeaderBytes);
  wav.streamHeaderWritten = true;
  return wav.output.file().Write(whole.data(), static_cast<uint32_t>(whole.size())) ==
         static_cast<int64_t>(whole.size());
}

}  // namespace

WavFile::~WavFile() { CloseWavFile(*this); }

int32_t OpenWavStream(WavFile& wav, File stream, uint64_t keepTagBytes) {
  CloseWavFile(wav);
  int32_t result = WAV_IO_FAILED;
  try {
    result = OpenStreamForReading(wav, std::move(stream), keepTagBytes);
  } catch (const std::bad_alloc&) {
    // Tags that find no memory are passed over like those over the room.
    wav.streamTags.clear();
    result = WAV_IO_FAILED;
  }
  if (result != WAV_OK) CloseWavFile(wav);
  return result;
}

int32_t OpenWavStreamForWriting(WavFile& wav, File stream) {
  CloseWavFile(wav);
  if (!stream.IsOpen()) return WAV_CANNOT_OPEN;
  wav.output.OpenStream(std::move(stream));
  wav.format = WavFormat{kTagPcm, 2, 48000, 192000, 4, 16, 0};
  wav.sampleFormat = SAMPLE_INT16;
  wav.writing = 1;
  return WAV_OK;
}

int32_t OpenWavFile(WavFile& wav, const std::filesystem::path& path, int32_t forWriting,
                    const std::filesystem::path& root) {
  // Whatever was open before is let go first, so no handle is ever orphaned.
  CloseWavFile(wav);
  const int32_t result =
      forWriting != 0 ? OpenForWriting(wav, path, forWriting, root) : OpenForReading(wav, path);
  if (result != WAV_OK) CloseWavFile(wav);
  return result;
}

int32_t CloseWavFile(WavFile& wav) {
  wav.output.Discard();
  wav.file.Close();
  wav.writing = 0;
  wav.sampleFormat = SAMPLE_NONE;
  wav.position = 0;
  wav.frameCount = 0;
  wav.dataOffset = 0;
  wav.trailingOffset = 0;
  wav.trailer.clear();
  wav.streamHeaderWritten = false;
  std::string().swap(wav.streamTags);
  wav.streamTagsPassed.clear();
  return 1;
}

void ReadWavStreamRest(WavFile& wav, std::vector<WavChunkMention>& after) {
  if (wav.writing || !wav.file.IsStream() || wav.frameCount == kUnknownWavFrames) return;
  StreamReader in(wav.file);
  // What is left of the data chunk (a part of a frame) and its pad byte.
  const uint64_t read = wav.dataOffset + wav.position * wav.format.blockAlign;
  if (wav.trailingOffset < read || !in.Skip(wav.trailingOffset - read)) return;
  while (in.position() + 8 <= kWavTrailingScanBytes) {
    unsigned char header[8];
    if (!in.Read(header, sizeof header) || !IsPrintableId(header)) return;
    const uint32_t size = GetLe32(header + 4);
    if (IsTagChunk(header)) after.push_back(Mention(header, size));
    const uint64_t padded = uint64_t{size} + (size & 1u);
    if (in.position() + padded > kWavTrailingScanBytes || !in.Skip(padded)) return;
  }
}

bool FinishWavFile(WavFile& wav, std::unique_ptr<OutputFile>* uncommitted) {
  if (!wav.writing || !wav.output.IsOpen()) {
    CloseWavFile(wav);
    return false;
  }
  if (wav.output.IsStream()) {
    const bool ok = (wav.streamHeaderWritten || WriteStreamHeader(wav)) && wav.output.Commit();
    CloseWavFile(wav);
    return ok;
  }
  // Writes keep the data within kMaxWavDataBytes, so this fits the 32-bit field.
  const auto dataBytes = static_cast<uint32_t>(wav.frameCount * wav.format.blockAlign);
  // Chunks after the data chunk start on an even offset.
  const uint32_t pad = !wav.trailer.empty() && dataBytes % 2 != 0 ? 1 : 0;
  const auto trailingBytes = static_cast<uint32_t>(pad + wav.trailer.size());
  unsigned char header[kHeaderBytes];
  BuildHeader(header, wav.format, dataBytes, trailingBytes);
  File& file = wav.output.file();
  // A short write may have left part of a frame behind the last whole one; cut it off so
  // that the file ends where its data chunk says.
  const off_t dataEnd = static_cast<off_t>(kHeaderBytes) + dataBytes;
  bool ok = ::ftruncate(file.Descriptor(), dataEnd) == 0;
  if (ok && trailingBytes != 0) {
    const unsigned char zero = 0;
    ok = file.Seek(dataEnd, SEEK_SET) && (pad == 0 || file.Write(&zero, 1) == 1) &&
         file.Write(wav.trailer.data(), wav.trailer.size()) ==
             static_cast<int64_t>(wav.trailer.size());
  }
  ok = ok && file.Seek(0, SEEK_SET) && file.Write(header, kHeaderBytes) == kHeaderBytes;
  ok = ok && (HandOverOutput(wav.output, uncommitted) || wav.output.Commit());
  CloseWavFile(wav);
  return ok;
}

bool SetWavFormat(WavFile& wav, int32_t format, uint32_t sampleRate, uint16_t channels) {
  if (!wav.writing || !wav.output.IsOpen()) return false;
  if (format == 0 || sampleRate == 0 || channels == 0) return false;
  const uint16_t bits = BitsPerSample(format);
  if (bits == 0) return false;
  // Frames already written are sized by the current blockAlign; a new one would make
  // the data chunk lie about them.
  if (wav.frameCount != 0) return false;
  const uint32_t blockAlign = static_cast<uint32_t>(channels) * bits / 8u;
  const uint64_t bytesPerSecond = static_cast<uint64_t>(blockAlign) * sampleRate;
  // The header's fields are 16 and 32 bits wide; a format they cannot hold is refused
  // rather than written as a wrapped value that misstates every frame.
  if (blockAlign > 0xFFFFu || bytesPerSecond > 0xFFFFFFFFu) return false;
  wav.format.formatTag =
      (format == SAMPLE_FLOAT32 || format == SAMPLE_FLOAT64) ? kTagFloat : kTagPcm;
  wav.format.channels = channels;
  wav.format.sampleRate = sampleRate;
  wav.format.bitsPerSample = bits;
  wav.format.blockAlign = static_cast<uint16_t>(blockAlign);
  wav.format.bytesPerSecond = static_cast<uint32_t>(bytesPerSecond);
  wav.format.extraSize = 0;
  wav.sampleFormat = format;
  return true;
}

int32_t ReadWavFrames(WavFile& wav, void* buffer, uint32_t frames) {
  if (wav.writing || !wav.file.IsOpen()) return WAV_NOT_OPEN;
  const uint32_t blockAlign = wav.format.blockAlign;
  if (frames > wav.frameCount - wav.position) {
    frames = static_cast<uint32_t>(wav.frameCount - wav.position);
  }
  // Cut down to what one transfer may carry; the caller sees a short count.
  if (frames > kMaxTransferBytes / blockAlign) frames = kMaxTransferBytes / blockAlign;
  if (frames == 0) return 0;
  const int64_t got = wav.file.Read(buffer, frames * blockAlign);
  if (got < 0) return WAV_TRANSFER_FAILED;
  const auto n = static_cast<uint32_t>(static_cast<uint64_t>(got) / blockAlign);
  wav.position += n;
  return static_cast<int32_t>(n);
}

int32_t ReadWavBytes(WavFile& wav, void* buffer, uint32_t bytes) {
  if (wav.writing || !wav.file.IsOpen()) return WAV_NOT_OPEN;
  const uint32_t blockAlign = wav.format.blockAlign;
  if (bytes < blockAlign) return WAV_LESS_THAN_FRAME;
  const int32_t r = ReadWavFrames(wav, buffer, bytes / blockAlign);
  return r < 0 ? WAV_BYTES_FAILED : r * static_cast<int32_t>(blockAlign);
}

bool SetWavTrailer(WavFile& wav, std::vector<unsigned char> chunks) {
  if (!wav.writing || !wav.output.IsOpen() || wav.streamHeaderWritten) return false;
  // Checked against the data already written with the pad byte it may need.
  const uint64_t dataBytes = uint64_t{wav.frameCount} * wav.format.blockAlign;
  if (!chunks.empty() && dataBytes + 1 + chunks.size() > kMaxWavDataBytes) return false;
  wav.trailer = std::move(chunks);
  return true;
}

int32_t WriteWavFrames(WavFile& wav, const void* buffer, uint32_t frames) {
  if (!wav.writing || !wav.output.IsOpen()) return WAV_NOT_OPEN;
  if (frames == 0) return 0;
  const uint32_t blockAlign = wav.format.blockAlign;
  // The 32-bit size fields cannot describe more; a larger file would carry a header that
  // lies about its length.
  const uint64_t end = (wav.position + frames) * blockAlign;
  const bool stream = wav.output.IsStream();
  if (!stream && end > MaxDataBytes(wav)) return WAV_TRANSFER_FAILED;
  if (frames > kMaxTransferBytes / blockAlign) frames = kMaxTransferBytes / blockAlign;
  if (stream && !wav.streamHeaderWritten && !WriteStreamHeader(wav)) return WAV_TRANSFER_FAILED;
  File& file = wav.output.file();
  const int64_t put = file.Write(buffer, frames * blockAlign);
  if (put < 0) return WAV_TRANSFER_FAILED;
  const auto n = static_cast<uint32_t>(static_cast<uint64_t>(put) / blockAlign);
  if (static_cast<uint64_t>(put) % blockAlign != 0) {
    // Step back over the partial frame so that a later write stays frame-aligned.
    const uint64_t whole = kHeaderBytes + (wav.position + n) * blockAlign;
    if (!file.Seek(static_cast<int64_t>(whole), SEEK_SET)) return WAV_TRANSFER_FAILED;
  }
  wav.position += n;
  if (wav.position > wav.frameCount) wav.frameCount = wav.position;
  return static_cast<int32_t>(n);
}

int32_t WriteWavBytes(WavFile& wav, const void* buffer, uint32_t bytes) {
  if (!wav.writing || !wav.output.IsOpen()) return WAV_NOT_OPEN;
  const uint32_t blockAlign = wav.format.blockAlign;
  if (bytes < blockAlign) return WAV_LESS_THAN_FRAME;
  const int32_t r = WriteWavFrames(wav, buffer, bytes / blockAlign);
  return r < 0 ? WAV_BYTES_FAILED : r * static_cast<int32_t>(blockAlign);
}

uint32_t WavProgressLength(const WavFile& wav) {
  if (wav.frameCount == kUnknownWavFrames) return 0;
  const uint64_t bytes = wav.frameCount * wav.format.blockAlign;
  return ProgressUnits(bytes, bytes);
}

int32_t SampleFormatOfWaveFormat(const unsigned char* description, uint32_t length) {
  if (description == nullptr || length < 16) return SAMPLE_NONE;
  uint16_t tag = GetLe16(description);
  const uint16_t bits = GetLe16(description + 14);
  if (tag == kTagExtensible) {
    // Only the 40-byte description carries the sub-format identifier.
    if (length != 40) return SAMPLE_NONE;
    const unsigned char* guid = description + 24;
    if (std::memcmp(guid + 1, kPcmSubFormat + 1, 15) != 0) return SAMPLE_NONE;
    if (guid[0] == 1) {
      tag = kTagPcm;
    } else if (guid[0] == 3) {
      tag = kTagFloat;
    } else {
      return SAMPLE_NONE;
    }
  }
  if (tag == kTagPcm) {
    switch (bits) {
      case 8:
        return SAMPLE_INT8;
      case 16:
        return SAMPLE_INT16;
      case 24:
        return SAMPLE_INT24;
      case 32:
        return SAMPLE_INT32;
      default:
        return SAMPLE_NONE;
    }
  }
  if (tag == kTagFloat) {
    if (bits == 32) return SAMPLE_FLOAT32;
    if (bits == 64) return SAMPLE_FLOAT64;
  }
  return SAMPLE_NONE;
}

}  // namespace tonmerle
