#include "audio/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "audio/flac_source.h"
#include "audio/sample_format.h"
#include "platform/byte_order.h"
#include "platform/chunk_walk.h"

namespace tonmerle {

static_assert(std::endian::native == std::endian::little,
              "the sample formats are little-endian, as libsndfile gives them here");

// The bytes libsndfile is given to read (through its virtual I/O): the file as it stands,
// but for an AIFF file's text chunks (kHiddenAiffChunks), which are left out, with the FORM
// size told without them.
struct FileView {
  File file;
  uint64_t size = 0;      // of the view
  uint64_t position = 0;  // in the view
  // Ranges of the file left out of the view, in file order: [from, to).
  std::vector<std::pair<uint64_t, uint64_t>> hidden;
  bool formPatched = false;    // the 4 bytes at 4 read as `form` instead
  unsigned char form[4] = {};  // the FORM size without the hidden chunks, big-endian
};

struct SoundFileState {
  FileView view;              // what `handle` reads; destroyed after it is closed
  SNDFILE* handle = nullptr;  // the sources other than FLAC
  FlacSource flac;            // a FLAC source, read by libFLAC itself
  bool isFlac = false;
  std::vector<int32_t> wide;    // sf_readf_int's frames before 24-bit packing
  unsigned char order[8] = {};  // order[i]: source channel of WAVE position i
  bool readFailed = false;

