// The decode pipeline: one Ogg Opus item into one WAV file. Reads packets through an
// OggOpusReader, decodes them with the libopus multistream decoder into 32-bit float,
// converts them to the chosen sample format and channel count with a SampleConverter and
// writes them through a WavFile (under a temporary name, moved into place on success).
//
// The WAV gets the rate the identification header names. libopus decodes at 8, 12, 16,
// 24 and 48 kHz only; any other header rate is decoded at 48 kHz and resampled to it
// (a rate outside 8000..192000 gives 48 kHz). Family-1 surround comes out in the WAVE
// channel order. Unless `trim` is set every decoded sample is written: the pre-skip and
// the end padding stay, and the output gain is not applied.
//
// Results (ResultCode): 0 converted; 1 skipped (output exists, skipExisting set);
// 2 stopped by the progress callback; 3 no request or item; 5 channel request refused
// (at once, nothing touched) or the decoder cannot be built; 6 the input cannot be opened;
// 7 the output cannot be created; 8 no Opus stream at the start of the file; 9 the
// identification header is refused; 11 reading the input failed; 12 writing the output
// failed or came up short (disk full, the WAV size limit); 13 sample conversion failed,
// an unknown output format, or out of memory; 15 libopus refused a packet. Only a result
// of 0 leaves an output file; an earlier file under the output path survives every other
// result.
#pragma once

#include <cstdint>

#include "pipeline/item.h"

namespace tonmerle {

struct DecodeOptions {
  int32_t outputFormat = 0;    // SampleFormat 1..6; 0 means SAMPLE_INT16
  int32_t channelRequest = 0;  // as EncodeOptions::channelRequest
  int32_t skipExisting = 0;    // nonzero: an existing output is left alone (result 1)
  int32_t trim = 0;  // nonzero: drop the pre-skip, end at the last page's granule position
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
