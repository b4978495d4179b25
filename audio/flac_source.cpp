#include "audio/flac_source.h"

#include <FLAC/stream_decoder.h>
#include <nettle/md5.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/sample_format.h"
#include "platform/byte_order.h"

namespace tonmerle {

static_assert(std::endian::native == std::endian::little,
              "samples are written as little-endian memory images");

struct FlacSourceState {
  FLAC__StreamDecoder* decoder = nullptr;
  File file;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint32_t bits = 0;
  uint32_t shift = 0;       // container bits - stream bits
  uint32_t frameBytes = 0;  // of the frames we give
  uint32_t maxBlock = 0;    // STREAMINFO's largest frame, in frames
  bool lengthKnown = false;
  uint64_t frameCount = 0;
  uint64_t decoded = 0;  // frames taken from libFLAC (given or held)
  bool sawInfo = false;
  bool md5Checked = false;
  unsigned char expectedMd5[16] = {};
  md5_ctx md5{};
  std::vector<unsigned char> md5Samples;  // samples in FLAC's layout where ours differs

  // The read in progress: the write callback puts what fits here and holds the rest.
  unsigned char* out = nullptr;
  uint32_t room = 0;   // frames
  uint32_t wrote = 0;  // frames
  std::vector<unsigned char> held;
  size_t heldAt = 0;  // bytes of `held` already given

  bool damaged = false;
  bool lostSync = false;  // libFLAC lost the sync; a frame found after it means damage
  bool ended = false;     // no frame will come any more

  ~FlacSourceState() {
    if (decoder != nullptr) {
      FLAC__stream_decoder_finish(decoder);
      FLAC__stream_decoder_delete(decoder);
    }
  }
};

namespace {

// Stereo into 16-bit frames, the common case, by hand in SSE2 (part of every x86-64 CPU):
// eight frames a round, each sample shifted up and packed (it fits 16 bits, so the pack's
// saturation never acts), the two channels then interleaved. The tail, and every other
// CPU, by the plain loop.
void InterleaveStereo16(int16_t* to, const FLAC__int32* left, const FLAC__int32* right,
                        uint32_t count, uint32_t shift) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
  const auto load = [by](const FLAC__int32* p) {
    return _mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), by);
  };
  for (; i + 8 <= count; i += 8) {
    const __m128i l = _mm_packs_epi32(load(left + i), load(left + i + 4));
    const __m128i r = _mm_packs_epi32(load(right + i), load(right + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i + 8), _mm_unpackhi_epi16(l, r));
  }
#endif
  for (; i < count; ++i) {
    to[2 * i] = static_cast<int16_t>(static_cast<uint32_t>(left[i]) << shift);
    to[2 * i + 1] = static_cast<int16_t>(static_cast<uint32_t>(right[i]) << shift);
  }
}

// Planar 32-bit samples [from, from + count) of each channel into interleaved frames of
// the container T (int16_t or int32_t), shifted up by `shift`.
template <typename T>
void Interleave(unsigned char* out, const FLAC__int32* const planes[], uint16_t channels,
                uint32_t from, uint32_t count, uint32_t shift) {
  T* to = reinterpret_cast<T*>(out);
  if constexpr (sizeof(T) == 2) {
    if (channels == 2)
      return InterleaveStereo16(to, planes[0] + from, planes[1] + from, count, shift);
  }
  for (uint16_t c = 0; c < channels; ++c) {
    const FLAC__int32* plane = planes[c] + from;
    for (uint32_t i = 0; i < count; ++i) {
      to[static_cast<size_t>(i) * channels + c] =
          static_cast<T>(static_cast<uint32_t>(plane[i]) << shift);
    }
  }
}

// The same into packed 24-bit samples.
void Interleave24(unsigned char* out, const FLAC__int32* const planes[], uint16_t channels,
                  uint32_t from, uint32_t count, uint32_t shift) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint16_t c = 0; c < channels; ++c, out += 3) {
      const uint32_t v = static_cast<uint32_t>(planes[c][from + i]) << shift;
      out[0] = static_cast<unsigned char>(v);
      out[1] = static_cast<unsigned char>(v >> 8);
      out[2] = static_cast<unsigned char>(v >> 16);
    }
  }
}

void Put(FlacSourceState& s, unsigned char* out, const FLAC__int32* const planes[], uint32_t from,
         uint32_t count) {
  switch (s.frameBytes / s.channels) {
    case 2:
      Interleave<int16_t>(out, planes, s.channels, from, count, s.shift);
      break;
    case 3:
      Interleave24(out, planes, s.channels, from, count, s.shift);
      break;
    default:
      Interleave<int32_t>(out, planes, s.channels, from, count, s.shift);
      break;
  }
  // 16, 24 and 32 bits: the frames as given are FLAC's layout for the signature.
  if (s.md5Checked && s.shift == 0) {
    md5_update(&s.md5, static_cast<size_t>(count) * s.frameBytes, out);
  }
}