  ~SoundFileState() {
    if (handle != nullptr) sf_close(handle);
  }
};

namespace {

// Chunks past a few thousand are no sound file's: noise, or a crafted file.
constexpr uint32_t kMostChunks = 4096;

// `count` bytes at `at` into `out`; false when they cannot all be read.
bool ReadAt(File& file, uint64_t at, unsigned char* out, uint32_t count) {
  return file.Seek(static_cast<int64_t>(at), SEEK_SET) &&
         file.Read(out, count) == static_cast<int64_t>(count);
}

// Whether the container's own sizes reach past the end of the file: the FORM size of an
// AIFF file and the size of its sound data chunk, the RIFF size of a Wave64 file, the
// size of a CAF file's audio data chunk (a CAF data size of -1 runs to the end and cannot
// lie). libsndfile would read such a file up to where it ends without a word.
bool SizesPassTheEnd(File& file, uint64_t fileSize) {
  unsigned char head[40];
  if (!file.Seek(0, SEEK_SET)) return false;
  const int64_t got = file.Read(head, sizeof head);
  if (got < 12) return false;
  const auto readHeader = [&file](uint64_t at, unsigned char* out, uint32_t count) {
    return ReadAt(file, at, out, count);
  };
  if (std::memcmp(head, "FORM", 4) == 0 &&
      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    const uint64_t formEnd = static_cast<uint64_t>(GetBe32(head + 4)) + 8;
    if (fileSize < formEnd) return true;
    ChunkWalk walk(CHUNKS_AIFF, formEnd);
    for (Chunk chunk; walk.Next(readHeader, chunk);) {
      if (chunk.body + chunk.size > formEnd) return true;  // a chunk that leaves its FORM
      if (chunk.Is("SSND")) break;
    }
    return false;
  }
  static const unsigned char kRiffGuid[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                              0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  if (got >= 24 && std::memcmp(head, kRiffGuid, 16) == 0) {
    return fileSize < GetLe64(head + 16);  // the size counts the whole file
  }
  if (std::memcmp(head, "caff", 4) == 0) {
    ChunkWalk walk(CHUNKS_CAF, fileSize, kMostChunks);
    for (Chunk chunk; walk.Next(readHeader, chunk);) {
      const bool past = chunk.size > fileSize || chunk.body + chunk.size > fileSize;
      if (chunk.Is("data")) return chunk.size != ~uint64_t{0} && past;
      if (past) return true;
    }
  }
  return false;
}

// The text chunks of an AIFF file that the view leaves out: libsndfile refuses the whole
// file for one of a few kilobytes. The tag reader reads the first four itself; COMT
// (comments with time stamps) is read by neither.
constexpr const char* kHiddenAiffChunks[] = {"NAME", "AUTH", "ANNO", "(c) ", "COMT"};

// Makes `view` show its file, without the text chunks of an AIFF file. False when the
// file cannot be read.
bool BuildView(FileView& view, uint64_t fileSize) {
  view.size = fileSize;
  view.position = 0;
  unsigned char head[12];
  if (!ReadAt(view.file, 0, head, sizeof head)) return true;  // too short: libsndfile judges
  if (std::memcmp(head, "FORM", 4) != 0 ||
      (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0)) {
    return true;
  }
  const uint64_t formEnd = std::min<uint64_t>(uint64_t{GetBe32(head + 4)} + 8, fileSize);
  const auto readHeader = [&view](uint64_t at, unsigned char* out, uint32_t count) {
    return ReadAt(view.file, at, out, count);
  };
  uint64_t hiddenInForm = 0;
  ChunkWalk walk(CHUNKS_AIFF, formEnd, kMostChunks);
  for (Chunk chunk; walk.Next(readHeader, chunk);) {
    const bool text = std::any_of(std::begin(kHiddenAiffChunks), std::end(kHiddenAiffChunks),
                                  [&](const char* id) { return chunk.Is(id); });
    if (!text) continue;
    const uint64_t to = std::min(chunk.next, formEnd);
    if (to <= chunk.at) break;
    view.hidden.emplace_back(chunk.at, to);
    hiddenInForm += to - chunk.at;
  }
  if (view.hidden.empty()) return true;
  view.size = fileSize - hiddenInForm;
  const auto form = static_cast<uint32_t>(GetBe32(head + 4) - hiddenInForm);
  for (int i = 0; i < 4; ++i) view.form[i] = static_cast<unsigned char>(form >> (24 - 8 * i));
  view.formPatched = true;
  return true;
}

// libsndfile's virtual I/O over a FileView.
sf_count_t ViewLength(void* data) {
  return static_cast<sf_count_t>(static_cast<FileView*>(data)->size);
}

sf_count_t ViewSeek(sf_count_t offset, int whence, void* data) {
  FileView& view = *static_cast<FileView*>(data);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(view.position);
  if (whence == SEEK_END) base = static_cast<int64_t>(view.size);
  const int64_t to = base + offset;
  if (to < 0) return -1;
  view.position = static_cast<uint64_t>(to);
  return to;
}

sf_count_t ViewTell(void* data) {
  return static_cast<sf_count_t>(static_cast<FileView*>(data)->position);
}

sf_count_t ViewRead(void* out, sf_count_t count, void* data) {
  FileView& view = *static_cast<FileView*>(data);
  auto* to = static_cast<unsigned char*>(out);
  sf_count_t done = 0;
  while (done < count && view.position < view.size) {
    // The file offset of the view's position, and how far the file runs on unhidden.
    uint64_t at = view.position;
    uint64_t run = view.size - view.position;
    for (const auto& [from, end] : view.hidden) {
      if (from > at) {
        run = std::min(run, from - at);
        break;
      }
      at += end - from;
    }
    const auto step = static_cast<uint32_t>(
        std::min<uint64_t>({run, static_cast<uint64_t>(count - done), 1u << 20}));
    if (!view.file.Seek(static_cast<int64_t>(at), SEEK_SET)) break;
    const int64_t got = view.file.Read(to + done, step);
    if (got <= 0) break;
    // The patched FORM size, where the read covers it.
    if (view.formPatched && view.position < 8 && view.position + static_cast<uint64_t>(got) > 4) {
      for (uint64_t i = std::max<uint64_t>(view.position, 4); i < 8 && i < view.position + got;
           ++i) {
        to[done + static_cast<sf_count_t>(i - view.position)] = view.form[i - 4];
      }
    }
    view.position += static_cast<uint64_t>(got);
    done += got;
    if (static_cast<uint64_t>(got) < step) break;
  }
  return done;
}

sf_count_t ViewWrite(const void*, sf_count_t, void*) { return 0; }

// The sample format our reads give for libsndfile's subtype.
int32_t FormatForSubtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
      return SAMPLE_INT24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
      return SAMPLE_INT32;
    case SF_FORMAT_FLOAT:
      return SAMPLE_FLOAT32;
    case SF_FORMAT_DOUBLE:
      return SAMPLE_FLOAT64;
    default:  // 8 and 16 bits, and the codecs (A-law, mu-law, ADPCM) that decode to 16
      return SAMPLE_INT16;
  }
}

// Speakers as the WAVE order of each channel count names them (channel_order.cpp).
enum Speaker : unsigned char { FL, FR, FC, LF, BL, BR, BC, SL, SR, NONE };
constexpr Speaker kWaveOrder[9][8] = {
    {},
    {FC},
    {FL, FR},
    {FL, FR, FC},
    {FL, FR, BL, BR},
    {FL, FR, FC, BL, BR},
    {FL, FR, FC, LF, BL, BR},
    {FL, FR, FC, LF, BC, SL, SR},
    {FL, FR, FC, LF, BL, BR, SL, SR},
};

// The speakers of a WAVE channel mask (also a Core Audio channel bitmap, which has the
// same bits), in the order of their bits; false when the mask does not name `channels`.
bool SpeakersOfMask(uint32_t mask, uint16_t channels, Speaker* out) {
  constexpr Speaker kBits[11] = {FL, FR, FC, LF, BL, BR, NONE, NONE, BC, SL, SR};
  uint16_t n = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (n == channels) return false;
    out[n++] = bit < 11 ? kBits[bit] : NONE;
  }
  return n == channels;
}

