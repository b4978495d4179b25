// EncodeOggOpus against real files: every output is read back page by page with libogg,
// checked by opusinfo and decoded by opusdec, which honours pre-skip and the end granule.
#include "encode/encode_pipeline.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WavSpec;

// Default vendor text for each Job here. It is 13 bytes long, and
// HeaderPagesGranulesAndEndOfStream spells that 13 out in the OpusTags packet it expects, so a new
// text of another length needs that byte changed too.
const std::string kVendor = "Tonmerle 0.02";

// ---------------------------------------------------------------------------------------
// Reading back what was written.

uint32_t Le16(const std::vector<unsigned char>& p, size_t at) { return p[at] | (p[at + 1] << 8); }
// Little-endian, built from two 16-bit halves: the bytes 00 77 01 00 give 0x7700 + (1 << 16) =
// 30464 + 65536 = 96000. Neither helper checks the range, so the caller must know the packet is
// long enough.
uint32_t Le32(const std::vector<unsigned char>& p, size_t at) {
  return Le16(p, at) | (Le16(p, at + 2) << 16);
}

// The OpusHead fields the tests compare. The output gain at bytes 16 and 17 is left out and is
// checked directly where it matters.
struct HeadFields {
  int channels = 0;
  int preSkip = 0;
  uint32_t rate = 0;
  int family = 0;
};

// Picks the fields by their fixed offsets, up to the mapping family in byte 18, so the packet must
// hold at least 19 bytes. The mapping table that may follow is read only by DecodeWithLibopus.
HeadFields ReadHead(const std::vector<unsigned char>& head) {
  return {head[9], static_cast<int>(Le16(head, 10)), Le32(head, 12), head[18]};
}

// Decodes with opusdec to 32-bit float at 48 kHz.
test::DecodedWav Decode(const fs::path& opus, const fs::path& wav) {
  // The file goes through opusdec and comes back as a WAV at the given path, which stays in the
  // caller's folder. A failed run is recorded with ADD_FAILURE because a function that returns a
  // value cannot use ASSERT; the caller then gets an empty result and goes on.
  const test::CommandResult run = test::RunCommand(
      {OPUSDEC_PATH, "--quiet", "--float", "--rate", "48000", opus.string(), wav.string()});
  if (run.exitStatus != 0) {
    ADD_FAILURE() << "opusdec failed: " << run.output;
    return {};
  }
  return test::ReadWav(wav);
}

// opusdec (through opusfile) does not open mapping family 255, so those streams are
// decoded here with the libopus multistream decoder, trimmed as a player trims them: the
// pre-skip from the start, and everything past the end granule.
test::DecodedWav DecodeWithLibopus(const test::OggRead& ogg) {
  test::DecodedWav out;
  // The stream count, the coupled count and the channel mapping follow the family byte, at 19, 20
  // and from 21 on. They exist only for a family other than 0: a family 0 head ends after 19
  // bytes, and these reads would run past it.
  const std::vector<unsigned char>& head = ogg.packets.at(0).bytes;
  const HeadFields fields = ReadHead(head);
  int error = 0;
  OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, fields.channels, head[19],
                                                           head[20], head.data() + 21, &error);
  if (decoder == nullptr) return out;
  // 5760 samples are 120 ms at 48 kHz, the longest duration one Opus packet can have, so any
  // packet's output fits for each channel.
  std::vector<float> pcm(static_cast<size_t>(5760) * fields.channels);
  // Packets 0 and 1 are OpusHead and OpusTags; audio starts at index 2.
  for (size_t i = 2; i < ogg.packets.size(); ++i) {
    const std::vector<unsigned char>& packet = ogg.packets[i].bytes;
    const int frames = opus_multistream_decode_float(
        decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
    // A negative count is a libopus error code. The decoder is freed here as well, since this
    // return bypasses the destroy call after the loop, and ok is not set.
    if (frames < 0) {
      opus_multistream_decoder_destroy(decoder);
      return out;
    }
    out.samples.insert(out.samples.end(), pcm.begin(),
                       pcm.begin() + static_cast<ptrdiff_t>(frames) * fields.channels);
  }
  opus_multistream_decoder_destroy(decoder);
  // The end granule includes the pre-skip, so taking it off leaves the frames to play. With 9
  // channels, a granule of 24312 and a pre-skip of 312, keep is 24000 frames and start is 312 * 9
  // = 2808 interleaved samples.
  const size_t keep = static_cast<size_t>(ogg.pages.back().granule - fields.preSkip);
  const size_t start = static_cast<size_t>(fields.preSkip) * fields.channels;
  // If the packets decoded to less than the end granule promises, the result goes back without ok
  // set; the iterators below would otherwise reach past the end of the samples.
  if (start + keep * fields.channels > out.samples.size()) return out;
  out.samples = std::vector<double>(
      out.samples.begin() + static_cast<ptrdiff_t>(start),
      out.samples.begin() + static_cast<ptrdiff_t>(start + keep * fields.channels));
  out.ok = true;
  out.format = 5;
  out.rate = 48000;
  out.channels = static_cast<uint16_t>(fields.channels);
  out.frames = static_cast<uint32_t>(keep);
  return out;
}

