#include "audio/sample_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

namespace tonmerle {

namespace {

// Scratch conversions (channels, pre and post) run over at most this many frames at a
// time, which bounds the scratch blocks whatever the caller offers.
constexpr uint32_t kChunkFrames = 4096;
// Frames offered to libsoxr beyond what the output room needs at the rate ratio, so that
// its filter never starves for want of a few frames.
constexpr double kFeedMargin = 64.0;
constexpr uint32_t kMaxResult = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

bool IsSampleFormat(int32_t format) { return format >= SAMPLE_INT8 && format <= SAMPLE_FLOAT64; }

// The libsoxr data type for a sample format and the routine that bridges the two, as
// `preRoutine` (toward libsoxr) or `postRoutine` (from libsoxr). Formats that libsoxr does
// not take (8 and 24 bits) go through 32-bit float on the input side.
struct ResamplerType {
  soxr_datatype_t type;
  uint32_t sampleBytes;
  bool viaFloat;
};

ResamplerType SelectResamplerType(int32_t format) {
  switch (format) {
    case SAMPLE_INT16:
      return {SOXR_INT16_I, 2, false};
    case SAMPLE_INT32:
      return {SOXR_INT32_I, 4, false};
    case SAMPLE_FLOAT64:
      return {SOXR_FLOAT64_I, 8, false};
    case SAMPLE_FLOAT32:
      return {SOXR_FLOAT32_I, 4, false};
    default:  // SAMPLE_INT8, SAMPLE_INT24
      return {SOXR_FLOAT32_I, 4, true};
  }
}

// The output side: libsoxr writes float, and integer formats are made from it by the
// library's own truncation rule. libsoxr's integer output would dither (randomly, so that
// two runs differ) or round, and a resampled output would not match the same decode in
// float.
ResamplerType SelectResamplerOutputType(int32_t format) {
  if (format == SAMPLE_FLOAT64) return {SOXR_FLOAT64_I, 8, false};
  return {SOXR_FLOAT32_I, 4, format != SAMPLE_FLOAT32};
}

// Grows a scratch block to at least `bytes`; it never shrinks, so a steady stream of
// calls of the same size allocates only on the first one. May throw std::bad_alloc.
unsigned char* Scratch(std::vector<unsigned char>& block, size_t bytes) {
  if (block.size() < bytes) block.resize(bytes);
  return block.data();
}

bool SameDescription(int32_t format, uint32_t rate, uint16_t channels, int32_t heldFormat,
                     uint32_t heldRate, uint16_t heldChannels) {
  return format == heldFormat && rate == heldRate && channels == heldChannels;
}

// Equal rates: channels and format changed in chunks straight into the caller's output.
uint32_t ConvertDirect(SampleConverter& c, unsigned char* output, const unsigned char* input,
                       uint32_t frames) {
  const size_t inFrameBytes = BytesForSamples(c.inFormat, c.inChannels);
  const size_t outFrameBytes = BytesForSamples(c.outFormat, c.outChannels);
  if (c.inChannels == c.outChannels) {
    c.directRoutine(output, input, c.outChannels, frames);
    return frames;
  }
  const size_t mixedFrameBytes = BytesForSamples(c.inFormat, c.outChannels);
  unsigned char* block = Scratch(c.channelBlock, std::min(frames, kChunkFrames) * mixedFrameBytes);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, kChunkFrames);
    ConvertChannels(block, c.outChannels, input + done * inFrameBytes, c.inChannels, c.inFormat, n);
    c.directRoutine(output + done * outFrameBytes, block, c.outChannels, n);
    done += n;
  }
  return frames;
}