// Core Audio channel labels: 1 L, 2 R, 3 C, 4 LFE, 5 Ls, 6 Rs, 9 Cs, 10 and 11 the
// surround direct (side) pair, 33 and 34 the rear surround pair, 42 mono. Ls and Rs are the
// back pair, as in the Core Audio channel bitmap, whose bits are the WAVE mask's (Ls is
// bit 4, SPEAKER_BACK_LEFT); a layout that names both Ls/Rs and the rear pair (the 7.1 of
// MPEG_7_1_C) gives the first pair it lists the back places and the other the side
// places (MapLayout), as ffmpeg writes and reads them.
Speaker SpeakerOfLabel(uint32_t label) {
  switch (label) {
    case 1:
      return FL;
    case 2:
      return FR;
    case 3:
    case 42:
      return FC;
    case 4:
      return LF;
    case 5:
    case 33:
      return BL;
    case 6:
    case 34:
      return BR;
    case 9:
      return BC;
    case 10:
      return SL;
    case 11:
      return SR;
    default:
      return NONE;
  }
}

// The Core Audio layout tags (the high 16 bits; the low 16 are the channel count) of the
// MPEG, ITU and quadraphonic layouts, as channel labels in order.
struct LayoutTag {
  uint32_t id;
  unsigned char labels[8];
};
constexpr LayoutTag kLayoutTags[] = {
    {100, {42}},
    {101, {1, 2}},
    {108, {1, 2, 5, 6}},
    {113, {1, 2, 3}},
    {114, {3, 1, 2}},
    {115, {1, 2, 3, 9}},
    {116, {3, 1, 2, 9}},
    {117, {1, 2, 3, 5, 6}},
    {118, {1, 2, 5, 6, 3}},
    {119, {1, 3, 2, 5, 6}},
    {120, {3, 1, 2, 5, 6}},
    {121, {1, 2, 3, 4, 5, 6}},
    {122, {1, 2, 5, 6, 3, 4}},
    {123, {1, 3, 2, 5, 6, 4}},
    {124, {3, 1, 2, 5, 6, 4}},
    {125, {1, 2, 3, 4, 5, 6, 9}},
    {128, {1, 2, 3, 4, 5, 6, 33, 34}},
    {131, {1, 2, 9}},
    {132, {1, 2, 5, 6}},
};

// The speakers of a Core Audio channel layout (an AIFF "CHAN" or a CAF "chan" chunk's
// body, big-endian): by layout tag, by channel bitmap, or by one description per channel.
bool SpeakersOfCoreAudioLayout(const std::vector<unsigned char>& body, uint16_t channels,
                               Speaker* out) {
  if (body.size() < 12) return false;
  const uint32_t tag = GetBe32(body.data());
  if (tag == 0) {  // one description of 20 bytes per channel, its label first
    if (GetBe32(body.data() + 8) != channels || body.size() < 12 + 20u * channels) return false;
    for (uint16_t c = 0; c < channels; ++c) out[c] = SpeakerOfLabel(GetBe32(&body[12 + 20 * c]));
    return true;
  }
  if (tag == 0x10000) return SpeakersOfMask(GetBe32(body.data() + 4), channels, out);
  if ((tag & 0xFFFF) != channels) return false;
  for (const LayoutTag& known : kLayoutTags) {
    if (known.id != tag >> 16) continue;
    for (uint16_t c = 0; c < channels; ++c) out[c] = SpeakerOfLabel(known.labels[c]);
    return true;
  }
  return false;
}

