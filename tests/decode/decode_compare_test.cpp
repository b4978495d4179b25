// The decode pipeline against an independent decoder: files written by opusenc and by
// our own encoder, decoded to float32 and compared with `opusdec --float` at the same
// rate, with and without trimming; the surround channel order; a 44.1 kHz source; real
// files cut, joined, interleaved and damaged.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "tests/decode/ogg_builder.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

test::DecodedWav DecodeOurs(const fs::path& input, const fs::path& output, bool trim) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  DecodeOptions options;
  options.outputFormat = SAMPLE_FLOAT32;
  options.trim = trim ? 1 : 0;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  EXPECT_EQ(DecodeOggOpus(&request), RESULT_CONVERTED) << input;
  return test::ReadWav(output);
}

test::DecodedWav DecodeOpusdec(const fs::path& input, const fs::path& output, uint32_t rate) {
  const auto run = test::RunCommand({OPUSDEC_PATH, "--quiet", "--float", "--rate",
                                     std::to_string(rate), input.string(), output.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  return test::ReadWav(output);
}

bool Opusenc(const std::vector<std::string>& options, const fs::path& wav, const fs::path& opus) {
  std::vector<std::string> argv = {OPUSENC_PATH, "--quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(wav.string());
  argv.push_back(opus.string());
  const auto run = test::RunCommand(argv);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  return run.exitStatus == 0;
}

// The pre-skip field of a file's OpusHead (the first page holds it at byte 28 + 10).
uint32_t PreSkipOf(const fs::path& opus) {
  const auto bytes = test::ReadFileBytes(opus);
  const size_t head = 28;  // a one-segment first page
  return bytes[head + 10] | (bytes[head + 11] << 8);
}

// Largest difference between `ours` from frame `offset` on and all of `reference`.
double MaxDifference(const test::DecodedWav& ours, const test::DecodedWav& reference,
                     uint32_t offset) {
  double worst = 0;
  const size_t start = size_t{offset} * ours.channels;
  for (size_t i = 0; i < reference.samples.size(); ++i) {
    worst = std::max(worst, std::fabs(ours.samples[start + i] - reference.samples[i]));
  }
  return worst;
}

// RMS of the difference relative to the RMS of `reference` (same alignment as above).
double RelativeDifference(const test::DecodedWav& ours, const test::DecodedWav& reference,
                          uint32_t offset) {
  double difference = 0, signal = 0;
  const size_t start = size_t{offset} * ours.channels;
  for (size_t i = 0; i < reference.samples.size(); ++i) {
    const double d = ours.samples[start + i] - reference.samples[i];
    difference += d * d;
    signal += reference.samples[i] * reference.samples[i];
  }
  return std::sqrt(difference / signal);
}

// opusdec decodes at 48 kHz and resamples to any other rate, while we decode at the
// header's rate: below 48 kHz the two agree in length and closely in content only.
::testing::AssertionResult MatchesOpusdec(const test::DecodedWav& ours,
                                          const test::DecodedWav& reference, uint32_t offset) {
  if (reference.rate == 48000) {
    const double worst = MaxDifference(ours, reference, offset);
    if (worst <= 1e-6) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest difference " << worst;
  }
  const double relative = RelativeDifference(ours, reference, offset);
  if (relative <= 1e-3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "relative difference " << relative;
}

// Power of `hz` in one channel over [from, to) frames (Goertzel).
double TonePower(const test::DecodedWav& wav, uint16_t channel, double hz, uint32_t from,
                 uint32_t to) {
  const double w = 2 * M_PI * hz / wav.rate;
  double s1 = 0, s2 = 0;
  for (uint32_t f = from; f < to; ++f) {
    const double s0 = wav.samples[size_t{f} * wav.channels + channel] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / ((to - from) * double(to - from));
}

struct PeerCase {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  std::vector<std::string> options;
};

class DecodeAgainstOpusdec : public ::testing::TestWithParam<PeerCase> {};

// With trimming the output is opusdec's, sample for sample; without it, the same audio
// follows the pre-skip, and the padding at the end is kept.
TEST_P(DecodeAgainstOpusdec, EqualsOpusdec) {
  const PeerCase& c = GetParam();
  test::TempDir dir;
  test::WavSpec spec;
  spec.rate = c.rate;
  spec.channels = c.channels;
  ASSERT_TRUE(
      test::WriteWav(dir / "in.wav", spec, c.rate * 6 / 10, test::Sine(330, c.rate, 0.5, true)));
  ASSERT_TRUE(Opusenc(c.options, dir / "in.wav", dir / "in.opus"));

  const auto reference = DecodeOpusdec(dir / "in.opus", dir / "ref.wav", c.rate);
  ASSERT_TRUE(reference.ok);
  const auto trimmed = DecodeOurs(dir / "in.opus", dir / "trimmed.wav", true);
  ASSERT_TRUE(trimmed.ok);
  EXPECT_EQ(trimmed.rate, c.rate);
  EXPECT_EQ(trimmed.channels, c.channels);
  EXPECT_EQ(trimmed.frames, reference.frames);
  if (trimmed.frames == reference.frames) {
    EXPECT_TRUE(MatchesOpusdec(trimmed, reference, 0));
  }

  const auto whole = DecodeOurs(dir / "in.opus", dir / "whole.wav", false);
  ASSERT_TRUE(whole.ok);
  const uint32_t preSkip = PreSkipOf(dir / "in.opus") * c.rate / 48000;
  ASSERT_GE(whole.frames, reference.frames + preSkip);
  EXPECT_TRUE(MatchesOpusdec(whole, reference, preSkip));
}

INSTANTIATE_TEST_SUITE_P(Opusenc, DecodeAgainstOpusdec,
                         ::testing::Values(PeerCase{"mono", 48000, 1, {}},
                                           PeerCase{"stereo", 48000, 2, {}},
                                           PeerCase{"surround51", 48000, 6, {}},
                                           PeerCase{"source16k", 16000, 1, {}},
                                           PeerCase{"frames2ms5", 48000, 2, {"--framesize", "2.5"}},
                                           PeerCase{"frames60ms", 48000, 2, {"--framesize", "60"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// The 5.1 file keeps each speaker's tone on its WAVE channel (FL, FR, FC, LFE, BL, BR):
// the encoder stored them in the Vorbis order and the decoder puts them back.
TEST(DecodeSurround, ChannelsComeBackInWaveOrder) {
  test::TempDir dir;
  test::WavSpec spec;
  spec.channels = 6;
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", spec, 24000, test::Sine(300, 48000, 0.3, true)));
  ASSERT_TRUE(Opusenc({}, dir / "in.wav", dir / "in.opus"));
  const auto ours = DecodeOurs(dir / "in.opus", dir / "out.wav", true);
  ASSERT_TRUE(ours.ok);
  ASSERT_EQ(ours.channels, 6);
  for (uint16_t c = 0; c < 6; ++c) {
    if (c == 3) continue;  // the LFE channel is coded low-pass
    const double own = TonePower(ours, c, 300.0 * (c + 1), 4800, 19200);
    for (uint16_t other = 0; other < 6; ++other) {
      if (other == c) continue;
      EXPECT_GT(own, 100 * TonePower(ours, c, 300.0 * (other + 1), 4800, 19200))
          << "channel " << c << " carries the tone of channel " << other;
    }
  }
}

// A 44.1 kHz source: opusenc stores 44100 in the header, which libopus cannot decode at;
// the WAV still gets 44100 Hz, the source's length and the tone in its place.
TEST(DecodeResampled, HeaderRate44100GivesA44100HzWav) {
  test::TempDir dir;
  test::WavSpec spec;
  spec.rate = 44100;
  spec.channels = 1;
  const test::SignalFn burst = [](uint32_t frame, uint16_t) {
    const double t = frame / 44100.0;
    return t >= 0.3 && t < 0.7 ? 0.5 * std::sin(2 * M_PI * 1000 * t) : 0.0;
  };
  ASSERT_TRUE(test::WriteWav(dir / "in.wav", spec, 44100, burst));
  ASSERT_TRUE(Opusenc({}, dir / "in.wav", dir / "in.opus"));
  const auto ours = DecodeOurs(dir / "in.opus", dir / "out.wav", true);
  ASSERT_TRUE(ours.ok);
  EXPECT_EQ(ours.rate, 44100u);
  EXPECT_NEAR(ours.frames, 44100.0, 2.0);
  const double on = TonePower(ours, 0, 1000, 14112, 29988);  // 0.32 .. 0.68 s
  EXPECT_GT(on, 0.01);
  EXPECT_LT(TonePower(ours, 0, 1000, 0, 12348), on / 1000);      // .. 0.28 s
  EXPECT_LT(TonePower(ours, 0, 1000, 31752, 44000), on / 1000);  // 0.72 s ..

  const auto whole = DecodeOurs(dir / "in.opus", dir / "whole.wav", false);
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(whole.rate, 44100u);
  EXPECT_GT(whole.frames, ours.frames);
}

// Files of our own encoder at two coding rates: their header names the source's rate
// (48 kHz), at which both decoders give them back.
TEST(DecodeOwnFiles, EqualOpusdecAtTheSourceRate) {
  for (const uint32_t rate : {48000u, 16000u}) {
    test::TempDir dir;
    test::WavSpec spec;
    ASSERT_TRUE(test::WriteWav(dir / "in.wav", spec, 30000, test::Sine(440, 48000)));
    ConversionItem item;
    item.inputPath = dir / "in.wav";
    item.outputPath = dir / "in.opus";
    item.kind = KIND_ENCODE;
    EncodeOptions options;
    options.codingSampleRate = rate;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    ASSERT_EQ(EncodeOggOpus(&request), RESULT_CONVERTED);

    const auto reference = DecodeOpusdec(dir / "in.opus", dir / "ref.wav", spec.rate);
    const auto trimmed = DecodeOurs(dir / "in.opus", dir / "trimmed.wav", true);
    ASSERT_TRUE(reference.ok && trimmed.ok);
    EXPECT_EQ(trimmed.rate, spec.rate) << rate;
    ASSERT_EQ(trimmed.frames, reference.frames) << rate;
    EXPECT_TRUE(MatchesOpusdec(trimmed, reference, 0)) << rate;
  }
}

// Real files, made by opusenc (and interleaved by ffmpeg), then cut, joined and damaged
// here, decoded trimmed by us and by opusdec. Each converts with the note of what it
// lacks, to opusdec's length but for the 80 ms opusdec drops after each hole (its decoder
// settling; we keep what the decoder gives); links that cannot share one WAV file fail
// with the reason (opusdec mixes them into the first link's format).
class DamagedRealFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    struct Source {
      const char* name;
      uint32_t rate;
      uint16_t channels;
      double seconds;
    };
    for (const Source& source : {Source{"a", 48000, 2, 3.0}, Source{"b", 48000, 2, 2.0},
                                 Source{"mono", 48000, 1, 1.5}, Source{"k16", 16000, 2, 1.0}}) {
      test::WavSpec spec;
      spec.rate = source.rate;
      spec.channels = source.channels;
      const fs::path wav = Path(std::string(source.name) + ".wav");
      ASSERT_TRUE(test::WriteWav(wav, spec, static_cast<uint32_t>(source.rate * source.seconds),
                                 test::Sine(440, source.rate, 0.5, true)));
      ASSERT_TRUE(Opusenc({}, wav, Path(std::string(source.name) + ".opus")));
    }
    const auto run =
        test::RunCommand({FFMPEG_PATH, "-loglevel", "error", "-i", Path("a.opus").string(), "-i",
                          Path("b.opus").string(), "-map", "0", "-map", "1", "-c", "copy",
                          Path("interleaved.opus").string()});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path Path(const std::string& name) { return dir_->path() / name; }
  static test::Bytes File(const std::string& name) { return test::ReadFileBytes(Path(name)); }

  static std::unique_ptr<test::TempDir> dir_;
};

std::unique_ptr<test::TempDir> DamagedRealFiles::dir_;

TEST_F(DamagedRealFiles, ConvertWithANoteToOpusdecsLength) {
  using test::Bytes;
  const Bytes a = File("a.opus");
  const auto pages = test::SplitPages(a);  // OpusHead, OpusTags, three 1 s pages, the end
  ASSERT_EQ(pages.size(), 6u);
  auto flipped = pages;
  flipped[3][flipped[3].size() / 2] ^= 0x40;
  auto cutOut = pages;
  cutOut.erase(cutOut.begin() + 3);
  auto jumping = pages;
  for (size_t i = 4; i < jumping.size(); ++i) {
    test::SetGranule(jumping[i], test::GranuleOf(jumping[i]) + 48000);
  }
  auto rateNotGiven = pages;
  test::SetHeaderRate(rateNotGiven[0], 0);
  struct Case {
    const char* name;
    Bytes file;
    ResultCode result;
    int holes;              // opusdec drops 80 ms after each
    std::string noteStart;  // the note's first words; empty: no note
    int32_t detail = DETAIL_NONE;
    // The samples are opusdec's too. opusdec takes a link with the serial number of the one
    // before for its continuation, keeping its decoder, where we start a new one: the first
    // milliseconds of the second link differ.
    bool sameSamples = true;
  };
  const std::vector<Case> cases = {
      {"whole", a, RESULT_CONVERTED, 0, ""},
      {"cut off", Bytes(a.begin(), a.begin() + 30000), RESULT_CONVERTED, 0, "cut off: ends at "},
      {"a page with a bad checksum", test::Join(flipped), RESULT_CONVERTED, 1,
       "1 damaged page skipped, 1.00 s missing"},
      {"a page cut out", test::Join(cutOut), RESULT_CONVERTED, 1,
       "1 damaged page skipped, 1.00 s missing"},
      {"time stamps that jump", test::Join(jumping), RESULT_CONVERTED, 0,
       "its time stamps jump: 1.00 s missing"},
      {"rate not given", test::Join(rateNotGiven), RESULT_CONVERTED, 0, ""},
      {"two files joined", test::Join({a, File("b.opus")}), RESULT_CONVERTED, 0, ""},
      {"one file twice", test::Join({a, a}), RESULT_CONVERTED, 0, "", DETAIL_NONE, false},
      {"interleaved by ffmpeg", File("interleaved.opus"), RESULT_CONVERTED, 0,
       "1 other stream of the file not decoded"},
      {"mono after stereo", test::Join({a, File("mono.opus")}), RESULT_DECODER_SETUP, 0, "",
       DETAIL_CHAIN_CHANNELS},
      {"16 kHz after 48 kHz", test::Join({a, File("k16.opus")}), RESULT_DECODER_SETUP, 0, "",
       DETAIL_CHAIN_RATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = Path("case.opus");
    const fs::path output = Path("case.wav");
    fs::remove(output);
    ASSERT_TRUE(test::WriteFileBytes(input, c.file));
    ConversionItem item;
    item.inputPath = input;
    item.outputPath = output;
    DecodeOptions options;
    options.outputFormat = SAMPLE_FLOAT32;
    options.trim = 1;
    ItemFacts facts;
    int32_t detail = DETAIL_NONE;
    DecodeRequest request;
    request.item = &item;
    request.options = &options;
    request.facts = &facts;
    request.detail = &detail;
    ASSERT_EQ(DecodeOggOpus(&request), c.result);
    EXPECT_EQ(detail, c.detail);
    if (c.result != RESULT_CONVERTED) {
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    if (c.noteStart.empty()) {
      EXPECT_TRUE(facts.notes.empty());
    } else {
      ASSERT_EQ(facts.notes.size(), 1u);
      EXPECT_EQ(NoteTextEnglish(facts.notes[0]).substr(0, c.noteStart.size()), c.noteStart);
    }
    const auto ours = test::ReadWav(output);
    const auto reference = DecodeOpusdec(input, Path("reference.wav"), 48000);
    ASSERT_TRUE(ours.ok && reference.ok);
    EXPECT_EQ(ours.rate, 48000u);
    EXPECT_EQ(ours.channels, 2);
    EXPECT_EQ(ours.frames, reference.frames + 3840u * c.holes);
    // A cut-off file's note says where its audio ends: where opusdec's does.
    if (!facts.notes.empty() && facts.notes[0].kind == NOTE_CUT_OFF) {
      EXPECT_NEAR(facts.notes[0].seconds, reference.frames / 48000.0, 0.0005);
    }
    if (c.holes == 0 && c.sameSamples && ours.frames == reference.frames) {
      EXPECT_TRUE(MatchesOpusdec(ours, reference, 0));
    }
  }
}

}  // namespace
}  // namespace tonmerle
