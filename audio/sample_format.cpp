#include "audio/sample_format.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tonmerle {

static_assert(std::endian::native == std::endian::little,
              "samples are moved as little-endian memory images");

namespace {

// Every format is described at compile time by a small traits type, so that each of the
// 36 routines is one tight loop with no per-sample dispatch.
//
// Integer formats: Load gives the signed sample value s, Store takes one.
// Float formats: Load gives the value, Store takes it.

struct Int8 {
  static constexpr int kBits = 8;
  static constexpr bool kFloat = false;
  static int32_t Load(const unsigned char* p) { return static_cast<int32_t>(p[0]) - 128; }
  static void Store(unsigned char* p, int32_t s) {
    p[0] = static_cast<unsigned char>((s + 128) & 0xFF);
  }
};

struct Int16 {
  static constexpr int kBits = 16;
  static constexpr bool kFloat = false;
  static int32_t Load(const unsigned char* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(unsigned char* p, int32_t s) {
    const auto v = static_cast<int16_t>(s);
    std::memcpy(p, &v, sizeof v);
  }
};

struct Int24 {
  static constexpr int kBits = 24;
  static constexpr bool kFloat = false;
  static int32_t Load(const unsigned char* p) {
    // Assemble in the top three bytes, then shift back to sign-extend.
    const uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                       (static_cast<uint32_t>(p[2]) << 24);
    return static_cast<int32_t>(u) >> 8;
  }
  static void Store(unsigned char* p, int32_t s) {
    const auto u = static_cast<uint32_t>(s);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
  }
};

struct Int32 {
  static constexpr int kBits = 32;
  static constexpr bool kFloat = false;
  static int32_t Load(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(unsigned char* p, int32_t s) { std::memcpy(p, &s, sizeof s); }
};

struct Float32 {
  static constexpr int kBits = 32;
  static constexpr bool kFloat = true;
  static double Load(const unsigned char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(unsigned char* p, double v) {
    const auto f = static_cast<float>(v);
    std::memcpy(p, &f, sizeof f);
  }
};

struct Float64 {
  static constexpr int kBits = 64;
  static constexpr bool kFloat = true;
  static double Load(const unsigned char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(unsigned char* p, double v) { std::memcpy(p, &v, sizeof v); }
};

// Full scale of an integer format: 2^(bits-1).
template <int Bits>
constexpr double kFullScale = static_cast<double>(1ull << (Bits - 1));

// Scale a real value to an integer format: clip to [-full scale, full scale - 1], then
// truncate toward zero. NaN carries no level at all and becomes silence rather than an
// undefined conversion. Written as selects, not branches, so that the loops vectorise.
//
// Real is double, or float where that gives the same result: a float32 sample times a
// power of two is exact in float, and the limits of the 8-, 16- and 24-bit formats are
// exact floats, so the comparisons and the truncation come out as in double.
template <int Bits, typename Real = double>
inline int32_t ClipToInteger(Real v) {
  constexpr Real kScale = static_cast<Real>(kFullScale<Bits>);
  constexpr Real kTop = static_cast<Real>(kFullScale<Bits> - 1.0);
  Real x = v * kScale;
  x = x == x ? x : Real(0);
  x = x > kTop ? kTop : x;
  x = x < -kScale ? -kScale : x;
  return static_cast<int32_t>(x);
}

// Float32 to Int16, the decode's usual output and its last cost per sample, by hand in
// SSE2 (part of every x86-64 CPU): eight samples a round, the same rule and the same bits
// as ClipToInteger<16, float>, which does the tail and every other CPU. Per four samples:
// scale (exact: a power of two), NaN to +0 (a NaN is unordered with itself), clip at the
// top, truncate toward zero, and pack to 16 bits with signed saturation. The pack clips
// the bottom: what lies below -32768 truncates to a lower 32-bit integer, or to
// 0x80000000 when it is beyond 32 bits (-inf included), and saturates to -32768 either
// way. The top must be clipped first because a value beyond 32 bits would also come out
// as 0x80000000.
void FloatToInt16(unsigned char* out, const unsigned char* in, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 top = _mm_set1_ps(32767.0f);
  for (; i + 8 <= count; i += 8) {
    __m128 low = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(in + 4 * i)), scale);
    __m128 high = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(in + 4 * i + 16)), scale);
    low = _mm_and_ps(low, _mm_cmpord_ps(low, low));
    high = _mm_and_ps(high, _mm_cmpord_ps(high, high));
    low = _mm_min_ps(low, top);
    high = _mm_min_ps(high, top);
    const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(low), _mm_cvttps_epi32(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
  }
#endif
  for (; i < count; ++i) {
    float v;
    std::memcpy(&v, in + 4 * i, sizeof v);
    const auto s = static_cast<int16_t>(ClipToInteger<16, float>(v));
    std::memcpy(out + 2 * i, &s, sizeof s);
  }
}

template <typename From, typename To>
void Convert(void* destination, const void* source, uint16_t channels, uint32_t frames) {
  constexpr size_t kFromBytes = From::kBits / 8;
  constexpr size_t kToBytes = To::kBits / 8;
  const size_t count = static_cast<size_t>(channels) * frames;
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);