// Adds `count` frames to the signature in FLAC's layout where ours differs (depths that
// are not a whole number of bytes, and 8 bits): each sample as a signed little-endian
// integer of (bits + 7) / 8 bytes.
void AddToMd5(FlacSourceState& s, const FLAC__int32* const planes[], uint32_t count) {
  const uint32_t bytes = (s.bits + 7) / 8;
  s.md5Samples.resize(static_cast<size_t>(count) * s.channels * bytes);
  unsigned char* out = s.md5Samples.data();
  for (uint32_t i = 0; i < count; ++i) {
    for (uint16_t c = 0; c < s.channels; ++c) {
      const auto v = static_cast<uint32_t>(planes[c][i]);
      for (uint32_t b = 0; b < bytes; ++b) *out++ = static_cast<unsigned char>(v >> (8 * b));
    }
  }
  md5_update(&s.md5, s.md5Samples.size(), s.md5Samples.data());
}

FLAC__StreamDecoderReadStatus ReadInput(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* bytes, void* context) {
  auto& s = *static_cast<FlacSourceState*>(context);
  const auto ask = static_cast<uint32_t>(std::min<size_t>(*bytes, 1u << 20));
  const int64_t got = s.file.Read(buffer, ask);
  if (got < 0) {
    *bytes = 0;
    s.damaged = true;  // a read error: what follows is not known
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = static_cast<size_t>(got);
  return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus TakeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const planes[], void* context) {
  auto& s = *static_cast<FlacSourceState*>(context);
  // A frame after lost sync means audio was passed over; a frame of another layout than
  // STREAMINFO's cannot be given in the same format.
  if (s.damaged || s.lostSync || frame->header.channels != s.channels ||
      frame->header.bits_per_sample != s.bits) {
    s.damaged = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  uint32_t take = frame->header.blocksize;
  // Frames past the length STREAMINFO states are not given.
  if (s.lengthKnown)
    take = static_cast<uint32_t>(std::min<uint64_t>(take, s.frameCount - s.decoded));
  s.decoded += take;
  if (s.lengthKnown && s.decoded == s.frameCount) s.ended = true;
  const uint32_t direct = std::min(take, s.room - s.wrote);
  Put(s, s.out + static_cast<size_t>(s.wrote) * s.frameBytes, planes, 0, direct);
  s.wrote += direct;
  if (direct < take) {
    s.held.resize(static_cast<size_t>(take - direct) * s.frameBytes);
    s.heldAt = 0;
    Put(s, s.held.data(), planes, direct, take - direct);
  }
  if (s.md5Checked && s.shift != 0) AddToMd5(s, planes, take);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void TakeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* context) {
  auto& s = *static_cast<FlacSourceState*>(context);
  if (block->type != FLAC__METADATA_TYPE_STREAMINFO || s.sawInfo) return;
  const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
  s.sawInfo = true;
  s.rate = info.sample_rate;
  s.channels = static_cast<uint16_t>(info.channels);
  s.bits = info.bits_per_sample;
  s.maxBlock = info.max_blocksize;
  s.lengthKnown = info.total_samples != 0;
  s.frameCount = info.total_samples;
  std::memcpy(s.expectedMd5, info.md5sum, 16);
  static const unsigned char kUnset[16] = {};
  s.md5Checked = std::memcmp(s.expectedMd5, kUnset, 16) != 0;
}

void TakeError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* context) {
  auto& s = *static_cast<FlacSourceState*>(context);
  if (status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC) {
    s.lostSync = true;  // damage only if a frame follows (trailing bytes are not)
  } else {
    s.damaged = true;
  }
}

}  // namespace

FlacSource::FlacSource() = default;
FlacSource::~FlacSource() { CloseFlacSource(*this); }

bool StartsAsFlac(File& file) {
  unsigned char head[10];
  if (!file.Seek(0, SEEK_SET)) return false;
  const int64_t got = file.Read(head, sizeof head);
  bool flac = got >= 4 && std::memcmp(head, "fLaC", 4) == 0;
  if (!flac && got == 10 && std::memcmp(head, "ID3", 3) == 0) {
    // ID3v2: a 10-byte header, a sync-safe size, and 10 bytes more with a footer.
    const uint64_t at = 10 + uint64_t{GetSyncSafe32(head + 6)} + ((head[5] & 0x10) != 0 ? 10 : 0);
    unsigned char magic[4];
    flac = file.Seek(static_cast<int64_t>(at), SEEK_SET) && file.Read(magic, 4) == 4 &&
           std::memcmp(magic, "fLaC", 4) == 0;
  }
  return file.Seek(0, SEEK_SET) && flac;
}

