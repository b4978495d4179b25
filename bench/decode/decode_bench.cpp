// Decode benchmark: how much the whole pipeline (Ogg reading, sample conversion, WAV
// writing, progress reports) costs on top of libopus itself.
//
//   decode_bench [seconds]   time a `seconds`-long stereo file (default 120)
//
// The file is made first by the encode pipeline at 128 kbit/s, 20 ms frames. Its packets
// then go through opus_multistream_decode_float alone (held in memory, no file I/O) and
// through DecodeOggOpus to a 16-bit WAV, the two alternating, and the fastest run of each
// is kept (CPU time of the process, which includes the kernel's time for the file I/O). The ratio
// pipeline / libopus is the figure of merit.
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav_file.h"
#include "decode/decode_pipeline.h"
#include "decode/ogg_opus_reader.h"
#include "encode/encode_pipeline.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

// CPU time of the process: the machine may be shared, and waiting for a core is no cost
// of the code under test. The pipeline and libopus run on this one thread.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kRepeats = 7;

// Music-like stereo: drifting partials over quiet noise, different on each side.
bool WriteSource(const fs::path& path, uint32_t seconds) {
  WavFile wav;
  if (OpenWavFile(wav, path, 1) != WAV_OK) return false;
  SetWavFormat(wav, SAMPLE_INT16, 48000, 2);
  std::vector<int16_t> block(2 * 4800);
  uint32_t noise = 1;
  for (uint64_t frame = 0; frame < uint64_t{seconds} * 48000;) {
    for (size_t i = 0; i < 4800; ++i, ++frame) {
      const double t = static_cast<double>(frame) / 48000.0;
      for (uint32_t c = 0; c < 2; ++c) {
        const double base = c == 0 ? 220.0 : 330.0;
        double v = 0;
        for (int k = 1; k <= 5; ++k) {
          v += std::sin(2 * M_PI * base * k * (1 + 0.01 * std::sin(0.3 * t)) * t) / (k * 4.0);
        }
        noise = noise * 1664525u + 1013904223u;
        v += (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
        block[2 * i + c] = static_cast<int16_t>(std::lround(v * 20000));
      }
    }
    if (WriteWavFrames(wav, block.data(), 4800) != 4800) return false;
  }
  return FinishWavFile(wav) == 1;
}

struct Packets {
  OpusHeader header;
  std::vector<std::vector<unsigned char>> data;
};

// Every audio packet of the file, read once before any timing.
bool ReadPackets(const fs::path& path, Packets& packets) {
  File file = File::OpenRead(path);
  if (!file.IsOpen()) return false;
  OggOpusReader reader(&file);
  if (ReadOggChunk(reader) < 0) return false;
  if (FindOpusStream(reader, packets.header) != SEARCH_FOUND) return false;
  SkipOpusTags(reader);
  do {
    packets.data.emplace_back(reader.packet.packet, reader.packet.packet + reader.packet.bytes);
  } while (!reader.packet.e_o_s && NextOggPacket(reader) >= 0);
  return true;
}

// One pass of every packet through libopus; CPU seconds, or -1.
double TimeLibopus(const Packets& packets) {
  const OpusHeader& h = packets.header;
  std::vector<float> pcm(size_t(h.channelCount) * 5760);
  double best = 1e30;
  {
    int error = 0;
    OpusMSDecoder* decoder = opus_multistream_decoder_create(
        48000, h.channelCount, h.streamCount, h.coupledCount, h.channelMapping, &error);
    if (decoder == nullptr) return -1;
    const double start = CpuSeconds();
    for (const auto& packet : packets.data) {
      if (opus_multistream_decode_float(decoder, packet.data(),
                                        static_cast<opus_int32>(packet.size()), pcm.data(), 5760,
                                        0) < 0) {
        opus_multistream_decoder_destroy(decoder);
        return -1;
      }
    }
    best = std::min(best, CpuSeconds() - start);
    opus_multistream_decoder_destroy(decoder);
  }
  return best;
}

int32_t CountReports(uint32_t, uint32_t, void* context) {
  ++*static_cast<uint64_t*>(context);
  return 1;
}

// One whole decode to a 16-bit WAV; CPU seconds, or -1.
double TimePipeline(const fs::path& input, const fs::path& output, double* wall) {
  double best = 1e30;
  *wall = 1e30;
  {
    ConversionItem item;
    item.inputPath = input;
    item.outputPath = output;
    DecodeOptions options;
    options.outputFormat = SAMPLE_INT16;
    options.carryTags = 1;  // as the window and the command line run
    uint64_t reports = 0;
    DecodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = &CountReports;
    request.context = &reports;
    const double wallStart = WallSeconds();
    const double start = CpuSeconds();
    if (DecodeOggOpus(&request) != RESULT_CONVERTED) return -1;
    best = std::min(best, CpuSeconds() - start);
    *wall = std::min(*wall, WallSeconds() - wallStart);
  }
  return best;
}

int Run(uint32_t seconds) {
  char folderTemplate[] = "/tmp/tonmerle-decode-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  const fs::path folder = folderTemplate;
  const fs::path wav = folder / "source.wav";
  const fs::path opus = folder / "source.opus";
  const fs::path decoded = folder / "decoded.wav";
  int status = 1;
  do {
    if (!WriteSource(wav, seconds)) break;
    ConversionItem item;
    item.inputPath = wav;
    item.outputPath = opus;
    item.kind = KIND_ENCODE;
    EncodeOptions encode;
    encode.bitRate = 128000;
    encode.frameSize = 960;
    EncodeRequest request;
    request.item = &item;
    request.options = &encode;
    if (EncodeOggOpus(&request) != RESULT_CONVERTED) break;
    Packets packets;
    if (!ReadPackets(opus, packets)) break;

    // Alternating runs, so that a busy spell on a shared machine hits both sides.
    double libopus = 1e30, pipeline = 1e30, wall = 1e30;
    bool failed = false;
    for (int r = 0; r < kRepeats && !failed; ++r) {
      const double one = TimeLibopus(packets);
      double oneWall = 0;
      const double whole = TimePipeline(opus, decoded, &oneWall);
      failed = one <= 0 || whole <= 0;
      libopus = std::min(libopus, one);
      pipeline = std::min(pipeline, whole);
      wall = std::min(wall, oneWall);
    }
    if (failed) break;
    std::printf("input: %u s stereo, 128 kbit/s, %zu packets, %.0f KiB\n", seconds,
                packets.data.size(), static_cast<double>(fs::file_size(opus)) / 1024.0);
    std::printf("libopus alone (decode_float):  %8.3f s CPU\n", libopus);
    std::printf("DecodeOggOpus to int16 WAV:    %8.3f s CPU (%.3f s wall)\n", pipeline, wall);
    std::printf("ratio pipeline / libopus:      %8.3f (target <= 1.10)\n", pipeline / libopus);
    status = 0;
  } while (false);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (status != 0) std::fprintf(stderr, "decode_bench: setting up or decoding failed\n");
  return status;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) {
  const uint32_t seconds =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 120;
  return tonmerle::Run(seconds > 0 ? seconds : 120);
}