  if constexpr (std::is_same_v<From, To>) {
    if (count != 0) std::memmove(out, in, count * kFromBytes);
  } else if constexpr (!From::kFloat && !To::kFloat) {
    for (size_t i = 0; i < count; ++i) {
      const int32_t s = From::Load(in + i * kFromBytes);
      if constexpr (From::kBits > To::kBits) {
        To::Store(out + i * kToBytes, s >> (From::kBits - To::kBits));
      } else {
        // Shift the unsigned image: the low bits become 0 and the sign stays on top.
        To::Store(out + i * kToBytes,
                  static_cast<int32_t>(static_cast<uint32_t>(s) << (To::kBits - From::kBits)));
      }
    }
  } else if constexpr (!From::kFloat && To::kFloat) {
    constexpr double kStep = 1.0 / kFullScale<From::kBits>;
    for (size_t i = 0; i < count; ++i) {
      To::Store(out + i * kToBytes, From::Load(in + i * kFromBytes) * kStep);
    }
  } else if constexpr (From::kFloat && !To::kFloat) {
    if constexpr (From::kBits == 32 && To::kBits == 16) {
      FloatToInt16(out, in, count);
    } else if constexpr (From::kBits == 32 && To::kBits <= 24) {
      for (size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, in + i * kFromBytes, sizeof v);
        To::Store(out + i * kToBytes, ClipToInteger<To::kBits, float>(v));
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        To::Store(out + i * kToBytes, ClipToInteger<To::kBits>(From::Load(in + i * kFromBytes)));
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      To::Store(out + i * kToBytes, From::Load(in + i * kFromBytes));
    }
  }
}

template <typename From>
constexpr ConversionRoutine kRow[6] = {
    &Convert<From, Int8>,  &Convert<From, Int16>,   &Convert<From, Int24>,
    &Convert<From, Int32>, &Convert<From, Float32>, &Convert<From, Float64>,
};

constexpr const ConversionRoutine* kRoutines[6] = {
    kRow<Int8>, kRow<Int16>, kRow<Int24>, kRow<Int32>, kRow<Float32>, kRow<Float64>,
};

bool IsSampleFormat(int32_t format) { return format >= SAMPLE_INT8 && format <= SAMPLE_FLOAT64; }

}  // namespace

uint16_t BitsPerSample(int32_t format) {
  static constexpr uint16_t kBits[7] = {0, 8, 16, 24, 32, 32, 64};
  if (format < SAMPLE_NONE || format > SAMPLE_FLOAT64) return 0;
  return kBits[format];
}

uint32_t BytesForSamples(int32_t format, uint32_t count) {
  return static_cast<uint32_t>(BitsPerSample(format) * count) / 8u;
}

