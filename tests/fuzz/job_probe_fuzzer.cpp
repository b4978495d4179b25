// The job builder's Ogg Opus probe on arbitrary files named ".opus" (with their page
// checksums made right, so that mutated pages reach the probe's rules). A file it accepts
// must also be found by the decode pipeline's stream search, which looks at more of the
// file with the same rules.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/ogg_opus_reader.h"
#include "engine/job.h"
#include "platform/file.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  fuzz::FixOggChecksums(file);
  const auto path = fuzz::WriteScratchFile("in.opus", file.data(), file.size());
  const std::vector<std::filesystem::path> drop{path};

  ConversionItemList list;
  Require(BuildConversionItems(&list, &drop, nullptr) == 1, "building failed");
  Require(list.count == list.items.size() && list.count <= 1, "item count");
  if (list.count == 0) {
    Require(list.totalLength == 0, "empty list with a total");
    Require(list.leftOut.size() == 1 && list.leftOut[0].reason == LEFT_OUT_NOT_OPUS,
            "rejected file without its reason");
  } else {
    const ConversionItem& item = list.items[0];
    Require(item.kind == KIND_DECODE && item.result == RESULT_UNFINISHED, "item fields");
    Require(item.length == static_cast<uint32_t>(file.size()), "length is not the file size");
    Require(list.totalLength == item.length, "total length");
    Require(item.outputPath == fuzz::ScratchFolder() / "in.wav", "output name");

    File input = File::OpenRead(path);
    Require(input.IsOpen(), "cannot reopen the input");
    OggOpusReader reader(&input);
    Require(ReadOggChunk(reader) >= 0, "first chunk");
    OpusHeader header;
    Require(FindOpusStream(reader, header) == SEARCH_FOUND,
            "probe accepted a file the decoder's search does not");
  }
  Require(FreeConversionItems(&list) == 1 && list.count == 0, "free");
  Require(FreeConversionItems(&list) == 1, "second free");
  Require(fuzz::ScratchEntries() == std::vector<std::string>{"in.opus"}, "probe left a file");
  return 0;
}
