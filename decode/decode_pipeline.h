// The decode pipeline: one Ogg Opus item into one WAV file. Reads packets through an
// OggOpusReader, decodes them with the libopus multistream decoder into 32-bit float,
// converts them to the chosen sample format and channel count with a SampleConverter and
// writes them through a WavFile (under a temporary name, moved into place on success).
#pragma once

#include <cstdint>

#include "engine/item.h"

namespace tonmerle {

struct DecodeOptions {
  int32_t outputFormat = 0;    // SampleFormat 1..6; 0 means SAMPLE_INT16
  int32_t channelRequest = 0;  // as EncodeOptions::channelRequest
  int32_t skipExisting = 0;    // nonzero: an existing output is left alone (result 1)
  int32_t trim = 0;            // nonzero: drop the pre-skip and end at the last granule
};

struct DecodeRequest {
  const ConversionItem* item = nullptr;
  const DecodeOptions* options = nullptr;  // absent: all fields 0
  ProgressCallback progress = nullptr;
  void* context = nullptr;
};

// Decodes the request's item; returns its ResultCode (never -1).
ResultCode DecodeOggOpus(const DecodeRequest* request);

}  // namespace tonmerle
