// Short human-readable reasons for result codes and for paths left out of a job, in
// English (command line) and Japanese (the window). Returned strings are static and UTF-8;
// an unknown value gets a generic text, never a null pointer.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job.h"
#include "pipeline/item.h"

namespace tonmerle {

// Some codes mean different things to the two pipelines (8 is a failed Ogg stream set-up
// when encoding, no Opus stream at the start when decoding), hence the kind.
const char* ResultTextEnglish(ResultCode code, ConversionKind kind);
const char* ResultTextJapanese(ResultCode code, ConversionKind kind);

// The text of a result with its detail (pipeline/item.h): for a failure to create or
// write the output, the reason a user can act on (no permission, no space left, the file
// system's size limit, the WAV format's 4 GiB limit, a name too long); otherwise, and for
// an unknown detail, the result's own text (an unknown errno value adds the system's
// wording in English).
std::string FailureTextEnglish(ResultCode code, ConversionKind kind, int32_t detail);
std::string FailureTextJapanese(ResultCode code, ConversionKind kind, int32_t detail);

// Why the system refused to read or write a file, from its errno value, as the failures
// above word it ("the program has too many files open (ulimit -n)"); for a value without
// a wording of its own, the system's wording (in English in both).
std::string SystemReasonEnglish(int32_t error);
std::string SystemReasonJapanese(int32_t error);

const char* LeftOutTextEnglish(LeftOutReason reason);
const char* LeftOutTextJapanese(LeftOutReason reason);
// The reason a path was left out, with what names it: for LEFT_OUT_CODING the coding
// ("its audio is coded as MPEG Layer 3, which Tonmerle does not read"); otherwise the
// reason's own text.
std::string LeftOutPathTextEnglish(const LeftOutPath& path);
std::string LeftOutPathTextJapanese(const LeftOutPath& path);

// A left-out path's reason with what names it (LeftOutPathText) and what its errno value
// (LeftOutPath::error) adds: why the folder could not be made, that no file handle was left.
// What the front ends show.
std::string LeftOutReasonEnglish(const LeftOutPath& path);
std::string LeftOutReasonJapanese(const LeftOutPath& path);

}  // namespace tonmerle
