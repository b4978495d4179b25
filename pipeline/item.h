// One file to convert (ConversionItem), the per-item outcome (ResultCode) and the
// progress callback through which a pipeline reports and is stopped. These records are
// shared by the pipelines (which read an item's paths) and the engine (which owns the
// items and stores their results).
//
// Units: progress counts are bytes of the item's work (bytes of PCM data for an encode,
// bytes of the input file for a decode).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/note.h"

namespace tonmerle {

// The outcome of one item: RESULT_UNFINISHED while it runs, RESULT_CONVERTED, RESULT_SKIPPED
// (the output existed), RESULT_STOPPED (through the progress callback), RESULT_NO_REQUEST,
// and failures of one pipeline or both, each named below. The numbers are those of the
// JSON report and are kept.
using ResultCode = int32_t;

enum : ResultCode {
  RESULT_UNFINISHED = -1,
  RESULT_CONVERTED = 0,
  RESULT_SKIPPED = 1,
  RESULT_STOPPED = 2,
  RESULT_NO_REQUEST = 3,
  RESULT_ENCODER_SETUP =
      4,  // encode: channel request refused, encoder creation or a setting refused
  RESULT_DECODER_SETUP = 5,  // decode: channel request refused or decoder creation failed
  RESULT_INPUT_OPEN = 6,     // the input cannot be opened (encode: or is not an accepted WAV)
  RESULT_OUTPUT_CREATE = 7,  // the output file cannot be created
  RESULT_STREAM = 8,         // encode: Ogg stream init failed; decode: no Opus stream at the start
  RESULT_BAD_HEADER = 9,     // decode: the identification header is refused
  RESULT_VENDOR_TOO_LONG = 10,
  RESULT_READ = 11,     // reading the input failed
  RESULT_WRITE = 12,    // writing the output failed (disk full, size limit, ...)
  RESULT_CONVERT = 13,  // sample conversion failed, no sample data, or out of memory
  RESULT_ENCODE = 14,   // the encoder failed on a frame
  RESULT_DECODE = 15,   // the decoder failed on a packet
};

// What the system said beside RESULT_OUTPUT_CREATE or RESULT_WRITE, so that
// the front ends can word a reason the user can act on: an errno value (EACCES, ENOSPC,
// EFBIG, ENAMETOOLONG, ...), or one of the markers below; beside RESULT_READ, what
// was wrong with the input; ENOMEM beside RESULT_CONVERT when memory ran out (or
// DETAIL_NO_AUDIO), DETAIL_SAMPLE_RATE or DETAIL_CODED_STREAM beside RESULT_INPUT_OPEN. 0 when
// there is nothing to add.
enum : int32_t {
  DETAIL_NONE = 0,
  DETAIL_WAV_LIMIT = -1,     // a decode's output would pass the 4 GiB a WAV file describes
  DETAIL_LINK_OUTSIDE = -2,  // the output is a symbolic link that leads out of the item's
                             // output root
  DETAIL_NOT_A_FILE = -3,    // a device node, a FIFO or a socket stands under the output's
                             // name: it is never replaced
  // Beside RESULT_READ of an encode's input:
  DETAIL_INPUT_SHORT = -4,    // the input gave fewer frames than its header states
  DETAIL_AUDIO_MD5 = -5,      // a FLAC input's audio does not match its MD5 signature
  DETAIL_INPUT_DAMAGED = -6,  // the decoder of the input reported damaged data
  // Beside a decode's refused decoder set-up (5): a chained stream further on in the file
  // has another channel count, or another sample rate, than the first.
  DETAIL_CHAIN_CHANNELS = -7,
  DETAIL_CHAIN_RATE = -8,
  // Beside an encode's RESULT_CONVERT: the input holds no audio (no frame at all).
  DETAIL_NO_AUDIO = -9,
  // Beside an encode's RESULT_INPUT_OPEN: the source's sample rate is outside the rates
  // every source kind is held to (audio/audio_source.h).
  DETAIL_SAMPLE_RATE = -10,
  // Beside an encode's RESULT_INPUT_OPEN: a WAV stream (standard input) of coded audio
  // (µ-law, ADPCM, ...), which is read from files only.
  DETAIL_CODED_STREAM = -11,
};

enum ConversionKind : int32_t {
  KIND_DECODE = 0,  // Ogg Opus input, WAV output
  KIND_ENCODE = 1,  // WAV input, Ogg Opus output
};

// What a pipeline learnt of an item beside its result, for the summaries and reports. A
// pipeline fills what it knows as it goes; a field nobody filled stays zero or empty.
struct ItemFacts {
  uint32_t channels = 0;     // the input's channels
  uint32_t inputRate = 0;    // the input's sample rate, Hz
  uint64_t audioFrames = 0;  // frames of audio at inputRate that were converted
  uint64_t inputBytes = 0;   // bytes read from the input
  uint64_t outputBytes = 0;  // bytes of the output written
  double cpuSeconds = 0;     // CPU time the worker spent on the item (set by the engine)
  // When the output was committed (flushed to the disk and named), in nanoseconds since
  // the epoch (UTC); 0 for an item without a committed file (set by the engine).
  int64_t committedAt = 0;
  bool loudnessMeasured = false;
  double loudnessLufs = 0;        // integrated loudness, when measured
  bool albumGainUpdated = false;  // a kept output's album gain was brought up to date
  // What a converted item left out or changed on its way, one record each (platform/note.h),
  // worded by the front ends. A note never makes an item fail.
  std::vector<Note> notes;
};

struct ConversionItem {
  std::filesystem::path outputPath;  // the file to write
  std::filesystem::path inputPath;   // the path as it was given
  uint32_t length = 0;               // progress units of the whole item (see above)
  ResultCode result = RESULT_UNFINISHED;
  ConversionKind kind = KIND_DECODE;
  int32_t detail = DETAIL_NONE;  // beside the result (see above)
  // The folder the output must stay inside: an output that is a symbolic link is followed
  // only to a file within it. The folder the user named (or the output folder chosen),
  // absolute; empty: the output's own folder.
  std::filesystem::path outputRoot;
  // The job builder found an input of the same job, in the output's folder, whose name
  // differs from the output's only in case (a case-insensitive volume takes the two for
  // one file), or a file beside the input that pairs with it as its source or its output:
  // the output counts as existing, so the item is skipped when existing outputs are
  // skipped and is never written otherwise.
  bool outputNameTaken = false;
  // The item reads standard input in place of a file (inputPath is then "-"), or writes
  // standard output (outputPath "-"): the command line's pipes. Such an input has no
  // length (`length` 0; progress counts bytes read), and such an output is written as it
  // comes, with no temporary file, nothing to replace and nothing to remove.
  bool fromStandardInput = false;
  bool toStandardOutput = false;
  // Filled by the worker when the item ends, before its result is set; read only once the
  // result is no longer RESULT_UNFINISHED.
  ItemFacts facts;
};

// Called by a pipeline with (done, total, context); returns nonzero to go on and 0 to
// stop, which ends the item with RESULT_STOPPED. `total` is the same in every report of
// an item, `done` never decreases, and the last report of an item is (total, total).
using ProgressCallback = int32_t (*)(uint32_t done, uint32_t total, void* context);

}  // namespace tonmerle
