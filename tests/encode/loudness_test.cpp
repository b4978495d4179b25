// Loudness measured while encoding: the meter against ffmpeg's EBU R128 meter on files
// ffmpeg makes (a sine at -20 dBFS, pink noise, 5.1 with a loud low-frequency channel),
// the R128_TRACK_GAIN read back by opusinfo, and the file otherwise as it is written
// without the measurement: the same pages, audio pages byte for byte.
#include "pipeline/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "platform/random.h"
#include "tests/support/loudness_tools.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

const unsigned char kVendor[] = {'T', 'o', 'n', 'm', 'e', 'r', 'l', 'e'};

ResultCode Encode(const fs::path& in, const fs::path& out, int32_t loudness, ItemFacts* facts,
                  int32_t carryTags = 1, LoudnessMeter* album = nullptr) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.loudness = loudness;
  options.carryTags = carryTags;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.vendorText = kVendor;
  request.vendorTextLength = sizeof kVendor;
  request.facts = facts;
  request.meter = album;
  SeedRandom(99);
  return EncodeOggOpus(&request);
}

struct Source {
  const char* name;
  std::vector<std::string> ffmpeg;  // the input arguments that make it
};

class Loudness : public ::testing::Test {
 protected:
  fs::path Make(const Source& source) {
    const fs::path wav = dir_ / (std::string(source.name) + ".wav");
    std::vector<std::string> arguments = source.ffmpeg;
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le", wav.string()});
    EXPECT_TRUE(test::RunFfmpeg(arguments)) << source.name;
    return wav;
  }
  test::TempDir dir_;
};

