/*
 * Runs a program under callgrind as a child process and takes the instruction count from the
 * output file it leaves behind. CountInstructions builds the command, waits for the child and
 * reads the file through ReadTotal; CountedStretch works on the other side, inside the child,
 * switching collection around the code being measured. The two meet only through callgrind's
 * collection state, which CountInstructions leaves off at the start unless the whole process is
 * wanted.
 */
#include "bench/support/instructions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TONMERLE_HAVE_CALLGRIND 1
#endif

extern char** environ;

namespace tonmerle::bench {

bool UnderValgrind() {
#ifdef TONMERLE_HAVE_CALLGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

CountedStretch::CountedStretch() {
#ifdef TONMERLE_HAVE_CALLGRIND
  // This flips the state rather than setting it, so a stretch counts only if collection was off
  // before: one nested in another, or opened under wholeProcess, would switch counting off.
  CALLGRIND_TOGGLE_COLLECT;
#endif
}

CountedStretch::~CountedStretch() {
#ifdef TONMERLE_HAVE_CALLGRIND
  CALLGRIND_TOGGLE_COLLECT;
#endif
}

namespace {

// The "summary:" (or "totals:") line of a callgrind output file: the instructions
// collected over the whole run.
int64_t ReadTotal(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // Stays -1 when the file cannot be opened or holds neither line; if several lines match, the
  // last one wins.
  int64_t total = -1;
  while (std::getline(in, line)) {
    for (const char* key : {"summary:", "totals:"}) {
      const std::string prefix = key;
      if (line.rfind(prefix, 0) == 0)
        total = std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return total;
}

}  // namespace

int64_t CountInstructions(const std::vector<std::string>& argv, bool wholeProcess) {
  // The process id keeps benchmarks running at the same time from sharing an output file.
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("tonmerle-callgrind-" + std::to_string(getpid()) + ".out");
  std::vector<std::string> command = {"valgrind", "--tool=callgrind", "--quiet",
                                      "--callgrind-out-file=" + out.string()};
  if (!wholeProcess) command.push_back("--collect-atstart=no");
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers reach into the strings of `command`, which must stay unchanged until the spawn.
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);

  // The child's own printing would interleave with the parent's table.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return -1;
  }
  const int64_t total = ReadTotal(out);
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return total;
}

std::string Grouped(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string result;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes in wherever a multiple of three digits remains: 1234567 has six left at i = 1
    // and three at i = 4, giving "1 234 567".
    if (i > 0 && (digits.size() - i) % 3 == 0) result += ' ';
    result += digits[i];
  }
  return value < 0 ? "-" + result : result;
}

}  // namespace tonmerle::bench