// The exit status alone is not relied on: the printed text is searched as well. Lower-casing it
// first lets one search match any capitalisation, and the unsigned char parameter keeps
// std::tolower away from negative values, for which it is undefined.
void ExpectOpusinfoClean(const fs::path& opus) {
  const test::CommandResult run = test::RunCommand({OPUSINFO_PATH, opus.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::string lower = run.output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(lower.find("warning"), std::string::npos) << run.output;
  EXPECT_EQ(lower.find("error"), std::string::npos) << run.output;
}

// Lists one level only, files and folders alike. directory_iterator gives no fixed order, so the
// names are sorted to compare with a literal list, which must itself be in sorted order.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Power of one frequency in one channel (Goertzel).
double TonePower(const test::DecodedWav& wav, uint16_t channel, double hz) {
  // w is the tone's phase step per sample: 500 Hz at 48 kHz gives 2π / 96. The loop keeps the last
  // two states of the recurrence, and the return value combines them into a squared magnitude. It
  // is not divided by the length, so only results over equally many frames compare.
  const double w = 2.0 * std::numbers::pi * hz / wav.rate;
  double s1 = 0.0;
  double s2 = 0.0;
  for (uint32_t f = 0; f < wav.frames; ++f) {
    const double s =
        wav.samples[static_cast<size_t>(f) * wav.channels + channel] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

// ---------------------------------------------------------------------------------------
// Running the pipeline.

struct Progress {
  // Pairs of done and total, in the order the pipeline reported them.
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  size_t stopAtCall = 0;  // 1-based call that returns 0; 0: never stop
};

// The call is stored before it is counted, so the first call sees a size of 1 and stopAtCall = 1
// stops there. A stopAtCall of 0 can never match. Only that one call returns 0; a report after the
// stop gets 1 again and is still recorded.
int32_t RecordProgress(uint32_t done, uint32_t total, void* context) {
  auto* progress = static_cast<Progress*>(context);
  progress->calls.emplace_back(done, total);
  return progress->calls.size() == progress->stopAtCall ? 0 : 1;
}

// The tests fill this by position, as in {input, output, &options, &progress, &vendor}, so the
// order of the fields matters. Options left null are passed on as null, which makes the pipeline
// use its defaults.
struct Job {
  fs::path input;
  fs::path output;
  const EncodeOptions* options = nullptr;
  Progress* progress = nullptr;
  const std::string* vendor = &kVendor;  // nullptr: no vendor text in the request
};

// Builds the request around an item on this stack frame; the request only points to the item,
// options, progress and vendor text, all of which outlive the call. Without a Progress the
// callback fields keep their initial values.
ResultCode EncodeJob(const Job& job) {
  ConversionItem item;
  item.inputPath = job.input;
  item.outputPath = job.output;
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  request.item = &item;
  request.options = job.options;
  if (job.progress != nullptr) {
    request.progress = RecordProgress;
    request.context = job.progress;
  }
  // A null vendor and an empty one reach the pipeline differently: the first leaves the request's
  // fields alone, the second sets a pointer with length 0. VendorTextLimitsAndLibraryFallback
  // tries both.
  if (job.vendor != nullptr) {
    request.vendorText = reinterpret_cast<const unsigned char*>(job.vendor->data());
    request.vendorTextLength = static_cast<uint32_t>(job.vendor->size());
  }
  return EncodeOggOpus(&request);
}

// Silence with one click at 0.3 s on every channel.
test::SignalFn Click(uint32_t rate) {
  // Integer arithmetic: 48000 gives frame 14400, 44100 gives 13230 and 22050 gives 6615. Each is
  // 0.3 s, hence 14400 again once decoded at 48 kHz. The lambda copies the value, as it is called
  // after this function has returned.
  const uint32_t at = rate * 3 / 10;
  return [at](uint32_t frame, uint16_t) { return frame == at ? 0.9 : 0.0; };
}

// ---------------------------------------------------------------------------------------
// The matrix: each sample format, channel layout, coding rate, frame size and source rate
// appears in at least one row.

struct MatrixRow {
  // Becomes part of the test's name, where GoogleTest takes only letters, digits and underscores
  // and wants no duplicates; hence 2_5ms and 44k1.
  const char* name;
  int format;
  uint16_t channels;
  uint32_t sourceRate;
  uint32_t codingRate;
  // Counted in samples at 48 kHz whatever the coding rate: 120 is 2.5 ms and 2880 is 60 ms, even
  // in the row coded at 8 kHz.
  uint32_t frameSize;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatrixRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const MatrixRow& row, std::ostream* out) { *out << row.name; }

class EncodeMatrix : public ::testing::TestWithParam<MatrixRow> {};

// Encodes half a second that is silent but for one click, then checks the header, the end granule
// and the decoded audio. The click shows a wrong pre-skip or a shifted channel start that the
// length alone would not reveal.
TEST_P(EncodeMatrix, DecodesToInputLengthWithClickInPlace) {
  const MatrixRow& row = GetParam();
  TempDir dir;
  const uint32_t frames = row.sourceRate / 2;  // half a second
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", WavSpec{row.format, row.sourceRate, row.channels},
                             frames, Click(row.sourceRate)));
  EncodeOptions options;
  options.codingSampleRate = row.codingRate;
  options.frameSize = row.frameSize;
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus", &options}), RESULT_CONVERTED);

  const test::OggRead ogg = test::ReadOgg(dir / "out.opus");
  ASSERT_TRUE(ogg.complete);
  ASSERT_GE(ogg.packets.size(), 3u);
  const HeadFields head = ReadHead(ogg.packets[0].bytes);
  EXPECT_EQ(head.channels, row.channels);
  EXPECT_EQ(head.rate, row.sourceRate) << "the source's rate, whatever the coding rate";
  // One or two channels take family 0, three to eight take family 1, and more take 255. So 5.1
  // expects 1, and the 9-channel row expects 255 and is decoded by DecodeWithLibopus below.
  EXPECT_EQ(head.family, row.channels <= 2 ? 0 : (row.channels <= 8 ? 1 : 255));
  EXPECT_GT(head.preSkip, 0);
  // The source length in 48 kHz samples, rounded up. For the 44100 Hz row it is (22050 * 48000 +
  // 44099) / 44100 = 24000; each row lasts half a second, so each arrives at 24000.
  const int64_t length48 =
      (static_cast<int64_t>(frames) * 48000 + row.sourceRate - 1) / row.sourceRate;
  ASSERT_TRUE(ogg.pages.back().eos);
  EXPECT_EQ(ogg.pages.back().granule, length48 + head.preSkip);

  ExpectOpusinfoClean(dir / "out.opus");
  const test::DecodedWav decoded =
      head.family == 255 ? DecodeWithLibopus(ogg) : Decode(dir / "out.opus", dir / "back.wav");
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.channels, row.channels);
  if (row.sourceRate == 48000) {
    EXPECT_EQ(decoded.frames, frames);
  } else {
    EXPECT_NEAR(decoded.frames, static_cast<double>(length48), 1.0);
  }
  // Searches channel 0 for its loudest frame. The strict comparison keeps the earliest of equal
  // peaks, and at is the index of that frame's first interleaved sample.
  uint32_t peak = 0;
  for (uint32_t f = 0; f < decoded.frames; ++f) {
    const size_t at = static_cast<size_t>(f) * decoded.channels;
    if (std::fabs(decoded.samples[at]) >
        std::fabs(decoded.samples[static_cast<size_t>(peak) * decoded.channels])) {
      peak = f;
    }
  }
  // Sample-exact without resampling; the resampler may move the peak of a lone click by one.
  EXPECT_NEAR(peak, 14400.0, row.sourceRate == 48000 ? 0.0 : 1.0) << "the click moved";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeMatrix,
    ::testing::Values(MatrixRow{"int16_stereo_48k_to_48k_20ms", 2, 2, 48000, 48000, 960},
                      MatrixRow{"int8_mono_48k_to_24k_2_5ms", 1, 1, 48000, 24000, 120},
                      MatrixRow{"int24_5_1_44k1_to_48k_5ms", 3, 6, 44100, 48000, 240},
                      MatrixRow{"int32_9ch_22k05_to_16k_10ms", 4, 9, 22050, 16000, 480},
                      MatrixRow{"float32_stereo_96k_to_12k_40ms", 5, 2, 96000, 12000, 1920},
                      MatrixRow{"float64_mono_48k_to_8k_60ms", 6, 1, 48000, 8000, 2880},
                      MatrixRow{"int16_5_1_48k_to_48k_60ms", 2, 6, 48000, 48000, 2880}),
    [](const ::testing::TestParamInfo<MatrixRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Stream layout.

TEST(EncodeStream, HeaderPagesGranulesAndEndOfStream) {
  TempDir dir;
  const uint32_t frames = 960 * 75;  // 1.5 s, a whole number of frames
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", WavSpec{2, 48000, 2}, frames,
                             test::Sine(440.0, 48000, 0.5, true)));
  Progress progress;
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus", nullptr, &progress}), RESULT_CONVERTED);

  const test::OggRead ogg = test::ReadOgg(dir / "out.opus");
  ASSERT_TRUE(ogg.complete);
  ASSERT_GE(ogg.pages.size(), 4u);
  const std::vector<unsigned char>& head = ogg.packets[0].bytes;
  // A family 0 head has no mapping table, which makes it exactly 19 bytes. The size is asserted
  // first because ReadHead and the direct indexing below do not check it.
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[8], 1);
  const HeadFields fields = ReadHead(head);
  EXPECT_EQ(fields.channels, 2);
  EXPECT_EQ(fields.rate, 48000u);
  EXPECT_EQ(Le16(head, 16), 0u) << "output gain";
  EXPECT_EQ(fields.family, 0);
  // The encoder's lookahead at 48 kHz in the audio application: 6.5 ms.
  EXPECT_EQ(fields.preSkip, 312);

  // The whole expected packet: 8 bytes of magic, the vendor length 13 as a little-endian 32-bit
  // number, the vendor text, and a comment count of 0, 29 bytes together. Comparing all of it also
  // shows that no tags were added for a source without any.
  std::vector<unsigned char> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 13, 0, 0, 0};
  tags.insert(tags.end(), kVendor.begin(), kVendor.end());
  tags.insert(tags.end(), {0, 0, 0, 0});
  EXPECT_EQ(ogg.packets[1].bytes, tags);

  // Each header has a page of its own with granule 0. The loop over the audio pages depends on
  // this, as it starts at page 2 with no packets counted.
  EXPECT_TRUE(ogg.pages[0].bos);
  EXPECT_EQ(ogg.pages[0].packets, 1);
  EXPECT_EQ(ogg.pages[0].granule, 0);
  EXPECT_FALSE(ogg.pages[1].bos);
  EXPECT_EQ(ogg.pages[1].packets, 1);
  EXPECT_EQ(ogg.pages[1].granule, 0);
  EXPECT_FALSE(ogg.pages[2].continued) << "the first audio packet starts a new page";

  // Audio pages: the granule counts whole 960-sample frames; the last page carries the
  // input length plus pre-skip and is the only end-of-stream page.
  const int64_t endGranule = frames + fields.preSkip;
  const size_t audioPackets = ogg.packets.size() - 2;
  // Rounded up, because the pre-skip pushes the end past the last whole frame: 72000 + 312 = 72312
  // samples need 76 packets, although the input alone fills exactly 75.
  EXPECT_EQ(audioPackets, static_cast<size_t>((endGranule + 959) / 960));
  size_t packetsSoFar = 0;
  int64_t previous = 0;
  for (size_t i = 2; i < ogg.pages.size(); ++i) {
    const test::OggPageRead& page = ogg.pages[i];
    EXPECT_EQ(page.serial, ogg.pages[0].serial);
    EXPECT_EQ(page.eos, i + 1 == ogg.pages.size());
    // Counts the packets up to the end of this page. Only the last page departs from count * 960:
    // 76 packets would make 72960, but it states 72312, which tells a player to drop the surplus.
    packetsSoFar += static_cast<size_t>(page.packets);
    if (page.eos) {
      EXPECT_EQ(page.granule, endGranule);
    } else {
      EXPECT_EQ(page.granule, static_cast<int64_t>(packetsSoFar) * 960) << "page " << i;
    }
    // 48000 is one second, or 50 packets of 960 samples.
    EXPECT_LE(page.granule - previous, 48000) << "a page spans at most the page delay";
    previous = page.granule;
  }

  // Progress: starts at 0, never goes back, ends at (total, total) with total = data bytes.
  const uint32_t total = frames * 4;
  ASSERT_GE(progress.calls.size(), 3u);
  // The total is 72000 frames * 2 channels * 2 bytes = 288000, the size of the source's data chunk
  // and not of the output.
  EXPECT_EQ(progress.calls.front(), std::make_pair(0u, total));
  EXPECT_EQ(progress.calls.back(), std::make_pair(total, total));
  for (size_t i = 1; i < progress.calls.size(); ++i) {
    EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
    EXPECT_EQ(progress.calls[i].second, total);
  }
  ExpectOpusinfoClean(dir / "out.opus");
}

