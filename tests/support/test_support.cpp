/*
 * Gives the tests their surroundings: scratch folders and volumes, synthetic WAV files, file
 * access and child processes. WAV data goes both ways through the same format codes 1 to 6: a
 * signal function is sampled, packed and wrapped in a header, and the reader turns such bytes back
 * into doubles around -1 to 1. The volume class builds on the command runner, and its destructor
 * undoes just the steps its constructor completed. Failures mostly come back as values (a flag, an
 * empty result, a reason text) for the test to judge.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <system_error>

namespace tonmerle::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tonmerle-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Every early return leaves the reason in why_ and mounted_ unset. loopDevice_ is stored before
// the mount is tried, so the destructor releases the device even when mounting fails.
ExfatVolume::ExfatVolume() {
  if (::geteuid() != 0) {
    why_ = "mounting an exFAT volume needs root";
    return;
  }
  const fs::path image = dir_ / "volume.img";
  mountPoint_ = dir_ / "volume";
  std::error_code error;
  fs::create_directory(mountPoint_, error);
  if (!error) {
    std::ofstream(image, std::ios::binary).close();
    // Grows the empty file to 64 MiB (67,108,864 bytes) without writing any data.
    fs::resize_file(image, 64u << 20, error);
  }
  if (error) {
    why_ = "cannot make the image: " + error.message();
    return;
  }
  const CommandResult made = RunCommand({"mkfs.exfat", image.string()});
  if (made.exitStatus != 0) {
    why_ = "mkfs.exfat (exfatprogs) failed: " + made.output;
    return;
  }
  const CommandResult loop = RunCommand({"losetup", "-f", "--show", image.string()});
  // The output must begin with a device path, since stderr is captured into the same text and a
  // message could stand there instead.
  if (loop.exitStatus != 0 || loop.output.rfind("/dev/", 0) != 0) {
    why_ = "no loop device: " + loop.output;
    return;
  }
  // Drops the line end: "/dev/loop3\n" becomes "/dev/loop3".
  loopDevice_ = loop.output.substr(0, loop.output.find('\n'));
  const CommandResult mount = RunCommand({"mount.exfat-fuse", loopDevice_, mountPoint_.string()});
  if (mount.exitStatus != 0) {
    why_ = "mount.exfat-fuse (exfat-fuse) failed: " + mount.output;
    return;
  }
  mounted_ = true;
}

// The order matters: the file system has to let go of the loop device before the device is
// detached.
ExfatVolume::~ExfatVolume() {
  if (mounted_ && RunCommand({"umount", mountPoint_.string()}).exitStatus != 0) {
    RunCommand({"umount", "-l", mountPoint_.string()});  // still busy: detach it
  }
  if (!loopDevice_.empty()) RunCommand({"losetup", "-d", loopDevice_});
}

namespace {

// WAV fields are little-endian, so the low byte goes first: 0x1234 is stored as 34 12.
void Put16(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(std::vector<unsigned char>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutTag(std::vector<unsigned char>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(tag[i]));
}

// Bytes per sample for the format codes: 1 to 4 are 8-, 16-, 24- and 32-bit integers, 5 and 6 are
// 32- and 64-bit floats. Any other code gives 0.
int BytesOf(int format) {
  static const int kBytes[] = {0, 1, 2, 3, 4, 4, 8};
  return format >= 1 && format <= 6 ? kBytes[format] : 0;
}

uint32_t Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const unsigned char* p) {
  // The top byte is widened to unsigned first, as shifting it by 24 as an int could run into the
  // sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Floats are stored as they are, without clamping. Integers are scaled, rounded and clamped,
// because the positive side has one step less: in 16 bits 0.5 becomes 16384, -1.0 becomes -32768,
// and 1.0 would be 32768 and is held at 32767.
void AppendSample(std::vector<unsigned char>& out, int format, double value) {
  if (format == 5) {
    float f = static_cast<float>(value);
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
    return;
  }
  if (format == 6) {
    unsigned char b[8];
    std::memcpy(b, &value, 8);
    out.insert(out.end(), b, b + 8);
    return;
  }
  const int bits = BytesOf(format) * 8;
  const double scale = std::ldexp(1.0, bits - 1);
  double x = std::nearbyint(value * scale);
  if (x > scale - 1) x = scale - 1;
  if (x < -scale) x = -scale;
  int64_t s = static_cast<int64_t>(x);
  // 8-bit WAV samples are unsigned with silence at 128, so the range -128..127 moves to 0..255.
  if (format == 1) {
    out.push_back(static_cast<unsigned char>(s + 128));
    return;
  }
  for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<unsigned char>(s >> (8 * i)));
}

// The samples are packed first, because the header in front of them needs their size.
std::vector<unsigned char> MakeWav(const WavSpec& spec, uint32_t frames, const SignalFn& signal) {
  const int bytes = BytesOf(spec.format);
  const uint16_t blockAlign = static_cast<uint16_t>(bytes * spec.channels);
  std::vector<unsigned char> data;
  data.reserve(static_cast<size_t>(frames) * blockAlign);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < spec.channels; ++c) AppendSample(data, spec.format, signal(f, c));

  std::vector<unsigned char> out;
  const bool isFloat = spec.format >= 5;
  const uint32_t fmtSize = spec.extensible ? 40 : 16;
  PutTag(out, "RIFF");
  // Counts everything after this field, the pad byte included: 100 frames of 16-bit stereo with a
  // plain header give 4 + 8 + 16 + 8 + 400 = 436, in a file of 444 bytes.
  Put32(out, static_cast<uint32_t>(4 + 8 + fmtSize + 8 + data.size() + (data.size() & 1)));
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, fmtSize);
  // 0xFFFE marks the extensible layout, where the real tag (1 for integers, 3 for floats) moves to
  // the start of the GUID below.
  Put16(out, spec.extensible ? 0xFFFE : (isFloat ? 3 : 1));
  Put16(out, spec.channels);
  Put32(out, spec.rate);
  Put32(out, spec.rate * blockAlign);
  Put16(out, blockAlign);
  Put16(out, static_cast<uint32_t>(bytes * 8));
  if (spec.extensible) {
    // The length of the extension after this field: 2 + 4 + 16 bytes, which with the 16 basic
    // bytes and this field makes 40.
    Put16(out, 22);
    // A validBits of 0 means that all bits of the container count.
    Put16(out, spec.validBits != 0 ? spec.validBits : static_cast<uint32_t>(bytes * 8));
    Put32(out, 0);
    const unsigned char guid[16] = {static_cast<unsigned char>(isFloat ? 3 : 1),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0x10,
                                    0,
                                    0x80,
                                    0,
                                    0,
                                    0xAA,
                                    0,
                                    0x38,
                                    0x9B,
                                    0x71};
    out.insert(out.end(), guid, guid + 16);
  }
  PutTag(out, "data");
  Put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // Chunks are aligned to even offsets; the pad byte is not part of the data size written above.
  if (data.size() & 1) out.push_back(0);
  return out;
}

bool WriteWav(const fs::path& path, const WavSpec& spec, uint32_t frames, const SignalFn& signal) {
  return WriteFileBytes(path, MakeWav(spec, frames, signal));
}

SignalFn Sine(double hz, uint32_t rate, double amplitude, bool perChannelHz) {
  // Captures by value, so the returned function stays usable after this call. With perChannelHz,
  // 440 Hz gives 440 on channel 0 and 880 on channel 1, which lets a test tell channels apart.
  return [=](uint32_t frame, uint16_t channel) {
    const double f = perChannelHz ? hz * (channel + 1) : hz;
    return amplitude * std::sin(2.0 * M_PI * f * frame / rate);
  };
}

// Walks the chunks up to the data chunk, then converts its samples to doubles. Every early return
// leaves ok unset, though channels and rate may already be filled in.
DecodedWav ReadWav(const fs::path& path) {
  DecodedWav wav;
  const std::vector<unsigned char> bytes = ReadFileBytes(path);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return wav;
  size_t pos = 12;
  const unsigned char* data = nullptr;
  size_t dataSize = 0;
  bool haveFmt = false;
  uint32_t tag = 0, bits = 0;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* h = bytes.data() + pos;
    const uint32_t size = Get32(h + 4);
    const size_t body = pos + 8;
    if (std::memcmp(h, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      tag = Get16(h + 8);
      wav.channels = static_cast<uint16_t>(Get16(h + 10));
      wav.rate = Get32(h + 12);
      bits = Get16(h + 22);
      // The GUID starts 24 bytes into the chunk body, and its first two bytes hold the real format
      // tag.
      if (tag == 0xFFFE && size >= 40 && body + 40 <= bytes.size()) tag = Get16(h + 8 + 24);
      haveFmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      data = bytes.data() + body;
      // A size larger than the rest of the file is cut to what is there.
      dataSize = std::min<size_t>(size, bytes.size() - body);
      // A streamed file may say 0 or 0xFFFFFFFF; take what is there.
      if (size == 0 || size == 0xFFFFFFFFu) dataSize = bytes.size() - body;
      break;
    }
    // Skips the pad byte after an odd-sized chunk: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    pos = body + size + (size & 1);
  }
  if (!haveFmt || data == nullptr || wav.channels == 0) return wav;
  if (tag == 1 && bits == 8)
    wav.format = 1;
  else if (tag == 1 && bits == 16)
    wav.format = 2;
  else if (tag == 1 && bits == 24)
    wav.format = 3;
  else if (tag == 1 && bits == 32)
    wav.format = 4;
  else if (tag == 3 && bits == 32)
    wav.format = 5;
  else if (tag == 3 && bits == 64)
    wav.format = 6;
  else
    return wav;
  const int b = BytesOf(wav.format);
  const size_t count = dataSize / b;
  // An incomplete last frame is dropped: 10 bytes of 16-bit stereo are 5 values, hence 2 frames
  // and 4 samples.
  wav.frames = static_cast<uint32_t>(count / wav.channels);
  wav.samples.resize(static_cast<size_t>(wav.frames) * wav.channels);
  for (size_t i = 0; i < wav.samples.size(); ++i) {
    const unsigned char* p = data + i * b;
    double v = 0;
    switch (wav.format) {
      case 1:
        v = (p[0] - 128) / 128.0;
        break;
      case 2:
        v = static_cast<int16_t>(Get16(p)) / 32768.0;
        break;
      case 3: {
        int32_t s = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        // Extends the sign from bit 23: 0xFFFFFF is 16777215, and taking off 16777216 gives -1.
        if (s & 0x800000) s -= 0x1000000;
        v = s / 8388608.0;
        break;
      }
      case 4:
        v = static_cast<int32_t>(Get32(p)) / 2147483648.0;
        break;
      case 5: {
        float f;
        std::memcpy(&f, p, 4);
        v = f;
        break;
      }
      case 6:
        std::memcpy(&v, p, 8);
        break;
    }
    wav.samples[i] = v;
  }
  wav.ok = true;
  return wav;
}

std::vector<unsigned char> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Sized from the file where it has a size (large fixtures are read in one go), else
  // byte by byte to the end (a pipe, say).
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!error && fs::is_regular_file(path, error)) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // Keeps only what was really read, so a file that has a size but cannot be opened gives an
    // empty vector.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFileBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Names are relative to the folder and sorted by the set, so two trees can be compared directly.
// Folders themselves are not listed, and a missing folder gives an empty set.
std::set<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::set<std::string> files;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).string());
  }
  return files;
}

// Empty lines inside the text are kept, but a final line end adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Forks, sends the child's stdout and stderr into one pipe, and collects the text before the exit
// status. When the pipe or the fork fails, the result goes back as it was constructed.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program started; the copies dup2
  // makes at 1 and 2 do not carry the flag and stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null pointer at the end of the list. It returns only on failure, and the
    // child then exits with 127, the shell's status for a command not found.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end must be closed by now, or read would never report the end. Reading
  // comes before waiting because a child with more output than the pipe holds would otherwise
  // block while the parent waits for it.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported the way shells do it: signal 9 gives 137.
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

bool TakesUnnamedFiles(const fs::path& folder) {
#ifdef O_TMPFILE
  // Support depends on the file system, so it is tried for real; the file has no name and is gone
  // once closed.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  (void)folder;
  return false;
#endif
}

int CountOpenDescriptors() {
  // Each entry of this Linux folder stands for one descriptor open in the calling process.
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own descriptor
}

}  // namespace tonmerle::test
