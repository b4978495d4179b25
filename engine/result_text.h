// Short human-readable reasons for result codes and for paths left out of a job, in
// English (command line) and Japanese (the window). Returned strings are static and UTF-8;
// an unknown value gets a generic text, never a null pointer.
#pragma once

#include "engine/job.h"
#include "pipeline/item.h"

namespace tonmerle {

// Some codes mean different things to the two pipelines (8 is a failed Ogg stream set-up
// when encoding, no Opus stream at the start when decoding), hence the kind.
const char* ResultTextEnglish(ResultCode code, ConversionKind kind);
const char* ResultTextJapanese(ResultCode code, ConversionKind kind);

const char* LeftOutTextEnglish(LeftOutReason reason);
const char* LeftOutTextJapanese(LeftOutReason reason);

}  // namespace tonmerle
