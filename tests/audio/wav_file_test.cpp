// WavFile: parsing hand-built RIFF layouts (open codes and frames read) and writing the
// 44-byte layout under a temporary name that only FinishWavFile moves into place.
#include "audio/wav_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::TempDir;

// --- A tiny RIFF builder ------------------------------------------------------------

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutId(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(id[i]));
}

// A chunk with its header, its body and the pad byte after an odd body. `declared`
// overrides the size field (for lies about the size).
Bytes Chunk(const char* id, const Bytes& body, int64_t declared = -1) {
  Bytes b;
  PutId(b, id);
  Put32(b, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) b.push_back(0);
  return b;
}

struct Fmt {
  uint16_t tag = 1;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  int32_t blockAlign = -1;      // -1: channels x bits / 8
  uint32_t size = 16;           // 16, 18 or 40 (other sizes are padded with zeros)
  unsigned char subFormat = 1;  // first byte of the extensible identifier
};

Bytes FmtBody(const Fmt& f) {
  const uint32_t align = f.blockAlign >= 0 ? static_cast<uint32_t>(f.blockAlign)
                                           : static_cast<uint32_t>(f.channels * f.bits / 8);
  Bytes b;
  Put16(b, f.tag);
  Put16(b, f.channels);
  Put32(b, f.rate);
  Put32(b, align * f.rate);
  Put16(b, align);
  Put16(b, f.bits);
  if (f.size >= 18) Put16(b, f.size == 40 ? 22 : 0);
  if (f.size >= 40) {
    Put16(b, f.bits);  // valid bits
    Put32(b, 0x3F);    // channel mask
    const unsigned char guid[16] = {f.subFormat, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80,        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), guid, guid + 16);
  }
  b.resize(f.size, 0);
  return b;
}

// "RIFF" size "WAVE" and the chunks; the RIFF size is right unless given.
Bytes Riff(const std::vector<Bytes>& chunks, int64_t riffSize = -1) {
  Bytes body;
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  PutId(b, "RIFF");
  Put32(b,
        riffSize >= 0 ? static_cast<uint32_t>(riffSize) : static_cast<uint32_t>(body.size() + 4));
  PutId(b, "WAVE");
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Ramp(size_t bytes) {
  Bytes b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

class WavTest : public ::testing::Test {
 protected:
  fs::path Put(const Bytes& image, const std::string& name = "in.wav") {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(test::WriteFileBytes(p, image));
    return p;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  TempDir dir_;
};

// --- Reading ---------------------------------------------------------------------------

TEST_F(WavTest, ReadsTheSixFormatsAndTheirSamples) {
  struct Case {
    Fmt fmt;
    int32_t expected;
  };
  const Case cases[] = {
      {{1, 1, 8000, 8}, SAMPLE_INT8},
      {{1, 2, 44100, 16}, SAMPLE_INT16},
      {{1, 3, 96000, 24}, SAMPLE_INT24},
      {{1, 2, 48000, 32}, SAMPLE_INT32},
      {{3, 6, 48000, 32}, SAMPLE_FLOAT32},
      {{3, 1, 22050, 64, -1, 18}, SAMPLE_FLOAT64},
      // Extensible descriptions are judged by their sub-format and reported as plain ones.
      {{0xFFFE, 2, 44100, 24, -1, 40, 1}, SAMPLE_INT24},
      {{0xFFFE, 1, 48000, 16, -1, 40, 1}, SAMPLE_INT16},
      {{0xFFFE, 6, 48000, 32, -1, 40, 3}, SAMPLE_FLOAT32},
      {{0xFFFE, 2, 48000, 64, -1, 40, 3}, SAMPLE_FLOAT64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fmt.tag) + "/" + std::to_string(c.fmt.bits) + "/" +
                 std::to_string(c.fmt.size));
    const uint32_t align = c.fmt.channels * c.fmt.bits / 8u;
    const Bytes data = Ramp(align * 25);
    const fs::path p = Put(Riff({Chunk("fmt ", FmtBody(c.fmt)), Chunk("data", data)}));
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 0), WAV_OK);
    EXPECT_EQ(wav.sampleFormat, c.expected);
    EXPECT_EQ(wav.format.formatTag, c.expected >= SAMPLE_FLOAT32 ? 3 : 1);
    EXPECT_EQ(wav.format.extraSize, 0);
    EXPECT_EQ(wav.format.channels, c.fmt.channels);
    EXPECT_EQ(wav.format.sampleRate, c.fmt.rate);
    EXPECT_EQ(wav.format.bytesPerSecond, align * c.fmt.rate);
    EXPECT_EQ(wav.format.blockAlign, align);
    EXPECT_EQ(wav.frameCount, 25u);
    Bytes got(data.size() + align);
    EXPECT_EQ(ReadWavFrames(wav, got.data(), 10), 10);
    EXPECT_EQ(ReadWavFrames(wav, got.data() + 10 * align, 100), 15);
    EXPECT_EQ(ReadWavFrames(wav, got.data(), 1), 0);
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(wav.position, 25u);
    EXPECT_EQ(CloseWavFile(wav), 1);
    EXPECT_EQ(wav.sampleFormat, SAMPLE_NONE);
    EXPECT_EQ(ReadWavFrames(wav, got.data(), 1), -1);
  }
}

TEST_F(WavTest, FindsChunksInAnyOrderPastOtherChunks) {
  const Bytes data = Ramp(4 * 10);
  const Bytes fmt = Chunk("fmt ", FmtBody({}));
  const std::vector<std::vector<Bytes>> layouts = {
      {Chunk("data", data), fmt},                          // data before fmt
      {Chunk("junk", Ramp(7)), fmt, Chunk("data", data)},  // odd junk with pad
      {fmt, Chunk("LIST", Ramp(13)), Chunk("data", data), Chunk("id3 ", Ramp(3))},
      {fmt, Chunk("data", data), Chunk("data", Ramp(8)), Chunk("fmt ", FmtBody({1, 1}))},
  };
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE("layout " + std::to_string(i));
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, Put(Riff(layouts[i])), 0), WAV_OK);
    EXPECT_EQ(wav.format.channels, 2);  // the first "fmt " counts
    EXPECT_EQ(wav.frameCount, 10u);     // the first "data" counts
    Bytes got(data.size());
    EXPECT_EQ(ReadWavBytes(wav, got.data(), static_cast<uint32_t>(got.size())), 40);
    EXPECT_EQ(got, data);
  }
}

