// Decode benchmark: how much the whole pipeline (Ogg reading, sample conversion, WAV
// writing, progress reports) costs on top of libopus itself.
//
//   decode_bench [seconds]   time a `seconds`-long stereo file (default 120)
//
// The file is made first by the encode pipeline at 128 kbit/s, 20 ms frames. It is then
// decoded three ways, alternating, and the fastest run of each is kept (CPU time of the
// process, which includes the kernel's time for the file I/O):
// - libopus alone: its packets held in memory through opus_multistream_decode_float;
// - a bare loop: the file read through libogg (sync, page, packet) and every packet
//   decoded by libopus, nothing written;
// - DecodeOggOpus to a 16-bit WAV.
// The ratios pipeline / libopus and pipeline / bare loop are the figures of merit. Each
// of the three is then counted in instructions under callgrind (this program run again as
// `decode_bench --count CASE seconds FOLDER`), when valgrind is installed; counts are not
// disturbed by other work on the machine. Target: pipeline <= 1.02 x the bare loop in
// instructions.
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav_file.h"
#include "bench/support/bench_support.h"
#include "bench/support/instructions.h"
#include "decode/decode_pipeline.h"
#include "decode/ogg_opus_reader.h"
#include "encode/encode_pipeline.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

constexpr int kRepeats = 7;

// Music-like stereo: drifting partials over quiet noise, different on each side.
bool WriteSource(const fs::path& path, uint32_t seconds) {
  return bench::WriteStereoWav(
      path, 48000, uint64_t{seconds} * 48000,
      bench::Partials(48000, {.drift = true, .scale = 20000.0, .seed = 1}));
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
  int error = 0;
  OpusMSDecoder* decoder = opus_multistream_decoder_create(
      48000, h.channelCount, h.streamCount, h.coupledCount, h.channelMapping, &error);
  if (decoder == nullptr) return -1;
  const double start = bench::CpuNow();
  bool failed = false;
  {
    bench::CountedStretch counted;
    for (const auto& packet : packets.data) {
      if (opus_multistream_decode_float(decoder, packet.data(),
                                        static_cast<opus_int32>(packet.size()), pcm.data(), 5760,
                                        0) < 0) {
        failed = true;
        break;
      }
    }
  }
  const double spent = bench::CpuNow() - start;
  opus_multistream_decoder_destroy(decoder);
  return failed ? -1 : spent;
}

// The file read through libogg and every audio packet decoded by libopus, the least any
// decoder of this file does; CPU seconds, or -1.
double TimeBareLoop(const fs::path& input, const OpusHeader& h) {
  std::vector<float> pcm(size_t(h.channelCount) * 5760);
  int error = 0;
  OpusMSDecoder* decoder = opus_multistream_decoder_create(
      48000, h.channelCount, h.streamCount, h.coupledCount, h.channelMapping, &error);
  if (decoder == nullptr) return -1;
  std::FILE* file = std::fopen(input.c_str(), "rb");
  if (file == nullptr) {
    opus_multistream_decoder_destroy(decoder);
    return -1;
  }
  const double start = bench::CpuNow();
  bool failed = false;
  {
    bench::CountedStretch counted;
    ogg_sync_state sync;
    ogg_stream_state stream;
    ogg_sync_init(&sync);
    bool streamStarted = false;
    int64_t packetNumber = 0;
    for (bool more = true; more && !failed;) {
      char* buffer = ogg_sync_buffer(&sync, 65536);
      const size_t got = std::fread(buffer, 1, 65536, file);
      ogg_sync_wrote(&sync, static_cast<long>(got));
      more = got > 0;
      ogg_page page;
      while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!streamStarted) {
          ogg_stream_init(&stream, ogg_page_serialno(&page));
          streamStarted = true;
        }
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
          if (packetNumber++ < 2) continue;  // OpusHead and OpusTags
          if (opus_multistream_decode_float(decoder, packet.packet,
                                            static_cast<opus_int32>(packet.bytes), pcm.data(), 5760,
                                            0) < 0) {
            failed = true;
          }
        }
      }
    }
    if (streamStarted) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }
  const double spent = bench::CpuNow() - start;
  std::fclose(file);
  opus_multistream_decoder_destroy(decoder);
  return failed ? -1 : spent;
}

int32_t CountReports(uint32_t, uint32_t, void* context) {
  ++*static_cast<uint64_t*>(context);
  return 1;
}

// One whole decode to a 16-bit WAV; CPU seconds, or -1.
double TimePipeline(const fs::path& input, const fs::path& output, double* wall) {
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
  const double wallStart = bench::WallNow();
  const double start = bench::CpuNow();
  ResultCode result;
  {
    bench::CountedStretch counted;
    result = DecodeOggOpus(&request);
  }
  const double spent = bench::CpuNow() - start;
  *wall = bench::WallNow() - wallStart;
  return result == RESULT_CONVERTED ? spent : -1;
}

