// Standard input and output as the one input or output of an item (the command line's
// "-"). Standard input can be looked into before it is read: the job builder tells a WAV
// from an Ogg Opus stream by its first bytes, and the File the pipeline then takes reads
// those bytes again first. Both Files are streams (File::Stream): no size, no seeking.
//
// Counts are bytes.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace tonmerle {

// Copies up to `bytes` of the first bytes of standard input into `buffer`, reading only
// as much as has not been looked at before; nothing is used up. Bytes copied (fewer at
// the stream's end, 0 for an empty stream), or -1 when reading failed.
int64_t PeekStandardInput(void* buffer, uint32_t bytes);

// Standard input from its first byte on (the bytes looked at included), and standard
// output, each over a descriptor of its own that the File closes. Closed when the
// descriptor cannot be duplicated.
File TakeStandardInput();
File TakeStandardOutput();

}  // namespace tonmerle