TEST_F(WavTest, OpenCodes) {
  const Bytes fmt = Chunk("fmt ", FmtBody({}));
  const Bytes data = Chunk("data", Ramp(16));
  Bytes riffOnly = Riff({});
  Bytes truncatedFmt = Riff({fmt}, 4);
  truncatedFmt.resize(truncatedFmt.size() - 6);
  Bytes riffTooLong = Riff({fmt, data});
  riffTooLong[4] += 1;  // claims one byte more than the file holds
  Bytes notWave = Riff({fmt, data});
  std::memcpy(notWave.data() + 8, "AVI ", 4);
  Bytes notRiff = Riff({fmt, data});
  std::memcpy(notRiff.data(), "RIFX", 4);
  struct Case {
    const char* name;
    Bytes image;
    int32_t code;
  };
  const Case cases[] = {
      {"empty file", {}, WAV_IO_FAILED},
      {"11 bytes", Bytes(riffOnly.begin(), riffOnly.begin() + 11), WAV_IO_FAILED},
      {"only the RIFF header", riffOnly, WAV_IO_FAILED},
      {"no data chunk", Riff({fmt}), WAV_IO_FAILED},
      {"no fmt chunk", Riff({data}), WAV_IO_FAILED},
      {"fmt body cut short", truncatedFmt, WAV_IO_FAILED},
      {"not RIFF", notRiff, WAV_NOT_RIFF_WAVE},
      {"not WAVE", notWave, WAV_NOT_RIFF_WAVE},
      // An interrupted recording or download has its own code, so its reason can say so.
      {"RIFF size past the end", riffTooLong, WAV_TRUNCATED},
      {"RIFF size wraps", Riff({fmt, data}, 0xFFFFFFF8), WAV_OK},
      {"RIFF size smaller than the file", Riff({fmt, data}, 4), WAV_OK},
      {"fmt of 20 bytes", Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 16, -1, 20})), data}),
       WAV_BAD_FORMAT},
      {"fmt of 14 bytes", Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 16, -1, 14})), data}),
       WAV_BAD_FORMAT},
      // A huge declared size is refused at once, before anything is read for it.
      {"fmt claims 4 GiB", Riff({Chunk("fmt ", FmtBody({}), 0xFFFFFFF0), data}, 0xFFFFFFF8),
       WAV_BAD_FORMAT},
      {"extensible in 18 bytes",
       Riff({Chunk("fmt ", FmtBody({0xFFFE, 2, 44100, 16, -1, 18})), data}), WAV_BAD_FORMAT},
      {"extensible with another sub-format",
       Riff({Chunk("fmt ", FmtBody({0xFFFE, 2, 44100, 16, -1, 40, 2})), data}), WAV_BAD_FORMAT},
      {"float with 16 bits", Riff({Chunk("fmt ", FmtBody({3, 2, 44100, 16})), data}),
       WAV_BAD_FORMAT},
      {"PCM with 12 bits", Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 12})), data}), WAV_BAD_FORMAT},
      {"A-law", Riff({Chunk("fmt ", FmtBody({6, 1, 8000, 8})), data}), WAV_BAD_FORMAT},
      {"blockAlign 0", Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 16, 0})), data}), WAV_BAD_FORMAT},
      {"blockAlign disagrees", Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 16, 6})), data}),
       WAV_BAD_FORMAT},
      {"no channels", Riff({Chunk("fmt ", FmtBody({1, 0, 44100, 16, 4})), data}), WAV_BAD_FORMAT},
      {"junk chunk skips past the end", Riff({Chunk("junk", {}, 0x7FFFFFFF), fmt, data}, 0),
       WAV_IO_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavFile wav;
    EXPECT_EQ(OpenWavFile(wav, Put(c.image), 0), c.code);
    if (c.code != WAV_OK) {
      // A failed open leaves the object closed.
      unsigned char b[16];
      EXPECT_EQ(ReadWavFrames(wav, b, 1), -1);
      EXPECT_FALSE(wav.file.IsOpen());
    }
    CloseWavFile(wav);
  }
  WavFile wav;
  EXPECT_EQ(OpenWavFile(wav, dir_ / "missing.wav", 0), WAV_CANNOT_OPEN);
  EXPECT_EQ(OpenWavFile(wav, dir_.path(), 0), WAV_CANNOT_OPEN);
}

TEST_F(WavTest, PartialFramesAreNeverRead) {
  // 1001 bytes with blockAlign 4: 250 frames, the last byte is never read.
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, Put(Riff({Chunk("fmt ", FmtBody({})), Chunk("data", Ramp(1001))})), 0),
            WAV_OK);
  EXPECT_EQ(wav.frameCount, 250u);
  Bytes got(1008, 0xEE);
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 1008), 1000);
  EXPECT_EQ(got[1000], 0xEE);
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 1008), 0);
}

TEST_F(WavTest, DataChunkLongerThanTheFileEndsEarly) {
  // The data chunk claims 100 frames; the file holds 10 and a half.
  Bytes image = Riff({Chunk("fmt ", FmtBody({})), Chunk("data", Ramp(42), 400)}, 0);
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, Put(image), 0), WAV_OK);
  EXPECT_EQ(wav.frameCount, 100u);
  Bytes got(400);
  EXPECT_EQ(ReadWavFrames(wav, got.data(), 100), 10);
  EXPECT_EQ(ReadWavFrames(wav, got.data(), 100), 0);
  EXPECT_EQ(wav.position, 10u);
}

// "RF64" size "WAVE", a "ds64" chunk with the 64-bit RIFF and data sizes (and the
// sample count), then the chunks.
Bytes Rf64(const std::vector<Bytes>& chunks, uint64_t riff, uint64_t data, uint64_t samples,
           uint32_t ds64Size = 28) {
  Bytes ds64;
  for (uint64_t v : {riff, data, samples}) {
    Put32(ds64, static_cast<uint32_t>(v));
    Put32(ds64, static_cast<uint32_t>(v >> 32));
  }
  Put32(ds64, 0);  // no table of other large chunks
  ds64.resize(ds64Size, 0);
  std::vector<Bytes> all = {Chunk("ds64", ds64)};
  all.insert(all.end(), chunks.begin(), chunks.end());
  Bytes b = Riff(all, 0xFFFFFFFF);
  std::memcpy(b.data(), "RF64", 4);
  return b;
}

// The audio behind a header whose sizes the writer never filled in (a pipe, an
// interrupted recording) is read to the end of the file, at whole frames; a data chunk
// that is really empty, with chunks after it that the RIFF size accounts for, stays empty.
TEST_F(WavTest, StreamedDataRunsToTheEndOfTheFile) {
  const Bytes fmt = Chunk("fmt ", FmtBody({}));  // 16-bit stereo, blockAlign 4
  const Bytes audio = Ramp(1001);                // 250 frames and a stray byte
  auto streamed = [&](uint32_t riff, uint32_t data, const std::vector<Bytes>& before) {
    std::vector<Bytes> chunks = before;
    chunks.push_back(fmt);
    Bytes head = Riff(chunks, riff);
    PutId(head, "data");
    Put32(head, data);
    head.insert(head.end(), audio.begin(), audio.end());
    return head;
  };
  const Bytes list = Chunk("LIST", Ramp(26));
  struct Case {
    const char* name;
    Bytes image;
    uint64_t frames;
  };
  Bytes emptyThenList = Riff({fmt, Chunk("data", {}), list});
  const Case cases[] = {
      {"sizes 0xFFFFFFFF", streamed(0xFFFFFFFF, 0xFFFFFFFF, {}), 250},
      {"sizes 0", streamed(0, 0, {}), 250},
      {"RIFF 0xFFFFFFFF, data 0", streamed(0xFFFFFFFF, 0, {list}), 250},
      {"RIFF filled, data 0xFFFFFFFF", streamed(36, 0xFFFFFFFF, {}), 250},
      // A header written at the start and never finished: RIFF 36, data 0.
      {"placeholder sizes", streamed(36, 0, {}), 250},
      {"empty data chunk, then a chunk", emptyThenList, 0},
      {"streamed, nothing behind", Riff({fmt, Chunk("data", {}, 0xFFFFFFFF)}, 0xFFFFFFFF), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, Put(c.image), 0), WAV_OK);
    EXPECT_EQ(wav.frameCount, c.frames);
    EXPECT_EQ(WavProgressLength(wav), c.frames * 4);
    Bytes got(4096, 0xEE);
    EXPECT_EQ(ReadWavBytes(wav, got.data(), 4096), static_cast<int32_t>(c.frames * 4));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(c.frames * 4)),
              Bytes(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(c.frames * 4)));
    EXPECT_EQ(ReadWavBytes(wav, got.data(), 4096), 0);
  }
}