TEST(EncodeStream, ShortFramesNeverSplitPacketsAndPagesKeepThePageDelay) {
  TempDir dir;
  ASSERT_TRUE(
      test::WriteWav(dir / "in.wav", WavSpec{2, 48000, 2}, 48000 * 2, test::Sine(1000.0, 48000)));
  EncodeOptions options;
  // An Ogg page lists at most 255 segments and a packet takes at least one, so a page covers at
  // most 255 * 120 = 30600 samples and is full before the 48000 of the page delay.
  options.frameSize = 120;  // 400 packets a second: pages are closed by the lacing limit
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "a.opus", &options}), RESULT_CONVERTED);
  // The same options object serves both runs, so the frame size is set back here. A delay of 4800
  // is 100 ms, room for five packets of 960 samples on a page.
  options.frameSize = 960;
  options.maxPageDelay = 4800;
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "b.opus", &options}), RESULT_CONVERTED);

  for (const char* name : {"a.opus", "b.opus"}) {
    SCOPED_TRACE(name);
    const test::OggRead ogg = test::ReadOgg(dir / name);
    ASSERT_TRUE(ogg.complete);
    const int64_t delay = std::string(name) == "a.opus" ? 48000 : 4800;
    int64_t previous = 0;
    for (size_t i = 2; i < ogg.pages.size(); ++i) {
      EXPECT_FALSE(ogg.pages[i].continued) << "page " << i;
      EXPECT_LE(ogg.pages[i].granule - previous, delay) << "page " << i;
      previous = ogg.pages[i].granule;
    }
    ExpectOpusinfoClean(dir / name);
  }
}