ConversionRoutine SelectConversionRoutine(int32_t from, int32_t to) {
  if (!IsSampleFormat(from) || !IsSampleFormat(to)) return nullptr;
  return kRoutines[from - 1][to - 1];
}

double ReadSampleAsDouble(int32_t format, const unsigned char*& cursor) {
  double v = 0.0;
  switch (format) {
    case SAMPLE_INT8:
      v = Int8::Load(cursor) / kFullScale<8>;
      break;
    case SAMPLE_INT16:
      v = Int16::Load(cursor) / kFullScale<16>;
      break;
    case SAMPLE_INT24:
      v = Int24::Load(cursor) / kFullScale<24>;
      break;
    case SAMPLE_INT32:
      v = Int32::Load(cursor) / kFullScale<32>;
      break;
    case SAMPLE_FLOAT32:
      v = Float32::Load(cursor);
      break;
    case SAMPLE_FLOAT64:
      v = Float64::Load(cursor);
      break;
    default:
      return 0.0;
  }
  cursor += BitsPerSample(format) / 8;
  return v;
}

void WriteSampleFromDouble(int32_t format, unsigned char*& cursor, double value) {
  switch (format) {
    case SAMPLE_INT8:
      Int8::Store(cursor, ClipToInteger<8>(value));
      break;
    case SAMPLE_INT16:
      Int16::Store(cursor, ClipToInteger<16>(value));
      break;
    case SAMPLE_INT24:
      Int24::Store(cursor, ClipToInteger<24>(value));
      break;
    case SAMPLE_INT32:
      Int32::Store(cursor, ClipToInteger<32>(value));
      break;
    case SAMPLE_FLOAT32:
      Float32::Store(cursor, value);
      break;
    case SAMPLE_FLOAT64:
      Float64::Store(cursor, value);
      break;
    default:
      return;
  }
  cursor += BitsPerSample(format) / 8;
}

void CopySample(int32_t format, unsigned char*& destination, const unsigned char*& source) {
  const size_t bytes = BitsPerSample(format) / 8;
  std::memcpy(destination, source, bytes);
  destination += bytes;
  source += bytes;
}

void ConvertChannels(void* destination, uint16_t outChannels, const void* source,
                     uint16_t inChannels, int32_t format, uint32_t frames) {
  if (!IsSampleFormat(format) || inChannels == 0) return;
  const size_t sampleBytes = BitsPerSample(format) / 8;
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);

  // The mean of every input channel of the frame at `frame`, summed in channel order.
  const auto mean = [&](const unsigned char* frame) {
    double sum = 0.0;
    for (uint16_t c = 0; c < inChannels; ++c) sum += ReadSampleAsDouble(format, frame);
    return sum / inChannels;
  };

  for (uint32_t f = 0; f < frames; ++f) {
    const unsigned char* frame = in;
    if (outChannels < inChannels) {
      if (outChannels % 2 == 0) {
        for (uint16_t c = 0; c < outChannels; ++c) CopySample(format, out, in);
      } else if (outChannels == 1) {
        WriteSampleFromDouble(format, out, mean(frame));
      } else {
        for (uint16_t c = 0; c + 1 < outChannels; ++c) CopySample(format, out, in);
        if (inChannels % 2 == 1) {
          const unsigned char* last = frame + (inChannels - 1) * sampleBytes;
          CopySample(format, out, last);
        } else {
          WriteSampleFromDouble(format, out, mean(frame));
        }
      }
    } else if (inChannels == 1 && outChannels == 2) {
      const unsigned char* again = in;
      CopySample(format, out, in);
      CopySample(format, out, again);
    } else {
      for (uint16_t c = 0; c < inChannels; ++c) CopySample(format, out, in);
      for (uint16_t c = inChannels; c < outChannels; ++c) WriteSampleFromDouble(format, out, 0.0);
    }
    in = frame + inChannels * sampleBytes;
  }
}

}  // namespace tonmerle