// RF64: sizes from "ds64", the data chunk read to its 64-bit size (not past it into a
// chunk behind), an unfilled size to the end of the file, a file cut short refused.
TEST_F(WavTest, Rf64SizesComeFromTheDs64Chunk) {
  const Bytes fmt = Chunk("fmt ", FmtBody({}));
  const Bytes audio = Ramp(1000);
  const Bytes list = Chunk("LIST", Ramp(26));
  const Bytes data = Chunk("data", audio, 0xFFFFFFFF);
  const uint64_t riff = 4 + 36 + 24 + 8 + 1000 + 34;  // WAVE, ds64, fmt, data, LIST
  struct Case {
    const char* name;
    Bytes image;
    int32_t code;
    uint64_t frames;
  };
  Bytes cut = Rf64({fmt, data, list}, riff, 1000, 250);
  cut.resize(cut.size() - 35);
  Bytes rf64WithoutDs64 = Riff({fmt, data}, 0xFFFFFFFF);
  std::memcpy(rf64WithoutDs64.data(), "RF64", 4);
  const Case cases[] = {
      {"sizes in ds64", Rf64({fmt, data, list}, riff, 1000, 250), WAV_OK, 250},
      {"data size in ds64 is partial frames", Rf64({fmt, data, list}, riff, 999, 249), WAV_OK, 249},
      {"data size in the chunk itself", Rf64({fmt, Chunk("data", audio), list}, riff, 0, 0), WAV_OK,
       250},
      {"ds64 sizes unfilled", Rf64({fmt, data}, 0, 0, 0), WAV_OK, 250},
      {"ds64 sizes all ones", Rf64({fmt, data}, ~0ull, ~0ull, 0), WAV_OK, 250},
      {"ends before its ds64 size", cut, WAV_TRUNCATED, 0},
      // A writer that filled in the data size but not the RIFF size, cut off after it.
      {"RIFF size unfilled, data size past the end", Rf64({fmt, data}, 0, 1004, 251), WAV_TRUNCATED,
       0},
      {"RIFF size all ones, data size past the end", Rf64({fmt, data}, ~0ull, 4000, 1000),
       WAV_TRUNCATED, 0},
      {"no ds64", rf64WithoutDs64, WAV_BAD_SIZE, 0},
      {"ds64 too small", Rf64({fmt, data}, riff, 1000, 250, 16), WAV_BAD_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, Put(c.image), 0), c.code);
    if (c.code != WAV_OK) continue;
    EXPECT_EQ(wav.sampleFormat, SAMPLE_INT16);
    EXPECT_EQ(wav.format.channels, 2);
    EXPECT_EQ(wav.frameCount, c.frames);
    Bytes got(4096);
    const auto bytes = static_cast<int32_t>(c.frames * 4);
    EXPECT_EQ(ReadWavBytes(wav, got.data(), 4096), bytes);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + bytes), Bytes(audio.begin(), audio.begin() + bytes));
    EXPECT_EQ(ReadWavBytes(wav, got.data(), 4096), 0);
  }
}

// Past 4 GiB of data (a sparse file): the frame count is exact in 64 bits, the reads run
// on past the 32-bit boundary, and the progress length is scaled to fit 32 bits.
TEST_F(WavTest, LongStreamedAndRf64FilesCountPastFourGigabytes) {
  const uint64_t dataBytes = (5ull << 30) + 8;  // 1342177282 frames of 4 bytes
  const uint64_t frames = dataBytes / 4;
  const Bytes fmt = Chunk("fmt ", FmtBody({}));
  for (bool rf64 : {false, true}) {
    SCOPED_TRACE(rf64 ? "RF64" : "streamed");
    Bytes head = rf64 ? Rf64({fmt}, 4 + 36 + 24 + 8 + dataBytes, dataBytes, frames)
                      : Riff({fmt}, 0xFFFFFFFF);
    PutId(head, "data");
    Put32(head, 0xFFFFFFFF);
    const fs::path p = Put(head, "long.wav");
    std::error_code error;
    fs::resize_file(p, head.size() + dataBytes, error);
    if (error) GTEST_SKIP() << "the file system cannot hold a sparse 5 GiB file";
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 0), WAV_OK);
    EXPECT_EQ(wav.frameCount, frames);
    EXPECT_EQ(WavProgressLength(wav), static_cast<uint32_t>(dataBytes >> 1));
    // Jump to just before the 2^32-byte mark of the data and read across it.
    const uint64_t skip = (1ull << 30) - 2;  // frames
    ASSERT_TRUE(wav.file.Seek(static_cast<int64_t>(skip * 4), SEEK_CUR));
    wav.position = skip;
    Bytes got(64);
    EXPECT_EQ(ReadWavFrames(wav, got.data(), 16), 16);
    EXPECT_EQ(wav.position, skip + 16);
    fs::remove(p);
  }
}