// Different rates: each chunk of input is brought to `outChannels` channels (in the input
// format) and to libsoxr's input type, then fed until libsoxr has taken it or the output
// room is full. Gives the frames produced, or -1 when libsoxr reports an error.
int32_t ConvertResampled(SampleConverter& c, unsigned char* output, uint32_t outFrames,
                         const unsigned char* input, uint32_t inFrames, uint32_t* consumed) {
  const ResamplerType inType = SelectResamplerType(c.inFormat);
  const ResamplerType outType = SelectResamplerOutputType(c.outFormat);
  const size_t inFrameBytes = BytesForSamples(c.inFormat, c.inChannels);
  const size_t mixedFrameBytes = BytesForSamples(c.inFormat, c.outChannels);
  const size_t soxrInFrameBytes = static_cast<size_t>(inType.sampleBytes) * c.outChannels;
  const size_t soxrOutFrameBytes = static_cast<size_t>(outType.sampleBytes) * c.outChannels;
  const size_t outFrameBytes = BytesForSamples(c.outFormat, c.outChannels);
  const double ratio = static_cast<double>(c.inRate) / c.outRate;

  uint32_t taken = 0;
  uint32_t produced = 0;
  bool stalled = false;
  while (taken < inFrames && produced < outFrames && !stalled) {
    // Offer about what the remaining room needs, so that little conversion work is spent
    // on input that libsoxr would not take in this call.
    const double wanted = std::ceil((outFrames - produced) * ratio) + kFeedMargin;
    const uint32_t chunk = static_cast<uint32_t>(
        std::min<double>({wanted, static_cast<double>(inFrames - taken), kChunkFrames}));

    const unsigned char* source = input + static_cast<size_t>(taken) * inFrameBytes;
    if (c.inChannels != c.outChannels) {
      unsigned char* block = Scratch(c.channelBlock, chunk * mixedFrameBytes);
      ConvertChannels(block, c.outChannels, source, c.inChannels, c.inFormat, chunk);
      source = block;
    }
    if (c.preRoutine != nullptr) {
      unsigned char* block = Scratch(c.preBlock, chunk * soxrInFrameBytes);
      c.preRoutine(block, source, c.outChannels, chunk);
      source = block;
    }

    uint32_t chunkTaken = 0;
    while (chunkTaken < chunk && produced < outFrames) {
      uint32_t room = outFrames - produced;
      unsigned char* target = output + static_cast<size_t>(produced) * outFrameBytes;
      if (c.postRoutine != nullptr) {
        room = std::min(room, kChunkFrames);
        target = Scratch(c.postBlock, room * soxrOutFrameBytes);
      }
      size_t inDone = 0;
      size_t outDone = 0;
      if (soxr_process(c.resampler, source + chunkTaken * soxrInFrameBytes, chunk - chunkTaken,
                       &inDone, target, room, &outDone) != nullptr) {
        c.resamplerFailed = true;
        return CONVERTER_FAILED;
      }
      if (c.postRoutine != nullptr && outDone != 0) {
        c.postRoutine(output + static_cast<size_t>(produced) * outFrameBytes, target, c.outChannels,
                      static_cast<uint32_t>(outDone));
      }
      chunkTaken += static_cast<uint32_t>(inDone);
      produced += static_cast<uint32_t>(outDone);
      // A resampler that neither takes nor gives would keep this loop going for ever.
      if (inDone == 0 && outDone == 0) {
        stalled = true;
        break;
      }
    }
    taken += chunkTaken;
  }
  *consumed = taken;
  return static_cast<int32_t>(produced);
}

}  // namespace

SampleConverter::~SampleConverter() { ResetSampleConverter(*this); }

void ResetSampleConverter(SampleConverter& converter) {
  if (converter.resampler != nullptr) {
    soxr_delete(converter.resampler);
    converter.resampler = nullptr;
  }
  converter.preRoutine = nullptr;
  converter.postRoutine = nullptr;
  converter.directRoutine = nullptr;
  converter.resamplerFailed = false;
  converter.resamplerDrained = false;
}

int32_t SetConverterInput(SampleConverter& converter, int32_t format, uint32_t rate,
                          uint16_t channels) {
  if (SameDescription(format, rate, channels, converter.inFormat, converter.inRate,
                      converter.inChannels)) {
    return 1;
  }
  converter.inFormat = format;
  converter.inRate = rate;
  converter.inChannels = channels;
  ResetSampleConverter(converter);
  return 1;
}

int32_t SetConverterOutput(SampleConverter& converter, int32_t format, uint32_t rate,
                           uint16_t channels) {
  if (SameDescription(format, rate, channels, converter.outFormat, converter.outRate,
                      converter.outChannels)) {
    return 1;
  }
  converter.outFormat = format;
  converter.outRate = rate;
  converter.outChannels = channels;
  ResetSampleConverter(converter);
  return 1;
}

bool PrepareSampleConverter(SampleConverter& converter) {
  SampleConverter& c = converter;
  if (c.resampler != nullptr) return !c.resamplerFailed;
  if (c.inFormat == 0 || c.inRate == 0 || c.inChannels == 0 || c.outFormat == 0 || c.outRate == 0 ||
      c.outChannels == 0) {
    return false;
  }
  if (!IsSampleFormat(c.inFormat) || !IsSampleFormat(c.outFormat)) return false;

  if (c.inRate == c.outRate) {
    c.directRoutine = SelectConversionRoutine(c.inFormat, c.outFormat);
    return true;
  }

  const ResamplerType inType = SelectResamplerType(c.inFormat);
  const ResamplerType outType = SelectResamplerOutputType(c.outFormat);
  const soxr_io_spec_t io = soxr_io_spec(inType.type, outType.type);
  // One thread per resampler: the engine runs one converter per worker, one worker per
  // core, and a thread team in each (num_threads 0) would crowd the cores and, measured,
  // runs slower even alone. This is libsoxr's default, stated so that it stays so.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(static_cast<double>(c.inRate), static_cast<double>(c.outRate),
                                 c.outChannels, &error, &io, nullptr, &runtime);
  if (resampler == nullptr || error != nullptr) {
    if (resampler != nullptr) soxr_delete(resampler);
    return false;
  }
  c.resampler = resampler;
  c.preRoutine = inType.viaFloat ? SelectConversionRoutine(c.inFormat, SAMPLE_FLOAT32) : nullptr;
  c.postRoutine = outType.viaFloat ? SelectConversionRoutine(SAMPLE_FLOAT32, c.outFormat) : nullptr;
  c.directRoutine = nullptr;
  c.resamplerFailed = false;
  return true;
}

