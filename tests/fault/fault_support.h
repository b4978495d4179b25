// What the fault tests share: running a job to its end through the real manager,
// running a body in a child process (for resource limits and kills), listing a folder,
// telling whether a file is the very same file as before, and making Ogg Opus inputs with
// our encoder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/manager.h"

namespace tonmerle::fault {

namespace fs = std::filesystem;

// Names of every entry of `folder` (hidden ones included), sorted.
std::vector<std::string> Entries(const fs::path& folder);

// A deterministic noise signal for test inputs: it keeps the encoder's bit rate up.
double Noise(uint32_t frame, uint16_t channel);

// Writes a 16-bit WAV of `frames` frames of noise; false on failure.
bool WriteNoiseWav(const fs::path& path, uint32_t frames, uint16_t channels = 2,
                   uint32_t rate = 48000);

// Encodes `wav` into `opus` with our encode pipeline (complexity 1); false unless it
// converted.
bool EncodeWith(const fs::path& wav, const fs::path& opus, const EncodeOptions& options = {});

// The identity of a file: inode, modification time, size and content. Two identities are
// equal only when the file was neither replaced nor written.
struct FileIdentity {
  bool exists = false;
  ino_t inode = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  std::vector<unsigned char> bytes;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity Identify(const fs::path& path);

// Builds a job of `paths`; `outputFolder` as BuildConversionItems takes it (null: next
// to each input).
std::unique_ptr<ConversionJob> MakeJob(const std::vector<fs::path>& paths,
                                       const std::string* outputFolder = nullptr);

struct JobOutcome {
  bool ended = false;  // the job ended (notice 0) within the bound
  std::vector<ResultCode> results;
  std::vector<int32_t> notices;  // every postJobDone outcome, in order
};
// Runs the job on a real manager until its end notice (at most `boundSeconds`), stops and
// destroys the manager, and reports the items' results.
JobOutcome RunJob(std::unique_ptr<ConversionJob> job, int boundSeconds = 120);

// Runs `body` in a forked child. The child sends the integers `body` returns through a
// pipe and exits. Returns them; `status` gets the child's wait status.
std::vector<int32_t> RunInChild(const std::function<std::vector<int32_t>()>& body, int* status);

}  // namespace tonmerle::fault