// The speakers the container names for its channels: an AIFF "CHAN" chunk, a CAF "chan"
// chunk, the channel mask of a Wave64 extensible format. False when it names none. (Read
// here rather than through libsndfile's SFC_GET_CHANNEL_MAP_INFO, which with the libsndfile
// of Debian 12 copies past the end of the map it made for an AIFF file.)
bool ReadLayout(File& file, uint64_t fileSize, uint16_t channels, Speaker* out) {
  constexpr uint64_t kMostLayoutBytes = 12 + 20 * 255;
  unsigned char head[40];
  if (!file.Seek(0, SEEK_SET) || file.Read(head, sizeof head) != sizeof head) return false;
  const auto readHeader = [&file](uint64_t at, unsigned char* to, uint32_t count) {
    return ReadAt(file, at, to, count);
  };
  const auto readBody = [&](uint64_t at, uint64_t size, std::vector<unsigned char>& body) {
    if (size > kMostLayoutBytes || at + size > fileSize) return false;
    body.resize(static_cast<size_t>(size));
    return ReadAt(file, at, body.data(), static_cast<uint32_t>(size));
  };
  std::vector<unsigned char> body;
  if (std::memcmp(head, "riff", 4) == 0) {  // Wave64: the channel mask of an extensible format
    ChunkWalk walk(CHUNKS_WAVE64, fileSize, kMostChunks);
    for (Chunk chunk; walk.Next(readHeader, chunk);) {
      if (chunk.last) break;
      if (!chunk.Is("fmt ")) continue;
      if (chunk.size < 24 || !readBody(chunk.body, 24, body)) return false;
      if (GetLe16(body.data()) != 0xFFFE) return false;
      return SpeakersOfMask(GetLe32(body.data() + 20), channels, out);
    }
    return false;
  }
  const bool aiff = std::memcmp(head, "FORM", 4) == 0;
  if (!aiff && std::memcmp(head, "caff", 4) != 0) return false;
  // AIFF's "CHAN" and CAF's "chan" chunk hold the same layout.
  ChunkWalk walk(aiff ? CHUNKS_AIFF : CHUNKS_CAF, fileSize, kMostChunks);
  for (Chunk chunk; walk.Next(readHeader, chunk);) {
    if (chunk.Is(aiff ? "CHAN" : "chan")) {
      return readBody(chunk.body, chunk.size, body) &&
             SpeakersOfCoreAudioLayout(body, channels, out);
    }
    if (chunk.size > fileSize) break;  // nothing can follow it in the file
  }
  return false;
}

// The surround speakers a layout may name for the WAVE position of another: 5.1 and 4.0
// are written with side or with back speakers.
Speaker Alternative(Speaker s) {
  switch (s) {
    case BL:
      return SL;
    case BR:
      return SR;
    case SL:
      return BL;
    case SR:
      return BR;
    default:
      return NONE;
  }
}

// Fills order[] from the speakers the container names; false when it names none, or does
// not name each speaker of the count's WAVE order once (the file's order is then kept),
// or when its order is the WAVE order already.
bool MapLayout(File& file, uint64_t fileSize, uint16_t channels, unsigned char* order) {
  if (channels < 3 || channels > 8) return false;
  Speaker speakers[8];
  if (!ReadLayout(file, fileSize, channels, speakers)) return false;
  const Speaker* wave = kWaveOrder[channels];
  bool taken[8] = {};
  bool placed[8] = {};
  for (int pass = 0; pass < 2; ++pass) {  // exact speakers first, then the alternatives
    for (uint16_t c = 0; c < channels; ++c) {
      if (speakers[c] == NONE) return false;
      if (placed[c]) continue;
      for (uint16_t p = 0; p < channels; ++p) {
        if (taken[p]) continue;
        if (wave[p] == speakers[c] || (pass == 1 && wave[p] == Alternative(speakers[c]))) {
          order[p] = static_cast<unsigned char>(c);
          taken[p] = placed[c] = true;
          break;
        }
      }
    }
  }
  bool identity = true;
  for (uint16_t p = 0; p < channels; ++p) {
    if (!taken[p]) return false;
    identity = identity && order[p] == p;
  }
  return !identity;
}