TEST(EncodeStream, VendorTextLimitsAndLibraryFallback) {
  TempDir dir;
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", WavSpec{2, 48000, 1}, 4800, test::Sine(440, 48000)));

  const std::string longest(240, 'v');
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "a.opus", nullptr, nullptr, &longest}),
            RESULT_CONVERTED);
  // 8 bytes of magic, 4 of length, 240 of vendor text and 4 of comment count make 256. One more
  // byte of text is refused below, before an output file exists.
  EXPECT_EQ(test::ReadOgg(dir / "a.opus").packets[1].bytes.size(), 256u);

  const std::string tooLong(241, 'v');
  EXPECT_EQ(EncodeJob({dir / "in.wav", dir / "b.opus", nullptr, nullptr, &tooLong}),
            RESULT_VENDOR_TOO_LONG);
  EXPECT_FALSE(fs::exists(dir / "b.opus"));

  const std::string empty;
  // The cast gives both list elements the type const std::string*; a bare nullptr beside &empty
  // would leave the loop's list without one common type to deduce.
  for (const std::string* vendor : {static_cast<const std::string*>(nullptr), &empty}) {
    ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "c.opus", nullptr, nullptr, vendor}),
              RESULT_CONVERTED);
    const std::vector<unsigned char> tags = test::ReadOgg(dir / "c.opus").packets[1].bytes;
    const std::string library = opus_get_version_string();
    // The 16 bytes around the text are 12 before it (magic and length) and 4 after it (comment
    // count), which is why the text is cut from begin + 12 to end - 4.
    ASSERT_EQ(tags.size(), 16 + library.size());
    EXPECT_EQ(std::string(tags.begin() + 12, tags.end() - 4), library);
  }
  EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"a.opus", "c.opus", "in.wav"}));
}

