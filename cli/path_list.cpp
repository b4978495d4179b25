/*
 * Splits a byte stream into paths at a separator. ReadPathList opens the named file, or takes
 * standard input, and leaves the reading to ReadPathListFrom, which does not close the descriptor
 * it is given.
 */
#include "cli/path_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standard_stream.h"

namespace tonmerle {

int ReadPathListFrom(int fd, bool nulSeparated, std::vector<std::string>* paths) {
  const char separator = nulSeparated ? '\0' : '\n';
  // Gathered apart from `paths`, so a stop or a read error halfway leaves the caller's list
  // untouched.
  std::vector<std::string> read;
  std::string current;
  char buffer[65536];
  for (;;) {
    const int64_t n = ReadWaking(fd, buffer, sizeof buffer);
    if (n == kStreamStopped) return ECANCELED;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != separator) {
        // `current` outlives each buffer, so a path split across two reads is joined; "a\n\nb"
        // gives a and b.
        current += buffer[i];
      } else if (!current.empty()) {
        read.push_back(std::move(current));
        current.clear();
      }
    }
  }
  if (!current.empty()) read.push_back(std::move(current));
  paths->insert(paths->end(), std::make_move_iterator(read.begin()),
                std::make_move_iterator(read.end()));
  return 0;
}

int ReadPathList(const std::string& file, bool nulSeparated, std::vector<std::string>* paths) {
  if (file == "-") return ReadPathListFrom(STDIN_FILENO, nulSeparated, paths);
  // Not blocking, so that a FIFO with no writer yet is waited on where a stop can end it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  const int failure = ReadPathListFrom(fd, nulSeparated, paths);
  ::close(fd);
  return failure;
}

}  // namespace tonmerle