// What ffmpeg writes for long recordings, read back sample for sample: RF64 ("-rf64
// always", with an extensible "fmt " and a LIST chunk) and a WAV written to a pipe (sizes
// 0xFFFFFFFF), against the same audio in an ordinary WAV.
TEST_F(WavTest, ReadsRf64AndStreamedFilesWrittenByFfmpeg) {
  struct Case {
    const char* codec;
    int32_t format;
    uint32_t blockAlign;
  };
  const Case cases[] = {{"pcm_s16le", SAMPLE_INT16, 4},
                        {"pcm_s24le", SAMPLE_INT24, 6},
                        {"pcm_f32le", SAMPLE_FLOAT32, 8}};
  auto readAll = [](WavFile& wav) {
    Bytes all;
    Bytes block(6000);
    for (;;) {
      const int32_t got = ReadWavBytes(wav, block.data(), static_cast<uint32_t>(block.size()));
      if (got <= 0) break;
      all.insert(all.end(), block.begin(), block.begin() + got);
    }
    return all;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string source = "sine=frequency=440:sample_rate=48000:duration=1.5";
    const std::string base = std::string(FFMPEG_PATH) +
                             " -hide_banner -loglevel error -y -f lavfi -i " + source +
                             " -ac 2 -c:a " + c.codec + " ";
    const fs::path plain = dir_ / "plain.wav";
    const fs::path rf64 = dir_ / "rf64.wav";
    const fs::path streamed = dir_ / "streamed.wav";
    const std::string command = base + "'" + plain.string() + "' && " + base + "-rf64 always '" +
                                rf64.string() + "' && " + base + "-f wav pipe: > '" +
                                streamed.string() + "'";
    const test::CommandResult run = test::RunCommand({"/bin/sh", "-c", command});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    const Bytes rf64Image = test::ReadFileBytes(rf64);
    ASSERT_EQ(std::string(rf64Image.begin(), rf64Image.begin() + 4), "RF64");
    const Bytes streamedImage = test::ReadFileBytes(streamed);
    ASSERT_EQ(Bytes(streamedImage.begin() + 4, streamedImage.begin() + 8), Bytes(4, 0xFF));

    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, plain, 0), WAV_OK);
    ASSERT_EQ(wav.frameCount, 72000u);
    const Bytes expected = readAll(wav);
    ASSERT_EQ(expected.size(), 72000u * c.blockAlign);
    CloseWavFile(wav);
    for (const fs::path& p : {rf64, streamed}) {
      SCOPED_TRACE(p.filename().string());
      ASSERT_EQ(OpenWavFile(wav, p, 0), WAV_OK);
      EXPECT_EQ(wav.sampleFormat, c.format);
      EXPECT_EQ(wav.format.channels, 2);
      EXPECT_EQ(wav.format.sampleRate, 48000u);
      EXPECT_EQ(wav.frameCount, 72000u);
      EXPECT_EQ(WavProgressLength(wav), 72000u * c.blockAlign);
      EXPECT_TRUE(readAll(wav) == expected);
      CloseWavFile(wav);
    }
  }
}

// Chunks a writer appended behind streamed audio are chunks, not audio, where they parse
// as chunks to the very end of the file from a frame boundary and start with a known id;
// anything else stays audio, byte for byte.
TEST_F(WavTest, ChunksBehindStreamedAudioAreChunks) {
  const Bytes list =
      Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'T', 'w', 'o', 0});
  const Bytes id3 = Chunk("id3 ", Ramp(33));  // odd: a pad byte follows
  Bytes id3Unpadded = id3;
  id3Unpadded.pop_back();
  // Bytes that look like a LIST chunk but whose size leads past the real one.
  Bytes lookalike = {'L', 'I', 'S', 'T'};
  Put32(lookalike, 40);
  lookalike.resize(16, 0x11);
  struct Case {
    const char* name;
    Fmt fmt;
    uint32_t riff;
    uint32_t data;
    size_t audioBytes;
    std::vector<Bytes> behind;
    size_t expectedAudio;  // bytes read as audio
    bool chunksFound;
  };
  Fmt mono8;
  mono8.channels = 1;
  mono8.bits = 8;
  const Case cases[] = {
      {"all ones, LIST", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1000, {list}, 1000, true},
      {"data 0, LIST and id3", {}, 0xFFFFFFFF, 0, 1000, {list, id3}, 1000, true},
      {"LIST and an unknown chunk",
       {},
       0xFFFFFFFF,
       0,
       1000,
       {list, Chunk("abcd", Ramp(6))},
       1000,
       true},
      {"last pad byte missing", {}, 0xFFFFFFFF, 0, 1000, {list, id3Unpadded}, 1000, true},
      {"odd audio, pad byte, LIST", mono8, 0xFFFFFFFF, 0, 1001, {Bytes{0}, list}, 1001, true},
      {"a look-alike in the audio", {}, 0xFFFFFFFF, 0, 1000, {lookalike, list}, 1016, true},
      {"unknown id first", {}, 0xFFFFFFFF, 0, 1000, {Chunk("abcd", Ramp(6))}, 1014, false},
      {"LIST size one short of the end", {}, 0xFFFFFFFF, 0, 1000, {list, Bytes{0, 0}}, 1026, false},
      {"LIST off the frame grid", {}, 0xFFFFFFFF, 0, 1002, {list}, 1026, false},
      {"nothing behind", {}, 0xFFFFFFFF, 0, 1000, {}, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = Riff({Chunk("fmt ", FmtBody(c.fmt))}, c.riff);
    PutId(image, "data");
    Put32(image, c.data);
    const size_t body = image.size();
    const Bytes audio = Ramp(c.audioBytes);
    image.insert(image.end(), audio.begin(), audio.end());
    for (const Bytes& b : c.behind) image.insert(image.end(), b.begin(), b.end());
    const uint32_t align = c.fmt.channels * c.fmt.bits / 8u;
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, Put(image), 0), WAV_OK);
    EXPECT_EQ(wav.frameCount, c.expectedAudio / align);
    EXPECT_EQ(wav.dataOffset, body);
    EXPECT_EQ(wav.trailingOffset, c.chunksFound ? body + c.expectedAudio + c.audioBytes % 2 : 0u);
    Bytes got(4096);
    const auto bytes = static_cast<int32_t>(c.expectedAudio / align * align);
    EXPECT_EQ(ReadWavBytes(wav, got.data(), 4096), bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + bytes, image.begin() + body));
  }
}

