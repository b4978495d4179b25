// One encode of a source with its tags carried and the default options, for the tests of
// what a source's chunks carry.
#pragma once

#include <filesystem>

#include "encode/encode_pipeline.h"

namespace tonmerle::test {

inline ResultCode EncodeWithTags(const std::filesystem::path& input,
                                 const std::filesystem::path& output, ItemFacts* facts = nullptr) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.carryTags = 1;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.facts = facts;
  return EncodeOggOpus(&request);
}

}  // namespace tonmerle::test