int32_t ConvertFrames(SampleConverter& converter, void* output, uint32_t outFrames,
                      const void* input, uint32_t inFrames, uint32_t* consumed) {
  if (!PrepareSampleConverter(converter)) return CONVERTER_FAILED;
  // The result must stay a non-negative 32-bit count.
  outFrames = std::min(outFrames, kMaxResult);
  auto* out = static_cast<unsigned char*>(output);
  const auto* in = static_cast<const unsigned char*>(input);
  try {
    uint32_t taken = 0;
    int32_t produced = 0;
    if (converter.resampler != nullptr) {
      if (converter.resamplerDrained) return CONVERTER_FAILED;
      if (outFrames != 0 && inFrames != 0) {
        produced = ConvertResampled(converter, out, outFrames, in, inFrames, &taken);
        if (produced < 0) return CONVERTER_FAILED;
      }
    } else {
      taken = std::min(inFrames, outFrames);
      produced = static_cast<int32_t>(ConvertDirect(converter, out, in, taken));
    }
    if (consumed != nullptr) *consumed = taken;
    return produced;
  } catch (const std::bad_alloc&) {
    return CONVERTER_FAILED;
  }
}

int32_t ConvertBytes(SampleConverter& converter, void* output, uint32_t outBytes, const void* input,
                     uint32_t inBytes, uint32_t* consumedBytes) {
  if (!PrepareSampleConverter(converter)) return CONVERTER_FAILED;
  const uint32_t inFrameBytes = BytesForSamples(converter.inFormat, converter.inChannels);
  const uint32_t outFrameBytes = BytesForSamples(converter.outFormat, converter.outChannels);
  if (inFrameBytes == 0 || outFrameBytes == 0) return CONVERTER_FAILED;
  // Keep the byte result representable as well as the frame result.
  const uint32_t outFrames = std::min(outBytes / outFrameBytes, kMaxResult / outFrameBytes);
  uint32_t consumed = 0;
  const int32_t r =
      ConvertFrames(converter, output, outFrames, input, inBytes / inFrameBytes, &consumed);
  if (r < 0) return r;
  if (consumedBytes != nullptr) *consumedBytes = consumed * inFrameBytes;
  return r * static_cast<int32_t>(outFrameBytes);
}

int32_t FlushFrames(SampleConverter& converter, void* output, uint32_t outFrames) {
  SampleConverter& c = converter;
  if (c.resampler == nullptr) return c.directRoutine != nullptr ? 0 : CONVERTER_FAILED;
  if (c.resamplerFailed) return CONVERTER_FAILED;
  outFrames = std::min(outFrames, kMaxResult);
  const size_t outFrameBytes = BytesForSamples(c.outFormat, c.outChannels);
  const size_t soxrOutFrameBytes =
      static_cast<size_t>(SelectResamplerOutputType(c.outFormat).sampleBytes) * c.outChannels;
  auto* out = static_cast<unsigned char*>(output);
  try {
    uint32_t produced = 0;
    while (produced < outFrames) {
      uint32_t room = outFrames - produced;
      unsigned char* target = out + static_cast<size_t>(produced) * outFrameBytes;
      if (c.postRoutine != nullptr) {
        room = std::min(room, kChunkFrames);
        target = Scratch(c.postBlock, room * soxrOutFrameBytes);
      }
      size_t outDone = 0;
      c.resamplerDrained = true;
      if (soxr_process(c.resampler, nullptr, 0, nullptr, target, room, &outDone) != nullptr) {
        c.resamplerFailed = true;
        return CONVERTER_FAILED;
      }
      if (c.postRoutine != nullptr && outDone != 0) {
        c.postRoutine(out + static_cast<size_t>(produced) * outFrameBytes, target, c.outChannels,
                      static_cast<uint32_t>(outDone));
      }
      produced += static_cast<uint32_t>(outDone);
      if (outDone < room) break;  // everything held has come out
    }
    return static_cast<int32_t>(produced);
  } catch (const std::bad_alloc&) {
    return CONVERTER_FAILED;
  }
}

int32_t FlushBytes(SampleConverter& converter, void* output, uint32_t outBytes) {
  if (converter.resampler == nullptr && converter.directRoutine == nullptr) return CONVERTER_FAILED;
  const uint32_t frameBytes = BytesForSamples(converter.outFormat, converter.outChannels);
  if (frameBytes == 0) return CONVERTER_FAILED;
  const uint32_t frames = std::min(outBytes / frameBytes, kMaxResult / frameBytes);
  const int32_t r = FlushFrames(converter, output, frames);
  return r < 0 ? r : r * static_cast<int32_t>(frameBytes);
}

}  // namespace tonmerle