// Files that pipe writers leave behind, generated here: ffmpeg to a pipe (sizes all ones)
// with tags appended behind the audio as a recorder closing its file would, and sox to a
// pipe (its "unknown length" placeholders, which a file cut short does not pass for),
// read sample for sample like the same audio written to a file.
TEST_F(WavTest, ReadsWhatPipeWritersLeave) {
  const Bytes list = Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 5, 0, 0, 0, 'T',
                                         'i', 't', 'l', 'e', 0});
  auto readAll = [](WavFile& wav) {
    Bytes all;
    Bytes block(6000);
    for (int32_t got; (got = ReadWavBytes(wav, block.data(), 6000)) > 0;) {
      all.insert(all.end(), block.begin(), block.begin() + got);
    }
    return all;
  };
  struct Case {
    const char* name;
    std::string file;  // writes the audio to the path given as $1
    std::string pipe;  // writes the same audio to standard output
    bool appendList;
    uint64_t frames;
  };
  const std::string ffmpeg =
      std::string(FFMPEG_PATH) + " -v error -y -f lavfi -i sine=f=440:r=48000:d=0.75 -ac 2 ";
  const std::string sox = std::string(SOX_PATH) + " -V1 -D -n ";  // -D: no dither
  const Case cases[] = {
      {"ffmpeg, 16-bit", ffmpeg + "\"$1\"", ffmpeg + "-f wav -", true, 36000},
      {"ffmpeg, 24-bit mono", ffmpeg + "-ac 1 -c:a pcm_s24le \"$1\"",
       ffmpeg + "-ac 1 -c:a pcm_s24le -f wav -", true, 36000},
      {"sox, 16-bit stereo", sox + "-r 44100 -c 2 -b 16 \"$1\" synth 1 sine 440",
       sox + "-r 44100 -c 2 -b 16 -t wav - synth 1 sine 440", false, 44100},
      {"sox, 24-bit mono", sox + "-r 48000 -c 1 -b 24 \"$1\" synth 0.5 sine 440",
       sox + "-r 48000 -c 1 -b 24 -t wav - synth 0.5 sine 440", false, 24000},
      {"sox, float", sox + "-r 8000 -c 1 -e floating-point -b 32 \"$1\" synth 1 sine 440",
       sox + "-r 8000 -c 1 -e floating-point -b 32 -t wav - synth 1 sine 440", false, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path plain = dir_ / "plain.wav";
    const fs::path piped = dir_ / "piped.wav";
    const auto run =
        test::RunCommand({"/bin/sh", "-c", c.file + " && " + c.pipe + " | cat > \"$2\"", "sh",
                          plain.string(), piped.string()});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    Bytes image = test::ReadFileBytes(piped);
    if (c.appendList) {
      image.insert(image.end(), list.begin(), list.end());
      ASSERT_TRUE(test::WriteFileBytes(piped, image));
    } else {
      // sox's placeholder: 0x7FFFF000 bytes of whole frames, the RIFF size counting them.
      ASSERT_EQ(GetLe32(&image[4]) & 0xFFFFF000u, 0x7FFFF000u);
    }
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, plain, 0), WAV_OK);
    ASSERT_EQ(wav.frameCount, c.frames);
    const Bytes expected = readAll(wav);
    CloseWavFile(wav);
    ASSERT_EQ(OpenWavFile(wav, piped, 0), WAV_OK);
    EXPECT_EQ(wav.frameCount, c.frames);
    EXPECT_EQ(wav.trailingOffset, c.appendList ? image.size() - list.size() : 0u);
    EXPECT_TRUE(readAll(wav) == expected);
    const uint64_t body = wav.dataOffset;
    const uint32_t align = wav.format.blockAlign;
    CloseWavFile(wav);
    if (c.appendList) continue;
    // The same header with a RIFF size one off, or with a data size that is not sox's
    // (the RIFF size still counting it), is a file cut short.
    Bytes riffOff = image;
    PutLe32(&riffOff[4], GetLe32(&riffOff[4]) + 1);
    Bytes dataOff = image;
    PutLe32(&dataOff[body - 4], GetLe32(&dataOff[body - 4]) + align);
    PutLe32(&dataOff[4], GetLe32(&dataOff[4]) + align);
    EXPECT_EQ(OpenWavFile(wav, Put(riffOff, "riff.wav"), 0), WAV_TRUNCATED);
    EXPECT_EQ(OpenWavFile(wav, Put(dataOff, "data.wav"), 0), WAV_TRUNCATED);
  }
}

// A File over a pipe that holds `image` (written from another thread, so that images
// larger than the pipe's buffer pass too); its first `peeked` bytes are handed over as the
// stream's prefix, as standard input's are after the job builder looked at them.
class PipeStream {
 public:
  PipeStream(const Bytes& image, size_t peeked = 0) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const size_t split = std::min(peeked, image.size());
    file = File::Stream(fds[0], Bytes(image.begin(), image.begin() + split));
    writer_ = std::thread([fd = fds[1], rest = Bytes(image.begin() + split, image.end())] {
      size_t done = 0;
      while (done < rest.size()) {
        const ssize_t n = ::write(fd, rest.data() + done, rest.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeStream() {
    file.Close();  // a writer still blocked sees the read end go
    writer_.join();
  }
  File file;

 private:
  std::thread writer_;
};

Bytes ReadAllFrames(WavFile& wav) {
  Bytes all;
  Bytes block(4000);
  for (int32_t got; (got = ReadWavBytes(wav, block.data(), 4000)) > 0;) {
    all.insert(all.end(), block.begin(), block.begin() + got);
  }
  return all;
}

// A stream is read in order and never sought in: chunks before the data are read past,
// a stated data size ends the audio, an unfilled one runs to the end of the stream.
TEST_F(WavTest, ReadsAStreamInOrder) {
  const Bytes audio = Ramp(4 * 3000);
  const Bytes fmt = Chunk("fmt ", FmtBody(Fmt{}));
  const Bytes list =
      Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c', 0});
  Bytes behind = Chunk("data", audio);
  behind.insert(behind.end(), list.begin(), list.end());
  const struct {
    const char* name;
    Bytes image;
    size_t peeked;
    int32_t code;
    uint64_t frames;    // frameCount after the open
    size_t audioBytes;  // bytes read as audio
  } cases[] = {
      {"stated size, chunks on both sides", Riff({fmt, list, Chunk("data", audio), list}), 0,
       WAV_OK, 3000, audio.size()},
      {"the first bytes already looked at", Riff({fmt, list, Chunk("data", audio)}), 512, WAV_OK,
       3000, audio.size()},
      {"unfilled sizes, as ffmpeg writes to a pipe",
       Riff({fmt, list, Chunk("data", audio, 0xFFFFFFFF)}, 0xFFFFFFFF), 40, WAV_OK,
       kUnknownWavFrames, audio.size()},
      {"an odd tail is no frame",
       [&] {
         Bytes image = Riff({fmt, Chunk("data", audio, 0xFFFFFFFF)}, 0xFFFFFFFF);
         image.push_back(1);
         return image;
       }(),
       0, WAV_OK, kUnknownWavFrames, audio.size()},
      {"the format after the audio cannot be gone back for", Riff({behind, fmt}), 0, WAV_IO_FAILED,
       0, 0},
      {"not RIFF", Bytes{'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, WAV_NOT_RIFF_WAVE, 0,
       0},
      {"ends in its header",
       [&] {
         Bytes image = Riff({fmt});
         image.resize(20);
         return image;
       }(),
       0, WAV_IO_FAILED, 0, 0},
      {"a format no sample converter knows", Riff({Chunk("fmt ", FmtBody(Fmt{.bits = 12}))}), 0,
       WAV_BAD_FORMAT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeStream stream(c.image, c.peeked);
    WavFile wav;
    ASSERT_EQ(OpenWavStream(wav, std::move(stream.file)), c.code);
    if (c.code != WAV_OK) {
      EXPECT_FALSE(wav.file.IsOpen());
      continue;
    }
    EXPECT_EQ(wav.frameCount, c.frames);
    EXPECT_EQ(WavProgressLength(wav), c.frames == kUnknownWavFrames ? 0u : audio.size());
    EXPECT_EQ(wav.format.sampleRate, 44100u);
    EXPECT_EQ(ReadAllFrames(wav), Bytes(audio.begin(), audio.begin() + c.audioBytes));
  }
}

// The tag chunks before a stream's audio are kept whole, in stream order, while their
// room lasts, and those past it named; other chunks are read past. Tag chunks after the
// audio of a stated length are named when the rest of the stream is read.
TEST_F(WavTest, StreamKeepsItsTagChunksAndNamesThoseAfterTheAudio) {
  const Bytes audio = Ramp(4 * 301);  // an odd data size: 1204 + 1 bytes
  Bytes oddAudio = audio;
  oddAudio.push_back(7);
  const Bytes fmt = Chunk("fmt ", FmtBody(Fmt{}));
  const Bytes list =
      Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c', 0});
  const Bytes junk = Chunk("JUNK", Ramp(30));
  const Bytes id3 = Chunk("id3 ", Ramp(101));  // odd: a pad byte follows
  const Bytes bext = Chunk("bext", Ramp(20));
  const Bytes stated = Riff({fmt, list, junk, id3, bext, Chunk("data", oddAudio), list, id3});
  const auto join = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    const char* name;
    Bytes image;
    uint64_t room;
    Bytes kept;                       // the chunks streamTags holds after the image's header
    std::vector<std::string> passed;  // streamTagsPassed, "id size"
    std::vector<std::string> after;   // what ReadWavStreamRest names
  } cases[] = {
      {"room for all", stated, 1000, join({list, id3, bext}), {}, {"LIST 16", "id3  101"}},
      {"room for the first and the last",
       stated,
       40,
       join({list, bext}),
       {"id3  101"},
       {"LIST 16", "id3  101"}},
      {"no room asked for", stated, 0, {}, {}, {"LIST 16", "id3  101"}},
      {"unfilled sizes: all is audio, nothing after it",
       Riff({fmt, list, Chunk("data", audio, 0xFFFFFFFF), list}, 0xFFFFFFFF),
       1000,
       list,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeStream stream(c.image, 20);
    WavFile wav;
    ASSERT_EQ(OpenWavStream(wav, std::move(stream.file), c.room), WAV_OK);
    Bytes kept;
    if (!c.kept.empty()) kept = join({Bytes(c.image.begin(), c.image.begin() + 12), c.kept});
    EXPECT_EQ(Bytes(wav.streamTags.begin(), wav.streamTags.end()), kept);
    std::vector<std::string> passed;
    for (const WavChunkMention& m : wav.streamTagsPassed) {
      passed.push_back(std::string(m.id, 4) + " " + std::to_string(m.size));
    }
    EXPECT_EQ(passed, c.passed);
    ReadAllFrames(wav);
    std::vector<WavChunkMention> found;
    ReadWavStreamRest(wav, found);
    std::vector<std::string> after;
    for (const WavChunkMention& m : found) {
      after.push_back(std::string(m.id, 4) + " " + std::to_string(m.size));
    }
    EXPECT_EQ(after, c.after);
  }
}

// Written to a stream, a WAV goes out as it comes: unfilled sizes, the trailer's chunks
// before the data, and no limit; this reader and the file reader take it back whole.
TEST_F(WavTest, WritesAStreamWithUnfilledSizes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Bytes list =
      Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c', 0});
  const Bytes audio = Ramp(6 * 100);
  {
    WavFile out;
    ASSERT_EQ(OpenWavStreamForWriting(out, File::Stream(fds[1])), WAV_OK);
    ASSERT_TRUE(SetWavTrailer(out, list));
    ASSERT_TRUE(SetWavFormat(out, SAMPLE_INT24, 48000, 2));
    ASSERT_EQ(WriteWavBytes(out, audio.data(), static_cast<uint32_t>(audio.size())),
              static_cast<int32_t>(audio.size()));
    EXPECT_FALSE(SetWavTrailer(out, {}));  // the header has gone out
    ASSERT_TRUE(FinishWavFile(out));
  }
  Bytes written(4096);
  const ssize_t got = ::read(fds[0], written.data(), written.size());
  ::close(fds[0]);
  ASSERT_GT(got, 0);
  written.resize(static_cast<size_t>(got));

  Bytes expected = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
  const Bytes fmt = Chunk("fmt ", FmtBody(Fmt{.channels = 2, .rate = 48000, .bits = 24}));
  expected.insert(expected.end(), fmt.begin(), fmt.end());
  expected.insert(expected.end(), list.begin(), list.end());
  const Bytes data = Chunk("data", audio, 0xFFFFFFFF);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(written, expected);

  WavFile file;
  ASSERT_EQ(OpenWavFile(file, Put(written), 0), WAV_OK);
  EXPECT_EQ(ReadAllFrames(file), audio);
}

TEST_F(WavTest, ByteReadsInWholeFrames) {
  WavFile wav;
  ASSERT_EQ(
      OpenWavFile(
          wav, Put(Riff({Chunk("fmt ", FmtBody({1, 3, 8000, 24})), Chunk("data", Ramp(9 * 30))})),
          0),
      WAV_OK);
  Bytes got(9 * 100);
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 9 * 20 + 8), 9 * 20);  // remainder ignored
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 8), -2);               // less than one frame
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 0), -2);
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 9 * 100), 9 * 10);  // 10 frames left
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 9 * 100), 0);
  CloseWavFile(wav);
  EXPECT_EQ(ReadWavBytes(wav, got.data(), 9), -1);
  // A file open for reading is not written to.
  ASSERT_EQ(OpenWavFile(wav, dir_ / "in.wav", 0), WAV_OK);
  EXPECT_EQ(WriteWavFrames(wav, got.data(), 1), -1);
  EXPECT_EQ(WriteWavBytes(wav, got.data(), 9), -1);
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_INT16, 8000, 1), 0);
  EXPECT_EQ(FinishWavFile(wav), 0);
}

