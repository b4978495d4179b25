// Standard input and output as the one input or output of an item (the command line's
// "-"). Standard input can be looked into before it is read: the job builder tells a WAV
// from an Ogg Opus stream by its first bytes, and the File the pipeline then takes reads
// those bytes again first. Both Files are streams (File::Stream): no size, no seeking.
//
// No wait on standard input or output outlasts a stop (StopStandardStreams), however long
// the other end of the pipe stalls: the Files the pipelines get are pipes of our own, fed
// from standard input or drained into standard output by a relay thread that waits on
// both ends and on the stop. A stop ends the relays: a pipeline then reads the end of its
// input, or its next write fails with EPIPE, and its next progress report stops it.
//
// Counts are bytes.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace tonmerle {

// What a read that a stop ended returns.
constexpr int64_t kStreamStopped = -2;

// Copies up to `bytes` of the first bytes of standard input into `buffer`, reading only
// as much as has not been looked at before; nothing is used up. Bytes copied (fewer at
// the stream's end, 0 for an empty stream), -1 when reading failed, or kStreamStopped.
int64_t PeekStandardInput(void* buffer, uint32_t bytes);

// Standard input from its first byte on (the bytes looked at included), and standard
// output, each over a pipe of its own that the File closes. Closed when the pipe or its
// relay cannot be made. An earlier File of the same kind must have been finished
// (FinishStandardStreams).
File TakeStandardInput();
File TakeStandardOutput();

// How the relays of the Files taken ended.
struct StreamsEnd {
  int readError = 0;     // errno of a failed read of standard input; 0 none
  int writeError = 0;    // errno of a failed write to standard output (EPIPE: its reader went)
  bool stopped = false;  // a stop ended a relay before its stream was through
};

// Waits for the relays of the Files taken so far to end, once the pipeline has closed
// those Files: what was written to standard output's File has then reached standard
// output, or the end says why not. All zero when nothing was taken.
StreamsEnd FinishStandardStreams();

// Ends every wait described above, now and from now on. Safe to call from any thread
// (not from a signal handler), more than once.
void StopStandardStreams();
bool StandardStreamsStopped();

// read(2) of up to `bytes` from `fd`, waiting first until the descriptor has data (or
// its end) or a stop comes: bytes read, 0 at the end, -1 with errno set on failure, or
// kStreamStopped. EINTR is retried, and a descriptor in non-blocking mode waited on again.
int64_t ReadWaking(int fd, void* buffer, uint32_t bytes);

}  // namespace tonmerle
