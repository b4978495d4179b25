// Helpers shared by the test executables: a temporary folder, a small independent WAV
// writer and reader for fixtures and for reading what other tools produce, whole-file
// reads and writes, the files below a folder, running an external command and cutting its
// output into lines.
//
// The WAV writer here is deliberately separate from audio/wav_file.h so that tests of the
// reader do not depend on the writer under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tonmerle::test {

// A fresh folder under the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sample formats as numbered in audio/sample_format.h (1 int8 .. 6 float64).
struct WavSpec {
  int format = 2;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  bool extensible = false;  // write a 40-byte WAVE_FORMAT_EXTENSIBLE "fmt " chunk
  uint16_t validBits = 0;   // extensible only: the valid bits it states, 0 for the container's
};

// A sample value in -1..1 for (frame, channel).
using SignalFn = std::function<double(uint32_t frame, uint16_t channel)>;

// Encodes one sample value into `format` bytes (clipped, rounded to nearest for integers).
void AppendSample(std::vector<unsigned char>& out, int format, double value);
// A complete WAV file image with `frames` frames of `signal`.
std::vector<unsigned char> MakeWav(const WavSpec& spec, uint32_t frames, const SignalFn& signal);
// Writes MakeWav(...) to `path`; false on failure.
bool WriteWav(const std::filesystem::path& path, const WavSpec& spec, uint32_t frames,
              const SignalFn& signal);

// A sine of `hz` at `amplitude` for a given rate, the same on every channel unless
// `perChannelHz` is set (channel c gets hz * (c + 1)).
SignalFn Sine(double hz, uint32_t rate, double amplitude = 0.5, bool perChannelHz = false);

struct DecodedWav {
  bool ok = false;
  int format = 0;  // 1..6 as above
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint32_t frames = 0;
  std::vector<double> samples;  // interleaved, full scale 1.0
};
// Reads a PCM/float WAV (plain or extensible "fmt ", any chunk order) into doubles.
DecodedWav ReadWav(const std::filesystem::path& path);

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);
bool WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// The regular files below `folder` (at any depth), relative to it; none when it is not a
// folder.
std::set<std::string> FilesBelow(const std::filesystem::path& folder);

struct CommandResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number when killed
  std::string output;   // stdout and stderr together
};
// Runs argv[0] with the arguments (no shell), waits, captures its output.
CommandResult RunCommand(const std::vector<std::string>& argv);
// The lines of a program's output, without their line feeds; a last line without one
// counts too.
std::vector<std::string> Lines(const std::string& text);

// A fresh exFAT file system (case-insensitive, as on a recorder's card) of 64 MiB on a
// loop device, mounted through exfat-fuse for the life of the object and removed with it.
// Needs root, a free loop device, FUSE and the exfat-fuse and exfatprogs tools; where any
// is missing, mounted() is false and why() says what failed, for the test to skip.
class ExfatVolume {
 public:
  ExfatVolume();
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The mount point: the volume's root folder.
  const std::filesystem::path& path() const { return mountPoint_; }

 private:
  TempDir dir_;
  std::filesystem::path mountPoint_;
  std::string loopDevice_;
  bool mounted_ = false;
  std::string why_;
};

// Whether `folder` takes files without a name (O_TMPFILE), in which outputs are written
// until they are finished; false where the file system or the system has none.
bool TakesUnnamedFiles(const std::filesystem::path& folder);

// Number of open file descriptors of this process (entries of /proc/self/fd).
int CountOpenDescriptors();

}  // namespace tonmerle::test
