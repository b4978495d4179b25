// Encodes one WAV file with our encode pipeline, for the fuzzers' seed corpora:
//   tonmerle_fuzz_seed INPUT.wav OUTPUT.opus [CODING_RATE [FRAME_SIZE [COMPLEXITY]]]
// Exit status 0 when the item was converted, 1 otherwise (the result code is printed).
#include <cstdio>
#include <cstdlib>

#include "encode/encode_pipeline.h"
#include "platform/vendor.h"

int main(int argc, char** argv) {
  using namespace tonmerle;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT.wav OUTPUT.opus [RATE [FRAME [COMPLEXITY]]]\n", argv[0]);
    return 2;
  }
  EncodeOptions options;
  if (argc > 3) options.codingSampleRate = static_cast<uint32_t>(std::atoi(argv[3]));
  if (argc > 4) options.frameSize = static_cast<uint32_t>(std::atoi(argv[4]));
  options.complexity = argc > 5 ? std::atoi(argv[5]) : 1;

  ConversionItem item;
  item.inputPath = argv[1];
  item.outputPath = argv[2];
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.vendorText = VendorText(&request.vendorTextLength);
  const ResultCode result = EncodeOggOpus(&request);
  if (result != RESULT_CONVERTED) {
    std::fprintf(stderr, "%s: result %d\n", argv[1], result);
    return 1;
  }
  return 0;
}
