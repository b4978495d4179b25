/*
 * Gives the fuzz targets one scratch folder per process and the check that ends a run. The folder
 * is made on first use and reused for later inputs, so leftovers must be cleared between them. A
 * failed check aborts, which skips the exit handler and leaves the folder in place. Repairing Ogg
 * checksums lets altered pages get past a reader's checksum test.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Never deleted, so the path is still readable when the exit handler runs.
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
  // A write may take fewer bytes than asked, so each pass goes on where the last one stopped; an
  // empty input leaves an empty file.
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
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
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

void FixOggChecksums(std::vector<uint8_t>& bytes) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  size_t at = 0;
  while (at + 27 <= bytes.size()) {
    if (std::memcmp(&bytes[at], "OggS", 4) != 0) {
      ++at;
      continue;
    }
    const size_t segments = bytes[at + 26];
    // Header, segment table, then the sum of the table's bytes: segments of 255 and 10 give 27 + 2
    // + 265 = 294.
    size_t length = 27 + segments;
    // A page cut off by the end of the input stops the scan and keeps its bytes.
    if (at + length > bytes.size()) break;
    for (size_t i = 0; i < segments; ++i) length += bytes[at + 27 + i];
    if (at + length > bytes.size()) break;
    // The checksum is computed with its own field as zero, then stored low byte first.
    std::memset(&bytes[at + 22], 0, 4);
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i)
      crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[at + i]) & 0xFF];
    for (int i = 0; i < 4; ++i) bytes[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    at += length;
  }
}

}  // namespace tonmerle::fuzz