TEST(WavFormatMapping, SampleFormatOfWaveFormat) {
  Fmt f;
  f.size = 18;
  f.tag = 3;
  f.bits = 64;
  EXPECT_EQ(SampleFormatOfWaveFormat(FmtBody(f).data(), 18), SAMPLE_FLOAT64);
  f.tag = 0xFFFE;
  f.size = 40;
  f.subFormat = 3;
  EXPECT_EQ(SampleFormatOfWaveFormat(FmtBody(f).data(), 40), SAMPLE_FLOAT64);
  EXPECT_EQ(SampleFormatOfWaveFormat(FmtBody(f).data(), 18), SAMPLE_NONE);
  Bytes wrongGuid = FmtBody(f);
  wrongGuid[39] ^= 1;
  EXPECT_EQ(SampleFormatOfWaveFormat(wrongGuid.data(), 40), SAMPLE_NONE);
}

// --- Writing ---------------------------------------------------------------------------

Bytes ExpectedHeader(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                     uint32_t dataBytes) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  Bytes h;
  PutId(h, "RIFF");
  Put32(h, dataBytes + 36);
  PutId(h, "WAVE");
  PutId(h, "fmt ");
  Put32(h, 16);
  Put16(h, tag);
  Put16(h, channels);
  Put32(h, rate);
  Put32(h, align * rate);
  Put16(h, align);
  Put16(h, bits);
  PutId(h, "data");
  Put32(h, dataBytes);
  return h;
}

