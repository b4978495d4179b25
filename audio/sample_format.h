// The six PCM sample formats, their sizes, the 36 block conversion routines between them,
// the single-sample helpers and the channel-count conversion.
//
// Units used throughout audio/: `frames` = samples per channel, `samples` = interleaved
// values (frames x channels), `bytes` = bytes, rates in Hz. All samples are
// little-endian and interleaved.
#pragma once

#include <cstdint>

namespace tonmerle {

enum SampleFormat : int32_t {
  SAMPLE_NONE = 0,
  SAMPLE_INT8 = 1,  // unsigned byte, 128 is zero
  SAMPLE_INT16 = 2,
  SAMPLE_INT24 = 3,  // 3 packed bytes, least significant first
  SAMPLE_INT32 = 4,
  SAMPLE_FLOAT32 = 5,  // IEEE 754 single, full scale 1.0
  SAMPLE_FLOAT64 = 6,  // IEEE 754 double, full scale 1.0
};

// 0, 8, 16, 24, 32, 32, 64 for the formats 0..6; 0 for any other value.
uint16_t BitsPerSample(int32_t format);
// Bits per sample x count / 8, formed in unsigned 32-bit arithmetic. With count =
// channels this is the size of one frame.
uint32_t BytesForSamples(int32_t format, uint32_t count);

// Converts channels x frames consecutive samples of one fixed format into another.
using ConversionRoutine = void (*)(void* destination, const void* source, uint16_t channels,
                                   uint32_t frames);
// The routine for an ordered pair of formats 1..6; nullptr for any other value.
ConversionRoutine SelectConversionRoutine(int32_t from, int32_t to);

// Single samples; each moves the cursor past the sample it handles.
double ReadSampleAsDouble(int32_t format, const unsigned char*& cursor);
void WriteSampleFromDouble(int32_t format, unsigned char*& cursor, double value);
void CopySample(int32_t format, unsigned char*& destination, const unsigned char*& source);

// Changes the channel count of `frames` frames in `format` (rules: drop, mean, duplicate
// mono to stereo, or pad with silence). Source and destination must not overlap.
void ConvertChannels(void* destination, uint16_t outChannels, const void* source,
                     uint16_t inChannels, int32_t format, uint32_t frames);

}  // namespace tonmerle
