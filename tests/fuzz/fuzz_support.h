// What the fuzz targets share: a private scratch folder on a memory file system (the
// pipelines want paths, and a disk would make every run wait for fsync), writing the
// input there, and a check that a run left no file behind that it should not have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tonmerle::fuzz {

// The process's scratch folder, created on first use and removed at exit.
const std::filesystem::path& ScratchFolder();

// Writes `size` bytes to `name` in the scratch folder and returns its path. Aborts when
// the file cannot be written (the run would test nothing).
std::filesystem::path WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Names of every entry of the scratch folder, sorted.
std::vector<std::string> ScratchEntries();

// Aborts with a message on stderr (a finding for libFuzzer) unless `condition` holds.
void Require(bool condition, const char* what);

// Removes every entry of the scratch folder except `keep`.
void ClearScratch(const std::string& keep);

// Rewrites the checksum of every whole Ogg page in `bytes` (pages are found by their
// capture pattern, as a reader would). Mutated pages then pass libogg's CRC check, so
// that the fuzzer reaches the code behind it instead of only the resync path.
void FixOggChecksums(std::vector<uint8_t>& bytes);

}  // namespace tonmerle::fuzz