TEST_F(WavTest, WritesTheExactHeaderAndData) {
  struct Case {
    int32_t format;
    uint16_t channels;
    uint32_t rate;
    uint16_t tag;
    uint16_t bits;
    uint32_t frames;
  };
  const Case cases[] = {
      {SAMPLE_INT8, 1, 8000, 1, 8, 7},  // odd data size, no pad byte
      {SAMPLE_INT16, 2, 48000, 1, 16, 5},
      {SAMPLE_INT24, 3, 44100, 1, 24, 5},
      {SAMPLE_INT32, 6, 96000, 1, 32, 2},
      {SAMPLE_FLOAT32, 8, 48000, 3, 32, 3},
      {SAMPLE_FLOAT64, 2, 12000, 3, 64, 4},
      {SAMPLE_FLOAT32, 2, 16000, 3, 32, 0},  // a decode that produced nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " x " + std::to_string(c.channels));
    const fs::path p = dir_ / "out.wav";
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    ASSERT_EQ(SetWavFormat(wav, c.format, c.rate, c.channels), 1);
    const uint32_t align = c.channels * c.bits / 8u;
    const Bytes data = Ramp(align * c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(WriteWavFrames(wav, data.data(), 1), 1);
      EXPECT_EQ(WriteWavBytes(wav, data.data() + align, align * (c.frames - 1) + align - 1),
                static_cast<int32_t>(align * (c.frames - 1)));
    }
    EXPECT_EQ(wav.frameCount, c.frames);
    EXPECT_EQ(FinishWavFile(wav), 1);
    Bytes expected = ExpectedHeader(c.tag, c.channels, c.rate, c.bits, align * c.frames);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(test::ReadFileBytes(p), expected);
    // An independent reader agrees.
    const test::DecodedWav back = test::ReadWav(p);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.frames, c.frames);
    EXPECT_EQ(back.format, c.format);
  }
}

TEST_F(WavTest, UnsetFormatKeepsThePlaceholder) {
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, dir_ / "out.wav", 1), WAV_OK);
  EXPECT_EQ(wav.sampleFormat, SAMPLE_INT16);
  const Bytes data = Ramp(4 * 3);
  EXPECT_EQ(WriteWavBytes(wav, data.data(), 12), 12);
  ASSERT_EQ(FinishWavFile(wav), 1);
  Bytes expected = ExpectedHeader(1, 2, 48000, 16, 12);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(test::ReadFileBytes(dir_ / "out.wav"), expected);
}

TEST_F(WavTest, SetFormatRefusals) {
  WavFile wav;
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_INT16, 48000, 2), 0);  // not open
  ASSERT_EQ(OpenWavFile(wav, dir_ / "out.wav", 1), WAV_OK);
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_NONE, 48000, 2), 0);
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_INT16, 0, 2), 0);
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_INT16, 48000, 0), 0);
  EXPECT_EQ(SetWavFormat(wav, 7, 48000, 2), 0);
  // 16-bit blockAlign and 32-bit bytes per second cannot hold these.
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_FLOAT64, 48000, 8192), 0);
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_FLOAT64, 0x80000000u, 2), 0);
  EXPECT_EQ(wav.format.blockAlign, 4);  // nothing changed
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_FLOAT32, 24000, 1), 1);
  const float one = 0.5f;
  EXPECT_EQ(WriteWavFrames(wav, &one, 1), 1);
  // After data has been written its frame size can no longer change.
  EXPECT_EQ(SetWavFormat(wav, SAMPLE_INT16, 24000, 2), 0);
  EXPECT_EQ(wav.format.blockAlign, 4);
  EXPECT_EQ(wav.sampleFormat, SAMPLE_FLOAT32);
  EXPECT_EQ(WriteWavFrames(wav, &one, 0), 0);
  EXPECT_EQ(WriteWavBytes(wav, &one, 3), -2);
}

TEST_F(WavTest, NothingAppearsUnderThePathUntilFinished) {
  const fs::path p = dir_ / "out.wav";
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    const Bytes data = Ramp(40);
    EXPECT_EQ(WriteWavBytes(wav, data.data(), 40), 40);
    EXPECT_FALSE(PathExists(p));
    // The temporary file has no name where the folder allows that, else one beside it.
    const bool named = !test::TakesUnnamedFiles(dir_.path());
    EXPECT_EQ(wav.output.temporary().empty(), !named);
    ASSERT_EQ(Names().size(), named ? 1u : 0u);
    if (named) {
      EXPECT_EQ(wav.output.temporary().parent_path(), dir_.path());
    }
    EXPECT_EQ(FinishWavFile(wav), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(test::ReadFileBytes(p).size(), 84u);
  }
  // Abandoned by CloseWavFile: the temporary file goes, the earlier output stays.
  const Bytes earlier = test::ReadFileBytes(p);
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    EXPECT_EQ(WriteWavBytes(wav, earlier.data(), 8), 8);
    EXPECT_EQ(CloseWavFile(wav), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(test::ReadFileBytes(p), earlier);
    EXPECT_EQ(WriteWavBytes(wav, earlier.data(), 8), -1);
    EXPECT_EQ(FinishWavFile(wav), 0);
  }
  // Abandoned by destruction (a pipeline left early).
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    EXPECT_EQ(Names().size(), test::TakesUnnamedFiles(dir_.path()) ? 1u : 2u);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"});
  // A finished re-write replaces the earlier output in one move.
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    EXPECT_EQ(FinishWavFile(wav), 1);
  }
  EXPECT_EQ(test::ReadFileBytes(p).size(), 44u);
  // A target that cannot be replaced (a folder holding a file): the finish fails and
  // leaves nothing behind.
  fs::create_directory(dir_ / "taken.wav");
  ASSERT_TRUE(test::WriteFileBytes(dir_ / "taken.wav" / "x", {1}));
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, dir_ / "taken.wav", 1), WAV_OK);
    EXPECT_EQ(WriteWavBytes(wav, earlier.data(), 8), 8);
    EXPECT_EQ(FinishWavFile(wav), 0);
    EXPECT_EQ(WriteWavBytes(wav, earlier.data(), 8), -1);  // closed either way
  }
  EXPECT_EQ(Names().size(), 2u);  // out.wav and the folder
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.wav"));
  // A folder that does not exist cannot take an output.
  WavFile wav;
  EXPECT_EQ(OpenWavFile(wav, dir_ / "no" / "out.wav", 1), WAV_CANNOT_OPEN);
  EXPECT_EQ(WriteWavFrames(wav, earlier.data(), 1), -1);
}

TEST_F(WavTest, DataChunkStopsAtTheFourGigabyteLimit) {
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, dir_ / "out.wav", 1), WAV_OK);
  ASSERT_EQ(SetWavFormat(wav, SAMPLE_INT24, 48000, 2), 1);
  // Pretend that all but two frames' worth of the limit has been written.
  const uint32_t lastFrame = static_cast<uint32_t>(kMaxWavDataBytes / 6);  // 715827876
  wav.position = lastFrame - 2;
  wav.frameCount = lastFrame - 2;
  const Bytes data = Ramp(6 * 4);
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 3), WAV_TRANSFER_FAILED);  // one frame too many
  EXPECT_EQ(WriteWavBytes(wav, data.data(), 18), -4);
  EXPECT_EQ(wav.position, lastFrame - 2);
  uint64_t size = 0;
  ASSERT_TRUE(wav.output.file().Size(&size));
  EXPECT_EQ(size, 44u);                               // nothing written
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 2), 2);  // up to the limit is fine
  EXPECT_EQ(wav.frameCount, lastFrame);
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 1), WAV_TRANSFER_FAILED);
  // Frames so many that position + frames wraps in 32 bits.
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 0xFFFFFFFFu), WAV_TRANSFER_FAILED);
}

