#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tonmerle::fuzz {

namespace {

std::filesystem::path MakeScratchFolder() {
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/tonmerle-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

std::filesystem::path* g_scratch = nullptr;

void RemoveScratch() {
  if (g_scratch != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(*g_scratch, ignored);
  }
}

}  // namespace

const std::filesystem::path& ScratchFolder() {
  if (g_scratch == nullptr) {
    g_scratch = new std::filesystem::path(MakeScratchFolder());
    std::atexit(RemoveScratch);
  }
  return *g_scratch;
}

std::filesystem::path WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::filesystem::path path = ScratchFolder() / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Require(fd >= 0, "cannot create the scratch input");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    Require(n > 0, "cannot write the scratch input");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

std::vector<std::string> ScratchEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void ClearScratch(const std::string& keep) {
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder())) {
    if (entry.path().filename() != keep) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace tonmerle::fuzz
