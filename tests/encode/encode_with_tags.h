// One encode of a source (and one decode of an Ogg Opus file) with its tags carried and the
// default options, for the tests of what a source's chunks carry.
#pragma once

#include <filesystem>

#include "decode/decode_pipeline.h"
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

inline ResultCode DecodeWithTags(const std::filesystem::path& input,
                                 const std::filesystem::path& output, ItemFacts* facts = nullptr,
                                 int32_t trim = 1) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  item.kind = KIND_DECODE;
  DecodeOptions options;
  options.carryTags = 1;
  options.trim = trim;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  request.facts = facts;
  return DecodeOggOpus(&request);
}

}  // namespace tonmerle::test
