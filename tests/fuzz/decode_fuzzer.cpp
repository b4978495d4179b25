// The Ogg reader and the whole decode pipeline on arbitrary files. The first input byte
// picks the output sample format, the channel request, trimming, and whether the page
// checksums are made right before the file is written; the rest is the file.
// A converted item must leave exactly one WAV that our reader accepts with the format
// asked for; every other outcome must leave nothing at all (no output, no temporary).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "audio/wav_file.h"
#include "decode/decode_pipeline.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/progress_check.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kChannelRequests[] = {0, 1, 2, -1, -2};
  const uint8_t choice = data[0];
  DecodeOptions options;
  options.outputFormat = 1 + choice % 6;
  options.trim = (choice / 6) % 2;
  options.channelRequest = kChannelRequests[(choice / 12) % 5];

  ConversionItem item;
  if ((choice & 0x80) == 0) {
    std::vector<uint8_t> file(data + 1, data + size);
    fuzz::FixOggChecksums(file);
    item.inputPath = fuzz::WriteScratchFile("in.opus", file.data(), file.size());
  } else {
    item.inputPath = fuzz::WriteScratchFile("in.opus", data + 1, size - 1);
  }
  item.outputPath = fuzz::ScratchFolder() / "out.wav";
  item.kind = KIND_DECODE;

  fuzz::ProgressCheck progress;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  request.progress = &fuzz::ProgressCheck::Report;
  request.context = &progress;
  int32_t detail = DETAIL_NONE;
  request.detail = &detail;
  const ResultCode result = DecodeOggOpus(&request);

  switch (result) {
    case RESULT_DECODER_SETUP:
      // Beside a chained stream of another format only.
      Require(
          detail == DETAIL_NONE || detail == DETAIL_CHAIN_CHANNELS || detail == DETAIL_CHAIN_RATE,
          "decoder set-up failure with another detail");
      break;
    case RESULT_CONVERTED:
    case RESULT_STREAM:
    case RESULT_BAD_HEADER:
    case RESULT_READ:
    case RESULT_CONVERT:
    case RESULT_DECODE:
      break;
    case RESULT_WRITE:
      // Only a stated length past what a WAV file holds, found before the output exists.
      Require(detail == DETAIL_WAV_LIMIT, "write failure without the WAV limit");
      break;
    default:
      Require(false, "unexpected result code");
  }
  progress.RequireFinished();

  const auto entries = fuzz::ScratchEntries();
  if (result != RESULT_CONVERTED) {
    Require(entries == std::vector<std::string>{"in.opus"}, "a failed decode left a file");
    return 0;
  }
  Require(entries == (std::vector<std::string>{"in.opus", "out.wav"}),
          "a converted decode left other files");
  WavFile wav;
  Require(OpenWavFile(wav, item.outputPath, 0) == WAV_OK, "decoded WAV does not open");
  Require(wav.sampleFormat == options.outputFormat, "decoded WAV has another format");
  if (options.channelRequest < 0) {
    Require(wav.format.channels == -options.channelRequest, "decoded WAV channel count");
  } else if (options.channelRequest > 0) {
    Require(wav.format.channels <= options.channelRequest, "decoded WAV channel count");
  }
  Require(wav.format.sampleRate >= 8000 && wav.format.sampleRate <= 192000,
          "decoded WAV rate out of range");
  CloseWavFile(wav);
  fuzz::ClearScratch("in.opus");
  return 0;
}