// WAVE order in, each channel's own tone back in its WAVE position from opusdec (which
// maps family 1 back to WAVE order for a WAV output).
TEST(EncodeStream, FivePointOneChannelsKeepTheirPlaces) {
  TempDir dir;
  // Six different whole frequencies, so each completes whole periods in the one-second input and
  // adds little to the Goertzel power of another. The LFE place gets the lowest tone, 100 Hz, as
  // that channel carries only low frequencies.
  const double tones[6] = {500, 700, 900, 100, 1300, 1700};  // FL FR FC LFE BL BR
  ASSERT_TRUE(test::WriteWav(
      dir / "in.wav", WavSpec{2, 48000, 6}, 48000, [&tones](uint32_t frame, uint16_t channel) {
        return 0.3 * std::sin(2.0 * std::numbers::pi * tones[channel] * frame / 48000.0);
      }));
  EncodeOptions options;
  options.bitRate = 256000;
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus", &options}), RESULT_CONVERTED);
  EXPECT_EQ(ReadHead(test::ReadOgg(dir / "out.opus").packets[0].bytes).family, 1);
  const test::DecodedWav decoded = Decode(dir / "out.opus", dir / "back.wav");
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.channels, 6);
  for (uint16_t channel = 0; channel < 6; ++channel) {
    // Within each decoded channel its own tone must be more than 100 times, or 20 dB, stronger
    // than any other channel's tone. Two swapped channels fail at once, since each then holds the
    // other's frequency.
    const double own = TonePower(decoded, channel, tones[channel]);
    for (uint16_t other = 0; other < 6; ++other) {
      if (other == channel) continue;
      EXPECT_GT(own, 100.0 * TonePower(decoded, channel, tones[other]))
          << "channel " << channel << " carries the tone of channel " << other;
    }
  }
}

// Frames shorter than 10 ms select the low-delay application, whose lookahead is 2.5 ms
// instead of 6.5 ms; the pre-skip is that lookahead in 48 kHz samples at every coding rate.
TEST(EncodeStream, PreSkipFollowsTheApplicationAtEveryCodingRate) {
  TempDir dir;
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", WavSpec{2, 48000, 1}, 4800, test::Sine(440, 48000)));
  for (uint32_t rate : {48000u, 24000u, 16000u, 12000u, 8000u}) {
    for (uint32_t frameSize : {120u, 240u, 480u, 2880u}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, frame " << frameSize);
      EncodeOptions options;
      options.codingSampleRate = rate;
      options.frameSize = frameSize;
      // The 20 combinations write to one path; each run replaces the output of the one before, as
      // no options ask to keep existing files.
      ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus", &options}), RESULT_CONVERTED);
      const test::OggRead ogg = test::ReadOgg(dir / "out.opus");
      const int preSkip = ReadHead(ogg.packets.at(0).bytes).preSkip;
      EXPECT_EQ(preSkip, frameSize < 480 ? 120 : 312);
      EXPECT_EQ(ogg.pages.back().granule, 4800 + preSkip);
    }
  }
}

