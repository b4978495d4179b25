/*
 * Builds a whole WAV file in memory, a 44-byte header followed by the samples, and writes it in
 * one go. The Put helpers append integers low byte first, as RIFF requires, whatever the host's
 * byte order.
 */
#include "bench/support/tone_wav.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <vector>

namespace tonmerle::bench {
namespace {

void Put16(std::vector<char>& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::vector<char>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

bool WriteToneWav(const std::filesystem::path& path, uint32_t index, uint32_t frames,
                  uint32_t rate) {
  std::vector<char> bytes;
  bytes.reserve(44 + static_cast<size_t>(frames) * 4);
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own eight leading bytes, hence 36 of the 44; a stereo 16-bit
  // frame takes four.
  Put32(bytes, 36 + frames * 4);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(bytes, 16);
  Put16(bytes, 1);
  Put16(bytes, 2);
  Put32(bytes, rate);
  Put32(bytes, rate * 4);
  Put16(bytes, 4);
  Put16(bytes, 16);
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  Put32(bytes, frames * 4);
  uint32_t noise = 12345u + index;
  // Gives 110 to 509 Hz; indexes 400 apart share a pitch and differ in their noise seed.
  const double hz = 110.0 + index % 400;
  for (uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    // The peak stays near 0.41 of full scale, about 13435, so the cast to 16 bits cannot overflow.
    const double v = 0.4 * std::sin(2 * M_PI * hz * i / rate) +
                     0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
    Put16(bytes, s);
    Put16(bytes, s);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace tonmerle::bench
