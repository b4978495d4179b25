// The encode pipeline: one WAV item into one Ogg Opus file. Reads through a WavFile,
// converts to 32-bit float at the coding rate with a SampleConverter, codes fixed-size
// frames with the libopus surround encoder and writes Ogg pages as they leave libogg.
// The output is written under a temporary name and moved into place only on success.
#pragma once

#include <cstdint>

#include "pipeline/item.h"
#include "tags/tag_list.h"

namespace tonmerle {

// Encoder settings of a job; a 0 field takes its default (see ApplyEncodeDefaults), except
// complexity, whose every value 0..10 is a level of its own (it starts at 10).
struct EncodeOptions {
  int32_t bitRate = 0;            // bit/s, as libopus takes it (OPUS_AUTO too); default 128000
  uint32_t codingSampleRate = 0;  // 48000, 24000, 16000, 12000, 8000; default 48000
  uint32_t frameSize = 0;         // samples at 48 kHz: 120..2880; default 960
  int32_t channelRequest = 0;     // 0 keep; n>0 at most n; n<0 exactly -n (up-mix only to <= 2)
  int32_t complexity = 10;        // 0 (fastest) ..10 (best), as libopus takes it; 0 is a level
  int32_t vbrMode = 0;            // 0 encoder default, 1 CBR, 2 constrained VBR, other VBR
  uint32_t maxPageDelay = 0;      // 48 kHz samples one page may span; default 48000
  int32_t skipExisting = 0;       // nonzero: an existing output is left alone (result 1)
  // Nonzero: the WAV file's tags (LIST/INFO, ID3v2, its front cover) become user comments
  // of the comment header. 0 writes the vendor-only header.
  int32_t carryTags = 0;
  // Comments that take the place of the file's entries of the same name (or are added),
  // whether or not carryTags is set. An entry that breaks the rules of tags/tag_list.h is
  // refused with RESULT_ENCODER_SETUP.
  TagList extraTags;
};

struct EncodeRequest {
  const ConversionItem* item = nullptr;
  const EncodeOptions* options = nullptr;     // absent: all fields 0
  ProgressCallback progress = nullptr;        // absent: no reports, no stop
  void* context = nullptr;                    // handed back to the callback
  const unsigned char* vendorText = nullptr;  // absent or empty: libopus version text
  uint32_t vendorTextLength = 0;              // bytes, no terminator
  int32_t* detail = nullptr;  // absent, or receives the item's detail (pipeline/item.h)
};

// Replaces each zero among bit rate, coding rate, frame size and page delay by its
// default. 1, or 0 for an absent record.
int32_t ApplyEncodeDefaults(EncodeOptions* options);

// Encodes the request's item and returns its ResultCode (never RESULT_UNFINISHED):
// \retval RESULT_CONVERTED       the finished file now stands under the output path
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
// \retval RESULT_INPUT_OPEN      the input cannot be opened or is not an accepted WAV file
// \retval RESULT_OUTPUT_CREATE   the output (its temporary file) cannot be created, or a
//                                folder stands under the output path
// \retval RESULT_STREAM          the Ogg stream cannot be initialised
// \retval RESULT_VENDOR_TOO_LONG the request's vendor text does not fit a 256-byte comment
//                                header (comments may make the header longer; the
//                                vendor text's limit stays)
// \retval RESULT_READ            reading the WAV data failed (also: a quarter-second buffer
//                                smaller than one frame)
// \retval RESULT_WRITE           a page was not written completely, or the finished file
//                                could not be moved into place or its folder flushed
// \retval RESULT_CONVERT         sample conversion failed, the input holds no sample data,
//                                or memory ran out
// \retval RESULT_ENCODE          the encoder failed on a frame
// On every result but RESULT_CONVERTED an earlier file under the output path is left as
// it was and no partial output remains, except where only the flush of the output's folder
// after the move failed (EIO): the new file stands in place then, not known to be on disk.
// Progress: (0, total) after the headers, (bytes read, total) after each frame, (total,
// total) once at the end from encoder set-up on; total = WAV data bytes.
[[nodiscard]] ResultCode EncodeOggOpus(const EncodeRequest* request);

}  // namespace tonmerle