struct Files {
  fs::path wav, opus, decoded;
  explicit Files(const fs::path& folder)
      : wav(folder / "source.wav"), opus(folder / "source.opus"), decoded(folder / "decoded.wav") {}
};

// The child of a count: one case, once, its measured stretch counted.
int CountOne(const std::string& name, const fs::path& folder) {
  const Files files(folder);
  Packets packets;
  if (!ReadPackets(files.opus, packets)) return 1;
  double wall = 0;
  double spent = -1;
  if (name == "libopus") spent = TimeLibopus(packets);
  if (name == "bare") spent = TimeBareLoop(files.opus, packets.header);
  if (name == "pipeline") spent = TimePipeline(files.opus, files.decoded, &wall);
  return spent < 0 ? 1 : 0;
}

int Run(const char* self, uint32_t seconds) {
  char folderTemplate[] = "/tmp/tonmerle-decode-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  const fs::path folder = folderTemplate;
  const Files files(folder);
  int status = 1;
  do {
    if (!WriteSource(files.wav, seconds)) break;
    ConversionItem item;
    item.inputPath = files.wav;
    item.outputPath = files.opus;
    item.kind = KIND_ENCODE;
    EncodeOptions encode;
    encode.bitRate = 128000;
    encode.frameSize = 960;
    EncodeRequest request;
    request.item = &item;
    request.options = &encode;
    if (EncodeOggOpus(&request) != RESULT_CONVERTED) break;
    Packets packets;
    if (!ReadPackets(files.opus, packets)) break;

    // Alternating runs, so that a busy spell on a shared machine hits every side.
    double libopus = 1e30, bare = 1e30, pipeline = 1e30, wall = 1e30;
    bool failed = false;
    for (int r = 0; r < kRepeats && !failed; ++r) {
      const double one = TimeLibopus(packets);
      const double loop = TimeBareLoop(files.opus, packets.header);
      double oneWall = 0;
      const double whole = TimePipeline(files.opus, files.decoded, &oneWall);
      failed = one <= 0 || loop <= 0 || whole <= 0;
      libopus = std::min(libopus, one);
      bare = std::min(bare, loop);
      pipeline = std::min(pipeline, whole);
      wall = std::min(wall, oneWall);
    }
    if (failed) break;
    std::printf("input: %u s stereo, 128 kbit/s, %zu packets, %.0f KiB\n", seconds,
                packets.data.size(), static_cast<double>(fs::file_size(files.opus)) / 1024.0);
    std::printf("CPU time, fastest of %d:\n", kRepeats);
    std::printf("  libopus alone (decode_float):  %8.3f s\n", libopus);
    std::printf("  bare libogg + libopus loop:    %8.3f s\n", bare);
    std::printf("  DecodeOggOpus to int16 WAV:    %8.3f s (%.3f s wall)\n", pipeline, wall);
    std::printf("  ratio pipeline / libopus:      %8.3f (target <= 1.10)\n", pipeline / libopus);
    std::printf("  ratio pipeline / bare loop:    %8.3f\n", pipeline / bare);

    const std::string secondsText = std::to_string(seconds);
    const auto count = [&](const char* name) {
      return bench::CountInstructions({self, "--count", name, secondsText, folder.string()});
    };
    const int64_t libopusCount = count("libopus");
    const int64_t bareCount = count("bare");
    const int64_t pipelineCount = count("pipeline");
    if (libopusCount <= 0 || bareCount <= 0 || pipelineCount <= 0) {
      std::printf("instructions: not counted (is valgrind installed?)\n");
    } else {
      const double samples = static_cast<double>(seconds) * 48000.0 * 2.0;
      std::printf("instructions (callgrind):\n");
      std::printf("  libopus alone:                 %15s\n", bench::Grouped(libopusCount).c_str());
      std::printf("  bare libogg + libopus loop:    %15s\n", bench::Grouped(bareCount).c_str());
      std::printf("  DecodeOggOpus to int16 WAV:    %15s (%.2f a sample over the bare loop)\n",
                  bench::Grouped(pipelineCount).c_str(),
                  static_cast<double>(pipelineCount - bareCount) / samples);
      std::printf("  ratio pipeline / libopus:      %8.4f\n",
                  static_cast<double>(pipelineCount) / static_cast<double>(libopusCount));
      std::printf("  ratio pipeline / bare loop:    %8.4f (target <= 1.02)\n",
                  static_cast<double>(pipelineCount) / static_cast<double>(bareCount));
    }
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
  if (argc == 5 && std::strcmp(argv[1], "--count") == 0) {
    return tonmerle::CountOne(argv[2], argv[4]);
  }
  const uint32_t seconds =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 120;
  return tonmerle::Run(argv[0], seconds > 0 ? seconds : 120);
}
