// The encode pipeline on arbitrary WAV bytes. The first two input bytes pick the coding
// rate, frame size, channel request and rate control; the rest is the WAV file. Kept
// cheap: complexity 0 or 1, inputs of at most 16 KiB, and inputs whose audio would last
// more than two seconds at the coding rate are passed over (they cost time, not
// coverage). A converted item must leave one Ogg Opus file whose stream our reader
// finds; every other outcome must leave nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/wav_file.h"
#include "decode/ogg_opus_reader.h"
#include "encode/encode_pipeline.h"
#include "platform/file.h"
#include "platform/vendor.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/progress_check.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

namespace {

constexpr size_t kMaxInput = 16 * 1024;
constexpr uint64_t kMaxSeconds = 2;

// True when the input would make the encoder run for long: its frames (as many as the
// file can hold) last more than kMaxSeconds.
bool TooLong(const std::filesystem::path& path, size_t size) {
  WavFile wav;
  bool tooLong = false;
  if (OpenWavFile(wav, path, 0) == WAV_OK && wav.format.sampleRate != 0 &&
      wav.format.blockAlign != 0) {
    const uint64_t frames = size / wav.format.blockAlign;
    tooLong = frames > kMaxSeconds * wav.format.sampleRate;
  }
  CloseWavFile(wav);
  return tooLong;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  static const uint32_t kRates[] = {48000, 24000, 16000, 12000, 8000};
  static const uint32_t kFrames[] = {120, 240, 480, 960, 1920, 2880};
  static const int32_t kChannelRequests[] = {0, 1, 2, -1, -2, 3, -3, 0};
  EncodeOptions options;
  options.codingSampleRate = kRates[data[0] % 5];
  options.frameSize = kFrames[(data[0] / 5) % 6];
  options.complexity = (data[0] / 30) % 2;
  options.downmix = (data[0] / 60) % 3;  // DOWNMIX_OFF, _MONO, _STEREO
  options.channelRequest = kChannelRequests[data[1] % 8];
  options.vbrMode = (data[1] / 8) % 4;
  options.bitRate = 16000 + 8000 * ((data[1] / 32) % 8);

  ConversionItem item;
  item.inputPath = fuzz::WriteScratchFile("in.wav", data + 2, size - 2);
  item.outputPath = fuzz::ScratchFolder() / "out.opus";
  item.kind = KIND_ENCODE;
  if (TooLong(item.inputPath, size - 2)) return 0;

  fuzz::ProgressCheck progress;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.progress = &fuzz::ProgressCheck::Report;
  request.context = &progress;
  request.vendorText = VendorText(&request.vendorTextLength);
  const ResultCode result = EncodeOggOpus(&request);

  switch (result) {
    case RESULT_CONVERTED:
    case RESULT_ENCODER_SETUP:
    case RESULT_INPUT_OPEN:
    case RESULT_READ:
    case RESULT_CONVERT:
    case RESULT_ENCODE:
      break;
    default:
      Require(false, "unexpected result code");
  }
  progress.RequireFinished();

  const auto entries = fuzz::ScratchEntries();
  if (result != RESULT_CONVERTED) {
    Require(entries == std::vector<std::string>{"in.wav"}, "a failed encode left a file");
    return 0;
  }
  Require(entries == (std::vector<std::string>{"in.wav", "out.opus"}),
          "a converted encode left other files");
  File output = File::OpenRead(item.outputPath);
  Require(output.IsOpen(), "encoded file does not open");
  OggOpusReader reader(&output);
  Require(ReadOggChunk(reader) > 0, "encoded file is empty");
  OpusHeader header;
  Require(FindOpusStream(reader, header) == SEARCH_FOUND, "encoded file has no Opus stream");
  Require(header.inputSampleRate != 0 && header.channelCount >= 1, "encoded header");
  fuzz::ClearScratch("in.wav");
  return 0;
}