TEST(EncodeStream, ChannelRequestsUpAndDownMix) {
  TempDir dir;
  ASSERT_TRUE(test::WriteWav(dir / "mono.wav", WavSpec{2, 48000, 1}, 4800, test::Sine(440, 48000)));
  ASSERT_TRUE(
      test::WriteWav(dir / "stereo.wav", WavSpec{2, 48000, 2}, 4800, test::Sine(440, 48000)));
  EncodeOptions options;
  // A request of -2 turns the mono source into two channels, while 1 folds stereo down. The sign
  // matters: RefusedSetupTouchesNothingAndReportsNothing shows that -3 on mono is refused.
  options.channelRequest = -2;
  ASSERT_EQ(EncodeJob({dir / "mono.wav", dir / "up.opus", &options}), RESULT_CONVERTED);
  EXPECT_EQ(ReadHead(test::ReadOgg(dir / "up.opus").packets[0].bytes).channels, 2);
  options.channelRequest = 1;
  ASSERT_EQ(EncodeJob({dir / "stereo.wav", dir / "down.opus", &options}), RESULT_CONVERTED);
  EXPECT_EQ(ReadHead(test::ReadOgg(dir / "down.opus").packets[0].bytes).channels, 1);
}

// A data chunk that claims more than the file holds: the stream ends where the audio ends.
TEST(EncodeStream, ShortDataChunkEndsAtTheAudioRead) {
  TempDir dir;
  std::vector<unsigned char> wav = test::MakeWav(WavSpec{2, 48000, 1}, 9600, Click(48000));
  const uint32_t claimed = 48000 * 2 * 60;  // a minute
  // Bytes 40 to 43 hold the data size in the 44-byte header this test counts on. They now claim
  // 5760000 bytes where 9600 * 2 = 19200 follow; the RIFF size at byte 4 stays as it was.
  for (int i = 0; i < 4; ++i) wav[40 + i] = static_cast<unsigned char>(claimed >> (8 * i));
  ASSERT_TRUE(test::WriteFileBytes(dir / "in.wav", wav));
  ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus"}), RESULT_CONVERTED);
  ExpectOpusinfoClean(dir / "out.opus");
  const test::DecodedWav decoded = Decode(dir / "out.opus", dir / "back.wav");
  EXPECT_EQ(decoded.frames, 9600u);
}

// A WAV written to a pipe (sizes 0 or 0xFFFFFFFF): the whole of the audio is encoded, and
// progress runs over its length; a data size of 0 with audio behind it is audio.
TEST(EncodeStream, StreamedWavEncodesToItsFullLength) {
  TempDir dir;
  for (uint32_t unfilled : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(unfilled);
    std::vector<unsigned char> wav = test::MakeWav(WavSpec{2, 48000, 1}, 9600, Click(48000));
    // Byte 4 starts the RIFF size and byte 40 the data size; both are overwritten with the same
    // placeholder.
    for (size_t at : {4u, 40u}) {
      for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<unsigned char>(unfilled >> (8 * i));
    }
    ASSERT_TRUE(test::WriteFileBytes(dir / "in.wav", wav));
    Progress progress;
    ASSERT_EQ(EncodeJob({dir / "in.wav", dir / "out.opus", nullptr, &progress}), RESULT_CONVERTED);
    ASSERT_FALSE(progress.calls.empty());
    // The total comes from the bytes present, 9600 frames * 2, and not from the stated 0 or
    // 0xFFFFFFFF.
    EXPECT_EQ(progress.calls.back(), std::make_pair(19200u, 19200u));
    ExpectOpusinfoClean(dir / "out.opus");
    const test::DecodedWav decoded = Decode(dir / "out.opus", dir / "back.wav");
    EXPECT_EQ(decoded.frames, 9600u);
  }
}

// ---------------------------------------------------------------------------------------
// Results and what they leave on disk.

class EncodeResults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::WriteWav(input_, WavSpec{2, 48000, 2}, 48000, test::Sine(440, 48000)));
    ASSERT_TRUE(test::WriteFileBytes(earlier_, {'o', 'l', 'd'}));
    // Taken last, after the files are written, so TearDown compares with the state just before the
    // test body runs.
    descriptors_ = test::CountOpenDescriptors();
  }
  // Every way out closes the input and the output.
  void TearDown() override { EXPECT_EQ(test::CountOpenDescriptors(), descriptors_); }
  // The earlier file under the output path is still there, byte for byte, and nothing else
  // was left in the folder.
  void ExpectEarlierOutputUntouched() {
    EXPECT_EQ(test::ReadFileBytes(earlier_), (std::vector<unsigned char>{'o', 'l', 'd'}));
    // The list is exact, so a test that puts other files in the folder has to remove them before
    // calling this.
    EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"in.wav", "out.opus"}));
  }

  // Must stay ahead of input_ and earlier_: members are initialised in the order of declaration,
  // and both paths are built from it.
  TempDir dir_;
  fs::path input_ = dir_ / "in.wav";
  fs::path earlier_ = dir_ / "out.opus";
  int descriptors_ = 0;
};

