// The encode pipeline: one source item (WAV, FLAC, AIFF, Wave64, CAF) into one Ogg Opus
// file. Reads through an AudioSource (a WavFile for WAV),
// converts to 32-bit float at the coding rate with a SampleConverter, codes fixed-size
// frames with the libopus surround encoder and writes Ogg pages as they leave libogg.
// The output is written under a temporary name and moved into place only on success.
#pragma once

#include <cstdint>
#include <memory>

#include "encode/encode_options.h"
#include "pipeline/item.h"
#include "pipeline/loudness.h"
#include "pipeline/tag_memory.h"
#include "platform/file.h"

namespace tonmerle {

struct EncodeRequest {
  const ConversionItem* item = nullptr;
  const EncodeOptions* options = nullptr;     // absent: all fields 0
  ProgressCallback progress = nullptr;        // absent: no reports, no stop
  void* context = nullptr;                    // handed back to the callback
  const unsigned char* vendorText = nullptr;  // absent or empty: libopus version text
  uint32_t vendorTextLength = 0;              // bytes, no terminator
  int32_t* detail = nullptr;   // absent, or receives the item's detail (pipeline/item.h)
  ItemFacts* facts = nullptr;  // absent, or receives what was learnt of the item
  // With EncodeOptions::loudness: absent, or the meter the item is measured into, left
  // holding the item's audio for an album's loudness (emptied when the item fails).
  LoudnessMeter* meter = nullptr;
  // With `meter`: the source is only read and measured into the meter, nothing encoded or
  // written (an album's file whose output a re-run keeps); RESULT_SKIPPED once measured.
  bool measureOnly = false;
  // Absent, or where a converted item's output file is handed over whole but not yet
  // committed (neither flushed nor named: HandOverOutput), for the receiver to commit or
  // remove; RESULT_CONVERTED then means "finished", and the file stands under the output
  // path only once committed. An output to standard output is never handed over.
  std::unique_ptr<OutputFile>* uncommitted = nullptr;
  // Absent, or the job's tag budget: a WAV file with a megabyte or more of chunks besides
  // its audio reads its tags within a share of it, given back once the comment header is
  // written (four times those chunks' bytes, up to the comment header's cap).
  TagMemoryBudget* tagBudget = nullptr;
};

// Encodes the request's item and returns its ResultCode (never RESULT_UNFINISHED):
// \retval RESULT_CONVERTED       the finished file now stands under the output path (or,
//                                with `uncommitted`, has been handed over there)
// \retval RESULT_SKIPPED         skipExisting is set and something exists under the output
//                                path (left alone)
// \retval RESULT_STOPPED         the progress callback returned 0 (after the headers, a
//                                frame, or the final report)
// \retval RESULT_NO_REQUEST      no request or no item
// \retval RESULT_ENCODER_SETUP   refused before any output exists: channel request above
//                                the input's count and above 2, more than 235 output
//                                channels, options outside the listed values, an extra
//                                tag that breaks the naming rules, or libopus
//                                refused the encoder or a setting
// \retval RESULT_INPUT_OPEN      the input cannot be opened or is not a source of its kind
//                                that can be read
// \retval RESULT_OUTPUT_CREATE   the output (its temporary file) cannot be created, or
//                                CheckOutputPath refuses it (a folder, a device node, FIFO
//                                or socket under the output path, or a link that leads
//                                out of the item's output root, at the output or on its
//                                folder's path)
// \retval RESULT_STREAM          the Ogg stream cannot be initialised
// \retval RESULT_VENDOR_TOO_LONG the request's vendor text does not fit a 256-byte comment
//                                header (comments may make the header longer; the
//                                vendor text's limit stays)
// \retval RESULT_READ            reading the audio failed (also: a quarter-second buffer
//                                smaller than one frame); a source other than WAV that
//                                gives fewer frames than it states (DETAIL_INPUT_SHORT),
//                                whose decoder reports damage (DETAIL_INPUT_DAMAGED), or a
//                                FLAC file whose audio does not match the MD5 signature in
//                                its header (DETAIL_AUDIO_MD5), all found at the end of the
//                                audio, before the output is kept
// \retval RESULT_WRITE           a page was not written completely, or the finished file
//                                could not be moved into place or its folder flushed
// \retval RESULT_CONVERT         sample conversion failed, the input holds no sample data,
//                                memory ran out, or something below threw
// \retval RESULT_ENCODE          the encoder failed on a frame
// On every result but RESULT_CONVERTED an earlier file under the output path is left as
// it was and no partial output remains, except where only the flush of the output's folder
// after the move failed (EIO): the new file stands in place then, not known to be on disk.
// With EncodeOptions::loudness the comment header ends in padding that takes the
// R128_TRACK_GAIN of the measured audio before the file is moved into place (a file whose
// audio is too short or silent to measure keeps the padding, and a note says so); the
// loudness goes into the facts. R128 gains of the file's tags and of extraTags are
// replaced by the measured ones. REPLAYGAIN_* tags of the file become R128 gains.
// Progress: (0, total) after the headers, (bytes read, total) after each frame, (total,
// total) once at the end from encoder set-up on; total = WAV data bytes.
[[nodiscard]] ResultCode EncodeOggOpus(const EncodeRequest* request);

}  // namespace tonmerle