int32_t OpenFlacSource(FlacSource& flac, File file) {
  CloseFlacSource(flac);
  auto state = std::unique_ptr<FlacSourceState>(new (std::nothrow) FlacSourceState);
  if (!state) return FLAC_NOT_READABLE;
  state->file = std::move(file);
  state->decoder = FLAC__stream_decoder_new();
  if (state->decoder == nullptr) return FLAC_NOT_READABLE;
  if (FLAC__stream_decoder_init_stream(state->decoder, &ReadInput, nullptr, nullptr, nullptr,
                                       nullptr, &TakeFrame, &TakeMetadata, &TakeError,
                                       state.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
      !FLAC__stream_decoder_process_until_end_of_metadata(state->decoder)) {
    return FLAC_NOT_READABLE;
  }
  FlacSourceState& s = *state;
  if (!s.sawInfo || s.damaged || s.channels < 1 || s.channels > 8 || s.bits < 4 || s.bits > 32 ||
      s.rate == 0) {
    return FLAC_NOT_READABLE;
  }
  const int32_t format = s.bits <= 16 ? SAMPLE_INT16 : s.bits <= 24 ? SAMPLE_INT24 : SAMPLE_INT32;
  s.shift = BitsPerSample(format) - s.bits;
  s.frameBytes = BytesForSamples(format, s.channels);
  if (s.md5Checked) md5_init(&s.md5);
  flac.sampleFormat = format;
  flac.sampleRate = s.rate;
  flac.channels = s.channels;
  flac.bitsPerSample = s.bits;
  flac.lengthKnown = s.lengthKnown;
  flac.frameCount = s.frameCount;
  flac.md5Checked = s.md5Checked;
  flac.position = 0;
  s.ended = s.lengthKnown && s.frameCount == 0;
  flac.state = std::move(state);
  return FLAC_OK;
}

int32_t ReadFlacFrames(FlacSource& flac, void* buffer, uint32_t frames) {
  if (!flac.state || flac.state->frameBytes == 0) return FLAC_NOT_OPEN;
  FlacSourceState& s = *flac.state;
  // One call stays within what an int32_t counts in bytes.
  frames = std::min<uint32_t>(frames, 0x7FFFFFFFu / s.frameBytes);
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t produced = 0;
  if (s.heldAt < s.held.size()) {
    const auto heldFrames = static_cast<uint32_t>((s.held.size() - s.heldAt) / s.frameBytes);
    produced = std::min(frames, heldFrames);
    std::memcpy(out, s.held.data() + s.heldAt, static_cast<size_t>(produced) * s.frameBytes);
    s.heldAt += static_cast<size_t>(produced) * s.frameBytes;
  }
  while (produced < frames && !s.ended && !s.damaged) {
    // Rather than split a frame that might not fit, give what there is: the caller asks
    // again, and no frame is copied twice.
    if (produced > 0 && frames - produced < s.maxBlock) break;
    s.out = out + static_cast<size_t>(produced) * s.frameBytes;
    s.room = frames - produced;
    s.wrote = 0;
    const bool going = FLAC__stream_decoder_process_single(s.decoder);
    produced += s.wrote;
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(s.decoder);
    if (!going || state == FLAC__STREAM_DECODER_END_OF_STREAM ||
        state == FLAC__STREAM_DECODER_ABORTED) {
      s.ended = true;
    }
  }
  s.out = nullptr;
  flac.position += produced;
  return static_cast<int32_t>(produced);
}

int32_t FinishFlacSource(FlacSource& flac) {
  if (!flac.state) return FLAC_DAMAGED;
  FlacSourceState& s = *flac.state;
  if (s.damaged) return FLAC_DAMAGED;
  if (flac.lengthKnown && flac.position < flac.frameCount) return FLAC_SHORT;
  if (flac.md5Checked) {
    unsigned char digest[16];
    md5_digest(&s.md5, sizeof digest, digest);
    flac.md5Checked = false;  // the digest is taken once
    if (std::memcmp(digest, s.expectedMd5, 16) != 0) return FLAC_MD5_MISMATCH;
  }
  return FLAC_OK;
}

void CloseFlacSource(FlacSource& flac) {
  flac.state.reset();
  flac.sampleFormat = SAMPLE_NONE;
  flac.sampleRate = 0;
  flac.channels = 0;
  flac.bitsPerSample = 0;
  flac.lengthKnown = false;
  flac.frameCount = 0;
  flac.position = 0;
  flac.md5Checked = false;
}

}  // namespace tonmerle