template <size_t kBytes>
void ReorderFrames(unsigned char* data, uint32_t frames, uint16_t channels,
                   const unsigned char* order) {
  unsigned char frame[8 * kBytes];
  const size_t frameBytes = kBytes * channels;
  for (uint32_t f = 0; f < frames; ++f, data += frameBytes) {
    std::memcpy(frame, data, frameBytes);
    for (uint16_t p = 0; p < channels; ++p) {
      std::memcpy(data + p * kBytes, frame + order[p] * kBytes, kBytes);
    }
  }
}

void Reorder(const SoundFile& sound, void* buffer, uint32_t frames) {
  auto* data = static_cast<unsigned char*>(buffer);
  const unsigned char* order = sound.state->order;
  switch (BitsPerSample(sound.sampleFormat)) {
    case 16:
      return ReorderFrames<2>(data, frames, sound.channels, order);
    case 24:
      return ReorderFrames<3>(data, frames, sound.channels, order);
    case 32:
      return ReorderFrames<4>(data, frames, sound.channels, order);
    default:
      return ReorderFrames<8>(data, frames, sound.channels, order);
  }
}

// A FLAC stream, whatever the file's name: decoded by libFLAC into our formats directly.
int32_t OpenFlac(SoundFile& sound, File file) {
  auto state = std::unique_ptr<SoundFileState>(new (std::nothrow) SoundFileState);
  if (!state) return SOUND_NOT_READABLE;
  state->isFlac = true;
  FlacSource& flac = state->flac;
  if (OpenFlacSource(flac, std::move(file)) != FLAC_OK) return SOUND_NOT_READABLE;
  sound.sampleFormat = flac.sampleFormat;
  sound.sampleRate = flac.sampleRate;
  sound.channels = flac.channels;
  sound.lengthKnown = flac.lengthKnown;
  sound.frameCount = flac.frameCount;
  sound.md5Checked = flac.md5Checked;
  sound.position = 0;
  sound.state = std::move(state);
  return SOUND_OK;
}

}  // namespace

SoundFile::SoundFile() = default;
SoundFile::~SoundFile() { CloseSoundFile(*this); }

bool IsSoundFileExtension(std::string_view extension) {
  if (extension.size() > 5) return false;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == ".flac" || lower == ".aif" || lower == ".aiff" || lower == ".aifc" ||
         lower == ".w64" || lower == ".caf";
}

