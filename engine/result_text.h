// Short human-readable reasons for result codes, in English (command line) and Japanese
// (the window). Returned strings are static and UTF-8.
#pragma once

#include "engine/item.h"

namespace tonmerle {

const char* ResultTextEnglish(ResultCode code, ConversionKind kind);
const char* ResultTextJapanese(ResultCode code, ConversionKind kind);

}  // namespace tonmerle
