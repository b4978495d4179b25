// SampleConverter: turns blocks of interleaved samples of one description (format, rate,
// channels) into another. Format and channel changes are done here; a rate change goes
// through a libsoxr resampler, which holds input it has not yet turned into output and is
// drained with the flush operations at the end of the input.
//
// Order of use: SetConverterInput and SetConverterOutput; any number of ConvertFrames /
// ConvertBytes (each prepares the converter itself); FlushFrames / FlushBytes until it
// gives 0; then ResetSampleConverter or destruction.
//
// Units: frames (samples per channel), bytes, rates in Hz. Remainders of partial frames
// are ignored and the consumed count says what was taken.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/sample_format.h"

struct soxr;  // libsoxr's handle type (soxr_t is `struct soxr *`)

namespace tonmerle {

struct SampleConverter {
  soxr* resampler = nullptr;  // exists only while the rates differ and after preparation
  int32_t inFormat = SAMPLE_NONE;
  uint32_t inRate = 0;
  uint16_t inChannels = 0;
  int32_t outFormat = SAMPLE_NONE;
  uint32_t outRate = 0;
  uint16_t outChannels = 0;
  ConversionRoutine preRoutine = nullptr;     // input format -> resampler input type
  ConversionRoutine postRoutine = nullptr;    // resampler output type -> output format
  ConversionRoutine directRoutine = nullptr;  // input format -> output format, equal rates

  // Scratch blocks reused from call to call (channel block, pre and post blocks), so
  // that a steady stream of conversions allocates nothing after the first calls.
  std::vector<unsigned char> channelBlock;
  std::vector<unsigned char> preBlock;
  std::vector<unsigned char> postBlock;
  bool resamplerFailed = false;  // libsoxr reported an error; conversions give -1
  // A flush told libsoxr that the input has ended; libsoxr cannot take input after that
  // (it crashes), so further conversions give -1 until a reset or a new description.
  bool resamplerDrained = false;

  SampleConverter() = default;
  ~SampleConverter();
  SampleConverter(const SampleConverter&) = delete;
  SampleConverter& operator=(const SampleConverter&) = delete;
};

// The failure result of the conversion and flush operations below: the converter cannot
// run (a description field is 0, the resampler could not be made or has failed, input
// after a flush).
enum : int32_t { CONVERTER_FAILED = -1 };

// Deletes the resampler and clears the three routines; the descriptions stay.
void ResetSampleConverter(SampleConverter& converter);
// Replace a description; an equal description changes nothing (a running resampler keeps
// what it holds), another one resets the converter. Both give 1.
int32_t SetConverterInput(SampleConverter& converter, int32_t format, uint32_t rate,
                          uint16_t channels);
int32_t SetConverterOutput(SampleConverter& converter, int32_t format, uint32_t rate,
                           uint16_t channels);
// True when the converter can run: chooses the direct routine (equal rates) or creates the
// resampler. False when a description field is 0 or the resampler cannot be made.
[[nodiscard]] bool PrepareSampleConverter(SampleConverter& converter);
// Output frames produced, or CONVERTER_FAILED (also for input offered to a resampler that
// has been flushed). `consumed` (may be null) receives the input frames taken.
[[nodiscard]] int32_t ConvertFrames(SampleConverter& converter, void* output, uint32_t outFrames,
                                    const void* input, uint32_t inFrames, uint32_t* consumed);
// Output bytes produced, or CONVERTER_FAILED. `consumedBytes` (may be null) receives the
// input bytes taken.
[[nodiscard]] int32_t ConvertBytes(SampleConverter& converter, void* output, uint32_t outBytes,
                                   const void* input, uint32_t inBytes, uint32_t* consumedBytes);
// Frames (bytes) drained from the resampler, 0 once it is empty or at equal rates,
// CONVERTER_FAILED when the converter was never prepared or the resampler failed.
[[nodiscard]] int32_t FlushFrames(SampleConverter& converter, void* output, uint32_t outFrames);
[[nodiscard]] int32_t FlushBytes(SampleConverter& converter, void* output, uint32_t outBytes);

}  // namespace tonmerle
