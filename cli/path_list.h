// The list of paths --files-from names: a file (or standard input, "-") with one path a
// line, or with each path ended by a NUL byte (--null, as find -print0 writes them). The
// paths are taken byte for byte: only the separator ends one, so a name may hold spaces,
// a carriage return or (in the NUL form) a line end. Empty entries are passed over, and
// the last path needs no separator after it.
#pragma once

#include <string>
#include <vector>

namespace tonmerle {

// Appends the list's paths to `paths`, in order. 0, the errno value of the failed open
// or read, or ECANCELED when a stop (StopStandardStreams) ended the wait for the list
// (nothing is appended then). A list that stalls (a pipe, a FIFO) is waited for.
int ReadPathList(const std::string& file, bool nulSeparated, std::vector<std::string>* paths);

// The same from an open descriptor, read to its end.
int ReadPathListFrom(int fd, bool nulSeparated, std::vector<std::string>* paths);

}  // namespace tonmerle