TEST_F(EncodeResults, SuccessReplacesAnEarlierOutput) {
  ASSERT_EQ(EncodeJob({input_, earlier_}), RESULT_CONVERTED);
  EXPECT_TRUE(test::ReadOgg(earlier_).complete);
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"in.wav", "out.opus"}));
}

TEST_F(EncodeResults, SkipLeavesFileOrFolderAndStillReportsTheEnd) {
  EncodeOptions options;
  options.skipExisting = 1;
  Progress progress;
  EXPECT_EQ(EncodeJob({input_, earlier_, &options, &progress}), RESULT_SKIPPED);
  ExpectEarlierOutputUntouched();
  ASSERT_EQ(progress.calls.size(), 1u);
  // 48000 frames * 4 bytes = 192000. A skipped item makes this one report, already complete, so a
  // caller adding up bytes still reaches the full amount.
  EXPECT_EQ(progress.calls[0], std::make_pair(192000u, 192000u));

  // An existing folder under the output name counts as existing too. Without skipExisting the same
  // situation gives RESULT_OUTPUT_CREATE, as UnreadableInputAndUncreatableOutput shows.
  fs::create_directory(dir_ / "folder.opus");
  EXPECT_EQ(EncodeJob({input_, dir_ / "folder.opus", &options}), RESULT_SKIPPED);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.opus"));
}

TEST_F(EncodeResults, StopAtAnyCallDiscardsTheOutput) {
  Progress full;
  // An undisturbed run first, to learn how many calls there are; its last index is then a stop
  // point below. The file it wrote is removed because ExpectEarlierOutputUntouched accepts only
  // two names.
  ASSERT_EQ(EncodeJob({input_, dir_ / "full.opus", nullptr, &full}), RESULT_CONVERTED);
  fs::remove(dir_ / "full.opus");
  // After the headers, after a frame, and at the final report of an otherwise finished run.
  for (size_t stopAt : {size_t{1}, size_t{5}, full.calls.size()}) {
    SCOPED_TRACE(stopAt);
    Progress progress;
    progress.stopAtCall = stopAt;
    EXPECT_EQ(EncodeJob({input_, earlier_, nullptr, &progress}), RESULT_STOPPED);
    // A stopped run still ends with done equal to total. When the stop answers that final report
    // itself, the result is RESULT_STOPPED all the same and the finished output is discarded.
    EXPECT_EQ(progress.calls.back().first, progress.calls.back().second) << "final report";
    ExpectEarlierOutputUntouched();
  }
}

TEST_F(EncodeResults, MissingRequestOrItem) {
  EXPECT_EQ(EncodeOggOpus(nullptr), RESULT_NO_REQUEST);
  EncodeRequest request;
  EXPECT_EQ(EncodeOggOpus(&request), RESULT_NO_REQUEST);
}