TEST_F(Loudness, AgreesWithFfmpegAndReadsBackWithOpusinfo) {
  const std::vector<Source> sources = {
      {"sine",
       {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*997*t)|0.1*sin(2*PI*997*t):s=48000:d=8"}},
      {"pink", {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.3:r=48000:d=8:seed=7", "-ac", "2"}},
      // 5.1 (WAVE_FORMAT_EXTENSIBLE, mask 0x3F); the LFE is the loudest channel and must
      // count for nothing, the back channels for +1.5 dB.
      {"surround",
       {"-f", "lavfi", "-i",
        "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*554*t)|0.05*sin(2*PI*659*t)|"
        "0.8*sin(2*PI*60*t)|0.2*sin(2*PI*880*t)|0.02*sin(2*PI*1200*t):s=48000:d=8:"
        "c=5.1"}},
      // A quiet passage after a loud one: the relative gate decides.
      {"gated",
       {"-f", "lavfi", "-i", "aevalsrc=if(lt(t\\,4)\\,0.5\\,0.004)*sin(2*PI*300*t):s=48000:d=8"}},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const fs::path wav = Make(source);
    const double reference = test::FfmpegLoudness({wav});
    ASSERT_TRUE(std::isfinite(reference));
    const fs::path opus = dir_ / (std::string(source.name) + ".opus");
    ItemFacts facts;
    ASSERT_EQ(Encode(wav, opus, LOUDNESS_TRACK, &facts), RESULT_CONVERTED);
    ASSERT_TRUE(facts.loudnessMeasured);
    EXPECT_NEAR(facts.loudnessLufs, reference, 0.1);

    const auto comments = test::OpusinfoComments(opus);
    ASSERT_EQ(comments.count("R128_TRACK_GAIN"), 1u);
    const int gain = std::stoi(comments.at("R128_TRACK_GAIN"));
    EXPECT_EQ(gain, R128GainForLoudness(facts.loudnessLufs));
    EXPECT_NEAR(gain / 256.0, -23.0 - reference, 0.1 + 1.0 / 512);
    EXPECT_EQ(comments.count("R128_ALBUM_GAIN"), 0u);
  }
}

// The measurement changes the comment header's page and nothing else: the same pages at
// the same places, each audio page byte for byte; without it the bytes are those of an
// encode that never heard of loudness.
TEST_F(Loudness, OnlyTheCommentPageDiffers) {
  const fs::path wav = Make({"speech", {"-f", "lavfi", "-i", "anoisesrc=c=brown:a=0.2:d=3"}});
  for (int32_t carryTags : {0, 1}) {
    SCOPED_TRACE(carryTags);
    const fs::path plain = dir_ / "plain.opus";
    const fs::path measured = dir_ / "measured.opus";
    ASSERT_EQ(Encode(wav, plain, LOUDNESS_OFF, nullptr, carryTags), RESULT_CONVERTED);
    ASSERT_EQ(Encode(wav, measured, LOUDNESS_TRACK, nullptr, carryTags), RESULT_CONVERTED);
    const test::OggRead a = test::ReadOgg(plain);
    const test::OggRead b = test::ReadOgg(measured);
    ASSERT_EQ(a.pages.size(), b.pages.size());
    ASSERT_GT(a.pages.size(), 3u);
    const std::vector<unsigned char> aBytes = test::ReadFileBytes(plain);
    const std::vector<unsigned char> bBytes = test::ReadFileBytes(measured);
    // The comment page grew by the reserved room; every later page moved by as much.
    const size_t shift = b.pages[2].offset - a.pages[2].offset;
    EXPECT_EQ(shift, 26u);
    for (size_t i = 2; i < a.pages.size(); ++i) {
      const size_t length = a.pages[i].headerBytes + a.pages[i].bodyBytes;
      ASSERT_EQ(length, b.pages[i].headerBytes + b.pages[i].bodyBytes) << i;
      EXPECT_TRUE(
          std::equal(aBytes.begin() + static_cast<std::ptrdiff_t>(a.pages[i].offset),
                     aBytes.begin() + static_cast<std::ptrdiff_t>(a.pages[i].offset + length),
                     bBytes.begin() + static_cast<std::ptrdiff_t>(b.pages[i].offset)))
          << "audio page " << i;
    }
    EXPECT_EQ(test::OpusinfoComments(plain).count("R128_TRACK_GAIN"), 0u);
    EXPECT_EQ(test::OpusinfoComments(measured).count("R128_TRACK_GAIN"), 1u);
  }
}

// Audio too short to measure still converts, with a note and no gain; the reserved room
// stays padding that every reader passes over.
TEST_F(Loudness, TooShortToMeasureConvertsWithANote) {
  const fs::path wav = Make({"short", {"-f", "lavfi", "-i", "sine=f=440:d=0.2"}});
  const fs::path opus = dir_ / "short.opus";
  ItemFacts facts;
  ASSERT_EQ(Encode(wav, opus, LOUDNESS_ALBUM, &facts), RESULT_CONVERTED);
  EXPECT_FALSE(facts.loudnessMeasured);
  ASSERT_EQ(facts.notes.size(), 1u);
  EXPECT_NE(NoteTextEnglish(facts.notes[0]).find("loudness not measured"), std::string::npos);
  const auto run = test::RunCommand({OPUSINFO_PATH, opus.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output.find("R128_"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
}

// More channels than the meter takes: the audio converts all the same, with a note and no
// gain, also when the file is one of an album.
TEST_F(Loudness, MoreChannelsThanTheMeterTakesConvertWithANote) {
  test::WavSpec spec;
  spec.channels = kMaxLoudnessChannels + 1;
  const fs::path wav = dir_ / "many.wav";
  ASSERT_TRUE(test::WriteWav(wav, spec, 24000, test::Sine(440, 48000, 0.3)));
  for (const int32_t loudness : {LOUDNESS_TRACK, LOUDNESS_ALBUM}) {
    SCOPED_TRACE(loudness);
    const fs::path opus = dir_ / "many.opus";
    ItemFacts facts;
    LoudnessMeter album;
    ASSERT_EQ(Encode(wav, opus, loudness, &facts, 1, loudness == LOUDNESS_ALBUM ? &album : nullptr),
              RESULT_CONVERTED);
    EXPECT_FALSE(facts.loudnessMeasured);
    EXPECT_FALSE(album.state);  // nothing for the album to take
    EXPECT_EQ(
        NoteTextsEnglish(facts.notes),
        std::vector<std::string>{"loudness not measured: the meter takes at most 64 channels"});
    EXPECT_EQ(facts.audioFrames, 24000u);
    const auto run = test::RunCommand({OPUSINFO_PATH, opus.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output.find("R128_"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace tonmerle
