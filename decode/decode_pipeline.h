// The decode pipeline: one Ogg Opus item into one WAV file. Reads packets through an
// OggOpusReader, decodes them with the libopus multistream decoder into 32-bit float,
// converts them to the chosen sample format and channel count with a SampleConverter and
// writes them through a WavFile (under a temporary name, moved into place on success).
//
// The WAV gets the rate the identification header names. libopus decodes at 8, 12, 16,
// 24 and 48 kHz only; any other header rate is decoded at 48 kHz and resampled to it
// (a rate not given, 0, or outside 8000..192000 gives 48 kHz). Every link of a chained
// file is decoded in turn into the one WAV, each with its own pre-skip, end trimming and
// gain, when its channel count and rates are the first link's; of interleaved streams the
// first Opus stream is decoded. What a damaged file lacks (its end, pages skipped, a jump
// of its time stamps) and the streams not decoded are notes in the facts (platform/note.h):
// the item still converts. Family-1 surround comes out in the WAVE channel order. Unless
// `trim` is set every decoded sample is written: the pre-skip and the end padding stay;
// the output gain, and with it an R128 gain, is applied only with `applyGain`. Carried R128 gains
// are moved by the gain not applied and also written as REPLAYGAIN_* tags; a gain asked for that
// the file lacks is a note in the facts.
//
// Only RESULT_CONVERTED leaves an output file; an earlier file under the output path
// survives every other result, but for a RESULT_WRITE that came from flushing the output's
// folder after the move into place (EIO): the new file stands there then, though it is
// not known to be on the disk.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/decode_options.h"
#include "pipeline/item.h"
#include "platform/file.h"
#include "pipeline/tag_memory.h"

namespace tonmerle {

struct DecodeRequest {
  const ConversionItem* item = nullptr;
  const DecodeOptions* options = nullptr;  // absent: all fields 0
  ProgressCallback progress = nullptr;
  void* context = nullptr;
  int32_t* detail = nullptr;   // absent, or receives the item's detail (pipeline/item.h)
  ItemFacts* facts = nullptr;  // absent, or receives what was learnt of the item
  // Absent, or where a converted item's WAV file is handed over whole but not yet
  // committed, as EncodeRequest::uncommitted.
  std::unique_ptr<OutputFile>* uncommitted = nullptr;
  // Absent, or the job's budget for tag work: a comment header of some size is gathered,
  // parsed and rendered only within a share of it, held until its chunks are written.
  TagMemoryBudget* tagBudget = nullptr;
};

// Decodes the request's item and returns its ResultCode (never RESULT_UNFINISHED):
// \retval RESULT_CONVERTED     the finished WAV file now stands under the output path (or,
//                              with `uncommitted`, has been handed over there)
// \retval RESULT_SKIPPED       skipExisting is set and something exists under the output
//                              path (left alone)
// \retval RESULT_STOPPED       the progress callback returned 0
// \retval RESULT_NO_REQUEST    no request or no item
// \retval RESULT_DECODER_SETUP the channel request is refused (at once: no reports, the
//                              output path untouched), the decoder cannot be built, or a
//                              chained stream has another channel count or rate than the
//                              first (detail DETAIL_CHAIN_CHANNELS or DETAIL_CHAIN_RATE)
// \retval RESULT_INPUT_OPEN    the input cannot be opened
// \retval RESULT_OUTPUT_CREATE the output cannot be created, or CheckOutputPath refuses
//                              it (a folder, a device node, FIFO or socket under the
//                              output path, or a link that leads out of the item's
//                              output root, at the output or on its folder's path)
// \retval RESULT_STREAM        no Opus stream at the start of the file
// \retval RESULT_BAD_HEADER    the identification header (of any link) is refused
// \retval RESULT_READ          reading the input failed
// \retval RESULT_WRITE         writing the output failed or came up short (disk full, the
//                              WAV size limit), or the file could not be moved into place
//                              or its folder flushed
// \retval RESULT_CONVERT       sample conversion failed, an unknown output format, out of
//                              memory, or something below threw
// \retval RESULT_DECODE        libopus refused a packet
// Progress: (bytes read, total) after the headers and after each packet, (total, total)
// once at the end once the input is open; total = the input file's size.
[[nodiscard]] ResultCode DecodeOggOpus(const DecodeRequest* request);

}  // namespace tonmerle