// Chunks after the data chunk: the 44-byte header keeps its data size and counts them in
// the RIFF size only, an odd data chunk gets its pad byte, our own reader still finds the
// data, and they shorten the room left below the 32-bit limit.
TEST_F(WavTest, TrailingChunksFollowThePaddedDataChunk) {
  const Bytes chunk = {'a', 'b', 'c', 'd', 2, 0, 0, 0, 'x', 'y'};
  const fs::path p = dir_ / "out.wav";
  {
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
    ASSERT_EQ(SetWavFormat(wav, SAMPLE_INT24, 8000, 1), 1);
    ASSERT_TRUE(SetWavTrailer(wav, chunk));
    const Bytes data = Ramp(9);
    ASSERT_EQ(WriteWavFrames(wav, data.data(), 3), 3);
    ASSERT_TRUE(FinishWavFile(wav));
  }
  const Bytes file = test::ReadFileBytes(p);
  ASSERT_EQ(file.size(), 44u + 9 + 1 + chunk.size());
  EXPECT_EQ(GetLe32(file.data() + 4), file.size() - 8);  // RIFF size
  EXPECT_EQ(GetLe32(file.data() + 40), 9u);              // data size as without them
  EXPECT_EQ(file[53], 0);                                // the pad byte
  EXPECT_EQ(Bytes(file.end() - 10, file.end()), chunk);
  WavFile read;
  ASSERT_EQ(OpenWavFile(read, p, 0), WAV_OK);
  EXPECT_EQ(read.frameCount, 3u);

  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, dir_ / "big.wav", 1), WAV_OK);
  ASSERT_EQ(SetWavFormat(wav, SAMPLE_INT16, 48000, 1), 1);
  ASSERT_TRUE(SetWavTrailer(wav, chunk));
  // Two frames below the limit less the chunk and its pad byte.
  const auto last = static_cast<uint32_t>((kMaxWavDataBytes - 1 - chunk.size()) / 2);
  wav.position = last - 2;
  wav.frameCount = last - 2;
  const Bytes data = Ramp(6);
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 3), WAV_TRANSFER_FAILED);
  EXPECT_EQ(WriteWavFrames(wav, data.data(), 2), 2);
  // Chunks too large for what was already written are refused, and the old ones stay.
  EXPECT_FALSE(SetWavTrailer(wav, Bytes(64, 0)));
  EXPECT_EQ(wav.trailer, chunk);
}

// A file size limit (as a full disk would) cuts a write short: the whole frames that
// made it are reported, a partial frame is not counted and not left in the file.
TEST_F(WavTest, ShortWriteReportsWholeFramesAndStaysAligned) {
  const fs::path p = dir_ / "out.wav";
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, p, 1), WAV_OK);
  ASSERT_EQ(SetWavFormat(wav, SAMPLE_INT24, 8000, 2), 1);
  const Bytes data = Ramp(6 * 20);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small = saved;
  small.rlim_cur = 44 + 6 * 10 + 3;  // room for ten and a half frames
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t first = WriteWavFrames(wav, data.data(), 20);
  const int32_t second = WriteWavFrames(wav, data.data() + 60, 1);
  const int32_t third = WriteWavBytes(wav, data.data() + 60, 6);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 0);  // half a frame fits, which is no frame
  EXPECT_EQ(third, 0);
  EXPECT_EQ(wav.frameCount, 10u);
  // Now there is room again and the next frame lands right after the tenth.
  EXPECT_EQ(WriteWavFrames(wav, data.data() + 60, 1), 1);
  ASSERT_EQ(FinishWavFile(wav), 1);
  Bytes expected = ExpectedHeader(1, 2, 8000, 24, 66);
  expected.insert(expected.end(), data.begin(), data.begin() + 66);
  EXPECT_EQ(test::ReadFileBytes(p), expected);
}

TEST_F(WavTest, NoDescriptorLeaks) {
  const fs::path good = Put(Riff({Chunk("fmt ", FmtBody({})), Chunk("data", Ramp(40))}));
  const fs::path bad = Put(Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 16, 0}))}), "bad.wav");
  const fs::path noData = Put(Riff({Chunk("fmt ", FmtBody({}))}), "nodata.wav");
  const int before = test::CountOpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    WavFile wav;
    EXPECT_EQ(OpenWavFile(wav, good, 0), WAV_OK);
    EXPECT_EQ(OpenWavFile(wav, good, 0), WAV_OK);  // reopening lets the first go
    EXPECT_EQ(OpenWavFile(wav, bad, 0), WAV_BAD_FORMAT);
    EXPECT_EQ(OpenWavFile(wav, noData, 0), WAV_IO_FAILED);
    EXPECT_EQ(OpenWavFile(wav, dir_ / "missing.wav", 0), WAV_CANNOT_OPEN);
    EXPECT_EQ(OpenWavFile(wav, good, 0), WAV_OK);
    EXPECT_EQ(OpenWavFile(wav, dir_ / "out.wav", 1), WAV_OK);  // over an open reader
    EXPECT_EQ(OpenWavFile(wav, dir_ / "out2.wav", 1), WAV_OK);
    EXPECT_EQ(FinishWavFile(wav), 1);
    EXPECT_EQ(OpenWavFile(wav, dir_ / "out3.wav", 1), WAV_OK);
    CloseWavFile(wav);
    WavFile dropped;
    EXPECT_EQ(OpenWavFile(dropped, good, 0), WAV_OK);
  }
  EXPECT_EQ(test::CountOpenDescriptors(), before);
  EXPECT_FALSE(PathExists(dir_ / "out.wav"));
  EXPECT_TRUE(PathExists(dir_ / "out2.wav"));
  EXPECT_FALSE(PathExists(dir_ / "out3.wav"));
}

// A failed open leaves the object as closed as CloseWavFile would: the caller closes
// nothing, and the failure shows no half-read format or handle.
TEST_F(WavTest, FailedOpenLeavesTheFileClosed) {
  const fs::path good = Put(Riff({Chunk("fmt ", FmtBody({})), Chunk("data", Ramp(40))}));
  const fs::path noData = Put(Riff({Chunk("fmt ", FmtBody({1, 2, 44100, 24}))}), "nodata.wav");
  const int before = test::CountOpenDescriptors();
  WavFile wav;
  ASSERT_EQ(OpenWavFile(wav, good, 0), WAV_OK);
  EXPECT_EQ(OpenWavFile(wav, noData, 0), WAV_IO_FAILED);  // the format was read, then no data
  EXPECT_EQ(wav.sampleFormat, SAMPLE_NONE);
  EXPECT_EQ(wav.frameCount, 0u);
  EXPECT_FALSE(wav.file.IsOpen());
  EXPECT_EQ(test::CountOpenDescriptors(), before);
  unsigned char frame[6] = {};
  EXPECT_EQ(ReadWavBytes(wav, frame, sizeof frame), WAV_NOT_OPEN);
  EXPECT_EQ(OpenWavFile(wav, dir_ / "no" / "out.wav", 1), WAV_CANNOT_OPEN);
  EXPECT_EQ(wav.writing, 0);
  EXPECT_EQ(wav.sampleFormat, SAMPLE_NONE);
  EXPECT_EQ(WriteWavBytes(wav, frame, sizeof frame), WAV_NOT_OPEN);
  EXPECT_EQ(test::CountOpenDescriptors(), before);
}

}  // namespace
}  // namespace tonmerle
