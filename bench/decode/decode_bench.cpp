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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "bench/support/bench_support.h"
#include "decode/decode_pipeline.h"
#include "decode/ogg_opus_reader.h"
#include "encode/encode_pipeline.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kRepeats = 7;

// Music-like stereo: drifting partials over quiet noise, different on each side.
bool WriteSource(const fs::path& path, uint32_t seconds) {
  return WriteStereoWav(path, 48000, uint64_t{seconds} * 48000,
                        Partials(48000, {.drift = true, .scale = 20000.0, .seed = 1}));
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
    const double start = CpuNow();
    for (const auto& packet : packets.data) {
      if (opus_multistream_decode_float(decoder, packet.data(),
                                        static_cast<opus_int32>(packet.size()), pcm.data(), 5760,
                                        0) < 0) {
        opus_multistream_decoder_destroy(decoder);
        return -1;
      }
    }
    best = std::min(best, CpuNow() - start);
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
    const double wallStart = WallNow();
    const double start = CpuNow();
    if (DecodeOggOpus(&request) != RESULT_CONVERTED) return -1;
    best = std::min(best, CpuNow() - start);
    *wall = std::min(*wall, WallNow() - wallStart);
  }
  return best;
}

int Run(uint32_t seconds) {
  ScratchFolder scratch("decode-bench");
  const fs::path& folder = scratch.path();
  const fs::path wav = folder / "source.wav";
  const fs::path opus = folder / "source.opus";
  const fs::path decoded = folder / "decoded.wav";
  int status = 1;
  do {
    if (!WriteSource(wav, seconds)) break;
    EncodeOptions encode;
    encode.bitRate = kBitRate;
    encode.frameSize = kFrameSize;
    if (EncodeOneFile(wav, opus, encode) != RESULT_CONVERTED) break;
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