TEST_F(EncodeResults, RefusedSetupTouchesNothingAndReportsNothing) {
  ASSERT_TRUE(test::WriteWav(dir_ / "mono.wav", WavSpec{2, 48000, 1}, 480, test::Sine(440, 48000)));
  ASSERT_TRUE(
      test::WriteWav(dir_ / "wide.wav", WavSpec{2, 48000, 236}, 480, test::Sine(440, 48000)));
  struct Case {
    const char* name;
    const char* input;
    EncodeOptions options;
  };
  // Starts from default options and applies one change, so each row below states only the setting
  // that gets it refused.
  auto with = [](auto change) {
    EncodeOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"up-mix beyond two", "mono.wav", with([](EncodeOptions& o) { o.channelRequest = -3; })},
      {"236 channels", "wide.wav", {}},
      {"coding rate 44100", "in.wav", with([](EncodeOptions& o) { o.codingSampleRate = 44100; })},
      {"coding rate 96000", "in.wav", with([](EncodeOptions& o) { o.codingSampleRate = 96000; })},
      {"frame size 100", "in.wav", with([](EncodeOptions& o) { o.frameSize = 100; })},
      {"complexity 11", "in.wav", with([](EncodeOptions& o) { o.complexity = 11; })},
      {"complexity -1", "in.wav", with([](EncodeOptions& o) { o.complexity = -1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    EXPECT_EQ(EncodeJob({dir_ / c.input, earlier_, &c.options, &progress}), RESULT_ENCODER_SETUP);
    // Setup is checked before the first report, so unlike a skipped or stopped item a refused one
    // makes no progress call, not even the final one.
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(test::ReadFileBytes(earlier_), (std::vector<unsigned char>{'o', 'l', 'd'}));
  }
  EXPECT_EQ(FolderNames(dir_.path()),
            (std::vector<std::string>{"in.wav", "mono.wav", "out.opus", "wide.wav"}));

  EncodeOptions edges;
  edges.bitRate = 500;
  edges.codingSampleRate = 8000;
  ASSERT_EQ(EncodeJob({input_, dir_ / "edges.opus", &edges}), RESULT_CONVERTED);
}

// The bit rate goes to libopus as it is: what libopus accepts (it clamps a positive rate
// to what the channels can carry, and knows two special values) is encoded; only what it
// refuses ends the item, before the output is touched.
TEST_F(EncodeResults, BitRatesAreWhatLibopusAccepts) {
  struct Case {
    int32_t bitRate;
    ResultCode expected;
  };
  // OPUS_AUTO is -1000 and OPUS_BITRATE_MAX is -1, so -999, -1001 and -2 are their direct
  // neighbours: only the two exact values pass among the negative ones tried.
  const Case cases[] = {
      {1, RESULT_CONVERTED},         {499, RESULT_CONVERTED},
      {6000, RESULT_CONVERTED},      {384000, RESULT_CONVERTED},
      {512001, RESULT_CONVERTED},    {10000000, RESULT_CONVERTED},
      {OPUS_AUTO, RESULT_CONVERTED}, {OPUS_BITRATE_MAX, RESULT_CONVERTED},
      {-2, RESULT_ENCODER_SETUP},    {-999, RESULT_ENCODER_SETUP},
      {-1001, RESULT_ENCODER_SETUP}, {INT32_MIN, RESULT_ENCODER_SETUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitRate);
    EncodeOptions options;
    options.bitRate = c.bitRate;
    const fs::path output = dir_ / "rate.opus";
    EXPECT_EQ(EncodeJob({input_, output, &options}), c.expected);
    EXPECT_EQ(fs::exists(output), c.expected == RESULT_CONVERTED);
    // Without this, the file of an accepted rate would still be there for the next case and upset
    // its existence check. Removing a path that does not exist is no error.
    fs::remove(output);
  }
}

TEST_F(EncodeResults, UnreadableInputAndUncreatableOutput) {
  ASSERT_TRUE(
      test::WriteFileBytes(dir_ / "text.wav", {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'}));
  EXPECT_EQ(EncodeJob({dir_ / "missing.wav", earlier_}), RESULT_INPUT_OPEN);
  EXPECT_EQ(EncodeJob({dir_ / "text.wav", earlier_}), RESULT_INPUT_OPEN);
  EXPECT_EQ(test::ReadFileBytes(earlier_), (std::vector<unsigned char>{'o', 'l', 'd'}));
  // The pipeline does not create a missing parent folder.
  EXPECT_EQ(EncodeJob({input_, dir_ / "no-such-folder" / "out.opus"}), RESULT_OUTPUT_CREATE);
  fs::create_directory(dir_ / "folder.opus");
  EXPECT_EQ(EncodeJob({input_, dir_ / "folder.opus"}), RESULT_OUTPUT_CREATE);
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.opus"));
}

TEST_F(EncodeResults, ReadAndConversionFailuresLeaveNothing) {
  // A stated byte rate of 0 gives a quarter-second buffer smaller than one frame.
  std::vector<unsigned char> zeroRate =
      test::MakeWav(WavSpec{2, 48000, 2}, 4800, test::Sine(440, 48000));
  // Bytes 28 to 31 are the byte rate in the format chunk. The header still opens, so the failure
  // comes later, as RESULT_READ and not RESULT_INPUT_OPEN.
  std::fill(zeroRate.begin() + 28, zeroRate.begin() + 32, 0);
  const std::vector<unsigned char> empty =
      test::MakeWav(WavSpec{2, 48000, 2}, 0, test::Sine(440, 48000));
  ASSERT_TRUE(test::WriteFileBytes(dir_ / "rate0.wav", zeroRate));
  ASSERT_TRUE(test::WriteFileBytes(dir_ / "empty.wav", empty));
  EXPECT_EQ(EncodeJob({dir_ / "rate0.wav", earlier_}), RESULT_READ);
  // A valid header with no frames behind it also opens, but ends as RESULT_CONVERT. In both cases
  // the earlier output must survive, although the run got past opening its input.
  EXPECT_EQ(EncodeJob({dir_ / "empty.wav", earlier_}), RESULT_CONVERT);
  fs::remove(dir_ / "rate0.wav");
  fs::remove(dir_ / "empty.wav");
  ExpectEarlierOutputUntouched();
}

TEST_F(EncodeResults, FullDiskGivesWriteFailureAndNoFile) {
  fs::remove(earlier_);
  ASSERT_TRUE(test::WriteWav(input_, WavSpec{2, 48000, 2}, 48000 * 3, test::Sine(440, 48000)));
  // The file size limit and the signal setting belong to a whole process, so a child takes them on
  // and the test process stays unaffected.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the child.
  // The child leaves through _exit, so it runs no destructors or test teardown; otherwise its copy
  // of dir_ could delete the folder the parent still examines.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, 16384};  // the output needs about 48 KiB
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(EncodeJob({input_, earlier_}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself, not by a signal. It carries
  // just the low 8 bits, so the result code has to fit in them.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), RESULT_WRITE);
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"in.wav"}));
}

}  // namespace
}  // namespace tonmerle