int32_t OpenSoundFile(SoundFile& sound, const std::filesystem::path& path) {
  CloseSoundFile(sound);
  File file = File::OpenRead(path);
  if (!file.IsOpen()) return SOUND_CANNOT_OPEN;
  if (StartsAsFlac(file)) return OpenFlac(sound, std::move(file));
  uint64_t fileSize = 0;
  if (!file.Size(&fileSize)) return SOUND_CANNOT_OPEN;
  if (SizesPassTheEnd(file, fileSize)) return SOUND_TRUNCATED;
  if (!file.Seek(0, SEEK_SET)) return SOUND_CANNOT_OPEN;

  auto state = std::unique_ptr<SoundFileState>(new (std::nothrow) SoundFileState);
  if (!state) return SOUND_NOT_READABLE;
  state->view.file = std::move(file);
  try {
    if (!BuildView(state->view, fileSize)) return SOUND_CANNOT_OPEN;
  } catch (const std::bad_alloc&) {
    return SOUND_NOT_READABLE;
  }
  SF_VIRTUAL_IO io{&ViewLength, &ViewSeek, &ViewRead, &ViewWrite, &ViewTell};
  SF_INFO info{};
  state->handle = sf_open_virtual(&io, SFM_READ, &info, &state->view);
  if (state->handle == nullptr) return SOUND_NOT_READABLE;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  // A WAV file only when its audio is coded (coded_wav.h): PCM and float are WavFile's.
  const bool codedWav =
      (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
      (subtype == SF_FORMAT_ULAW || subtype == SF_FORMAT_ALAW || subtype == SF_FORMAT_IMA_ADPCM ||
       subtype == SF_FORMAT_MS_ADPCM || subtype == SF_FORMAT_GSM610);
  if ((major != SF_FORMAT_AIFF && major != SF_FORMAT_W64 && major != SF_FORMAT_CAF && !codedWav) ||
      info.channels <= 0 || info.channels > 255 || info.samplerate <= 0 || info.frames < 0) {
    return SOUND_NOT_READABLE;
  }
  sound.sampleFormat = FormatForSubtype(info.format & SF_FORMAT_SUBMASK);
  sound.sampleRate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint16_t>(info.channels);
  sound.lengthKnown = info.frames != SF_COUNT_MAX;
  sound.frameCount = sound.lengthKnown ? static_cast<uint64_t>(info.frames) : 0;
  sound.state = std::move(state);
  // libsndfile reads on from where it stands in the view's descriptor: the layout is read
  // through a descriptor of its own.
  File layout = File::OpenRead(path);
  sound.layoutMapped =
      layout.IsOpen() && MapLayout(layout, fileSize, sound.channels, sound.state->order);
  sound.position = 0;
  return SOUND_OK;
}

int32_t ReadSoundFrames(SoundFile& sound, void* buffer, uint32_t frames) {
  if (!sound.state) return SOUND_NOT_OPEN;
  SoundFileState& state = *sound.state;
  if (state.isFlac) {
    const int32_t got = ReadFlacFrames(state.flac, buffer, frames);
    if (got < 0) return SOUND_NOT_OPEN;
    sound.position += static_cast<uint32_t>(got);
    return got;
  }
  if (state.handle == nullptr) return SOUND_NOT_OPEN;
  // One call stays within what an int32_t counts in bytes.
  const uint32_t frameBytes = BytesForSamples(sound.sampleFormat, sound.channels);
  if (frameBytes == 0) return SOUND_NOT_OPEN;
  frames = std::min<uint32_t>(frames, 0x7FFFFFFFu / frameBytes);
  if (frames == 0) return 0;
  SNDFILE* handle = state.handle;
  sf_count_t got = 0;
  switch (sound.sampleFormat) {
    case SAMPLE_INT16:
      got = sf_readf_short(handle, static_cast<short*>(buffer), frames);
      break;
    case SAMPLE_INT24: {
      const size_t samples = static_cast<size_t>(frames) * sound.channels;
      if (state.wide.size() < samples) state.wide.resize(samples);
      got = sf_readf_int(handle, state.wide.data(), frames);
      auto* out = static_cast<unsigned char*>(buffer);
      const size_t n = got > 0 ? static_cast<size_t>(got) * sound.channels : 0;
      for (size_t i = 0; i < n; ++i, out += 3) {
        const auto v = static_cast<uint32_t>(state.wide[i]);
        out[0] = static_cast<unsigned char>(v >> 8);
        out[1] = static_cast<unsigned char>(v >> 16);
        out[2] = static_cast<unsigned char>(v >> 24);
      }
      break;
    }
    case SAMPLE_INT32:
      got = sf_readf_int(handle, static_cast<int*>(buffer), frames);
      break;
    case SAMPLE_FLOAT32:
      got = sf_readf_float(handle, static_cast<float*>(buffer), frames);
      break;
    default:
      got = sf_readf_double(handle, static_cast<double*>(buffer), frames);
      break;
  }
  if (got <= 0) {
    if (sf_error(handle) != SF_ERR_NO_ERROR) state.readFailed = true;
    return 0;
  }
  const auto n = static_cast<uint32_t>(got);
  if (sound.layoutMapped) Reorder(sound, buffer, n);
  sound.position += n;
  return static_cast<int32_t>(n);
}

int32_t FinishSoundFile(SoundFile& sound) {
  if (!sound.state) return SOUND_READ_FAILED;
  SoundFileState& state = *sound.state;
  if (state.isFlac) {
    sound.md5Checked = false;  // the digest is taken once
    switch (FinishFlacSource(state.flac)) {
      case FLAC_OK:
        return SOUND_OK;
      case FLAC_SHORT:
        return SOUND_SHORT;
      case FLAC_MD5_MISMATCH:
        return SOUND_MD5_MISMATCH;
      default:
        return SOUND_READ_FAILED;
    }
  }
  if (state.handle == nullptr || state.readFailed) return SOUND_READ_FAILED;
  if (sound.lengthKnown && sound.position < sound.frameCount) return SOUND_SHORT;
  return SOUND_OK;
}

void CloseSoundFile(SoundFile& sound) {
  sound.state.reset();
  sound.sampleFormat = SAMPLE_NONE;
  sound.sampleRate = 0;
  sound.channels = 0;
  sound.lengthKnown = false;
  sound.frameCount = 0;
  sound.position = 0;
  sound.layoutMapped = false;
  sound.md5Checked = false;
}

}  // namespace tonmerle
