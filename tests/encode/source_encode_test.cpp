// The sources other than WAV, written by the tools people make them with (ffmpeg, sox,
// flac), encoded by EncodeOggOpus and read back by opusdec: each output is exactly as
// long as its source, every speaker's tone arrives on its own channel, and the tags come
// along. Then the inputs that must fail: a cut FLAC file, one whose audio does not match
// its MD5 signature, an AIFF file whose sizes pass its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tests/support/budget_holder.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::TempDir;

// Each speaker's tone, by its place in the WAVE order of the channel count (FL FR FC LFE
// BL BR SL SR for 7.1). A mono source carries the first.
constexpr double kTones[8] = {500, 700, 900, 100, 1300, 1700, 2100, 2500};

// A WAV file of one second with each speaker's tone, written by sox, which gives files of
// more than two channels the WAVE channel mask: the reference every tool below converts.
bool MakeReference(const fs::path& path, uint32_t rate, int bits, int channels) {
  std::vector<std::string> argv = {SOX_PATH,
                                   "-V1",
                                   "-D",
                                   "-n",
                                   "-r",
                                   std::to_string(rate),
                                   "-b",
                                   std::to_string(bits),
                                   "-c",
                                   std::to_string(channels),
                                   path.string(),
                                   "synth",
                                   "1"};
  for (int c = 0; c < channels; ++c) {
    argv.push_back("sine");
    argv.push_back(std::to_string(static_cast<int>(kTones[c])));
  }
  argv.push_back("gain");
  argv.push_back("-10");
  const test::CommandResult run = RunCommand(argv);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  return run.exitStatus == 0;
}

double TonePower(const test::DecodedWav& wav, uint16_t channel, double hz) {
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

ResultCode Encode(const fs::path& input, const fs::path& output, int32_t* detail = nullptr,
                  bool carryTags = true, const TagList& extra = {}, ItemFacts* facts = nullptr) {
  ConversionItem item;
  item.inputPath = input;
  item.outputPath = output;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.bitRate = 320000;
  options.carryTags = carryTags ? 1 : 0;
  options.extraTags = extra;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.detail = detail;
  request.facts = facts;
  return EncodeOggOpus(&request);
}

TagList CommentsOf(const fs::path& opus) {
  const test::OggRead ogg = test::ReadOgg(opus);
  OpusComments comments;
  if (ogg.packets.size() < 2) return {};
  const std::vector<unsigned char>& packet = ogg.packets[1].bytes;
  ParseOpusComments(packet.data(), packet.size(), comments);
  return comments.tags;
}

struct Row {
  const char* name;  // the file written, whose extension names the container
  const char* tool;  // "sox", "ffmpeg" or "flac"
  uint32_t rate;
  int bits;  // of the reference; the tool keeps it unless `codec` says otherwise
  int channels;
  const char* codec = nullptr;  // ffmpeg's codec, where its default is not wanted
};

const Row kRows[] = {
    {"flac16_44k_stereo.flac", "flac", 44100, 16, 2},
    {"flac24_96k_mono.flac", "flac", 96000, 24, 1},
    {"flac16_48k_51.flac", "ffmpeg", 48000, 16, 6},
    {"flac24_48k_71.flac", "ffmpeg", 48000, 24, 8, "flac"},
    {"sox_44k_51.flac", "sox", 44100, 16, 6},
    {"sox_48k_71.flac", "sox", 48000, 24, 8},
    {"flac16_48k_3ch.flac", "flac", 48000, 16, 3},
    {"aiff16_44k_stereo.aiff", "sox", 44100, 16, 2},
    {"aiff24_48k_51.aif", "ffmpeg", 48000, 24, 6, "pcm_s24be"},
    {"aiff16_48k_71.aiff", "ffmpeg", 48000, 16, 8},
    {"sox_aiff24_48k_51.aiff", "sox", 48000, 24, 6},
    {"sox_aiff16_48k_71.aif", "sox", 48000, 16, 8},
    {"float_48k_stereo.aifc", "ffmpeg", 48000, 16, 2, "pcm_f32be"},
    {"float_48k_51.aifc", "ffmpeg", 48000, 16, 6, "pcm_f32be"},
    {"w64_24_96k_51.w64", "sox", 96000, 24, 6},
    {"w64_16_48k_71.w64", "ffmpeg", 48000, 16, 8},
    {"caf16_48k_51.caf", "ffmpeg", 48000, 16, 6},
    {"caf24_48k_71.caf", "ffmpeg", 48000, 24, 8, "pcm_s24le"},
    {"sox_caf16_44k_51.caf", "sox", 44100, 16, 6},
    {"sox_caf_float_48k_71.caf", "sox", 48000, 32, 8},
};

class SourceTable : public testing::TestWithParam<Row> {};

TEST_P(SourceTable, LengthChannelOrderAndTagsComeThrough) {
  const Row& row = GetParam();
  TempDir dir;
  const fs::path reference = dir / "reference.wav";
  ASSERT_TRUE(MakeReference(reference, row.rate, row.bits, row.channels));
  const fs::path source = dir / row.name;
  const std::string tool = row.tool;
  std::vector<std::string> argv;
  if (tool == "flac") {
    argv = {FLAC_PATH,
            "-s",
            "-f",
            "--channel-map=none",
            "-T",
            "TITLE=Song",
            "-T",
            "ARTIST=Someone",
            "-T",
            "REPLAYGAIN_TRACK_GAIN=-6.50 dB",
            reference.string(),
            "-o",
            source.string()};
  } else if (tool == "ffmpeg") {
    argv = {FFMPEG_PATH, "-v",
            "error",     "-y",
            "-i",        reference.string(),
            "-metadata", "title=Song",
            "-metadata", "author=Someone",
            "-metadata", "artist=Someone"};
    if (row.codec != nullptr) argv.insert(argv.end(), {"-c:a", row.codec});
    if (row.codec != nullptr && std::string(row.codec) == "flac") {
      argv.insert(argv.end(), {"-sample_fmt", "s32"});
    }
    argv.push_back(source.string());
  } else {
    argv = {SOX_PATH, "-V1", "-D", reference.string()};
    if (row.bits == 32) argv.insert(argv.end(), {"-e", "floating-point"});
    argv.push_back(source.string());
  }
  const test::CommandResult made = RunCommand(argv);
  ASSERT_EQ(made.exitStatus, 0) << made.output;

  AudioSource opened;
  ASSERT_EQ(OpenAudioSource(opened, source), SOURCE_OK);
  EXPECT_EQ(opened.channels, row.channels);
  EXPECT_EQ(opened.sampleRate, row.rate);
  ASSERT_TRUE(opened.lengthKnown);
  EXPECT_EQ(opened.frameCount, row.rate);
  CloseAudioSource(opened);

  const fs::path opus = dir / "out.opus";
  ItemFacts facts;
  ASSERT_EQ(Encode(source, opus, nullptr, true, {}, &facts), RESULT_CONVERTED);
  // Wave64 and CAF tags are not read: a file that holds some (the tool wrote the title)
  // says so, one that holds none says nothing.
  const std::string extension = fs::path(row.name).extension().string();
  if (extension == ".w64" || extension == ".caf") {
    const std::vector<unsigned char> bytes = test::ReadFileBytes(source);
    const std::string title = "Song";
    const bool tagged =
        std::search(bytes.begin(), bytes.end(), title.begin(), title.end()) != bytes.end();
    EXPECT_EQ(NoteTextsEnglish(facts.notes),
              tagged ? std::vector<std::string>{"tags not carried: tags of Wave64 "
                                                "and CAF files are not read"}
                     : std::vector<std::string>{});
  }
  const fs::path back = dir / "back.wav";
  const test::CommandResult decoded = RunCommand(
      {OPUSDEC_PATH, "--quiet", "--float", "--rate", "48000", opus.string(), back.string()});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.output;
  const test::DecodedWav wav = test::ReadWav(back);
  ASSERT_TRUE(wav.ok);
  // opusdec plays the stream from its pre-skip to its end granule: one second at 48 kHz.
  EXPECT_EQ(wav.frames, 48000u);
  ASSERT_EQ(wav.channels, row.channels);
  // opusdec writes the channels of a WAV file in the WAVE order, as kTones lists them.
  for (uint16_t channel = 0; channel < wav.channels; ++channel) {
    const double own = TonePower(wav, channel, kTones[channel]);
    for (uint16_t other = 0; other < wav.channels; ++other) {
      if (other == channel) continue;
      EXPECT_GT(own, 100.0 * TonePower(wav, channel, kTones[other]))
          << row.name << ": channel " << channel << " carries the tone of channel " << other;
    }
  }

  const TagList tags = CommentsOf(opus);
  if (tool == "flac") {
    ASSERT_NE(FindTag(tags, "TITLE"), nullptr);
    EXPECT_EQ(*FindTag(tags, "TITLE"), "Song");
    ASSERT_NE(FindTag(tags, "ARTIST"), nullptr);
    EXPECT_EQ(*FindTag(tags, "ARTIST"), "Someone");
    ASSERT_NE(FindTag(tags, "R128_TRACK_GAIN"), nullptr);
    EXPECT_EQ(*FindTag(tags, "R128_TRACK_GAIN"), "-2944");  // (-6.5 - 5) dB in Q7.8
    EXPECT_EQ(FindTag(tags, "REPLAYGAIN_TRACK_GAIN"), nullptr);
  } else if (tool == "ffmpeg" && fs::path(row.name).extension() != ".caf" &&
             fs::path(row.name).extension() != ".w64") {
    // ffmpeg writes FLAC's Vorbis comments and AIFF's NAME and AUTH chunks.
    ASSERT_NE(FindTag(tags, "TITLE"), nullptr) << row.name;
    EXPECT_EQ(*FindTag(tags, "TITLE"), "Song");
    ASSERT_NE(FindTag(tags, "ARTIST"), nullptr) << row.name;
    EXPECT_EQ(*FindTag(tags, "ARTIST"), "Someone");
  }
}

INSTANTIATE_TEST_SUITE_P(Written, SourceTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// FLAC PICTURE blocks of every type travel unchanged, the Vorbis comments keep their
// names (also ones no other format knows), and --no-tags leaves all of them behind.
TEST(SourceTags, FlacPicturesOfEveryTypeAndCommentsTravel) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, 2));
  const fs::path picture = fs::path(SOURCE_ROOT) / "app" / "tonmerle.png";
  const fs::path flac = dir / "in.flac";
  const test::CommandResult made = RunCommand(
      {FLAC_PATH, "-s", "-f", "-T", "MOOD=calm", "-T", "ARTIST=One", "-T", "ARTIST=Two",
       "--picture=3||front||" + picture.string(), "--picture=8||artist||" + picture.string(),
       (dir / "ref.wav").string(), "-o", flac.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  ASSERT_EQ(Encode(flac, dir / "out.opus"), RESULT_CONVERTED);
  const TagList tags = CommentsOf(dir / "out.opus");
  std::vector<std::string> artists;
  std::vector<TagPicture> pictures;
  for (const TagEntry& e : tags.entries) {
    if (e.name == "ARTIST") artists.push_back(e.value);
    if (e.name != kPictureTagName) continue;
    TagPicture p;
    ASSERT_EQ(DecodePictureComment(e.value, p), 1);
    pictures.push_back(p);
  }
  EXPECT_EQ(artists, (std::vector<std::string>{"One", "Two"}));
  // In the file's order, not sorted by name.
  ASSERT_GE(tags.entries.size(), 3u);
  EXPECT_EQ(tags.entries[0].name, "MOOD");
  EXPECT_EQ(tags.entries[1].name, "ARTIST");
  ASSERT_NE(FindTag(tags, "MOOD"), nullptr);
  EXPECT_EQ(*FindTag(tags, "MOOD"), "calm");
  const std::vector<unsigned char> png = test::ReadFileBytes(picture);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].type, 3u);
  EXPECT_EQ(pictures[0].description, "front");
  EXPECT_EQ(pictures[1].type, 8u);
  for (const TagPicture& p : pictures) {
    EXPECT_EQ(p.mimeType, "image/png");
    EXPECT_GT(p.width, 0u);
    EXPECT_EQ(p.data, png);
  }

  // --no-tags and --tag act on these as on a WAV file's.
  ASSERT_EQ(Encode(flac, dir / "bare.opus", nullptr, false), RESULT_CONVERTED);
  EXPECT_TRUE(CommentsOf(dir / "bare.opus").entries.empty());
  TagList extra;
  AddTag(extra, "ARTIST", "Three");
  ASSERT_EQ(Encode(flac, dir / "edited.opus", nullptr, true, extra), RESULT_CONVERTED);
  const TagList edited = CommentsOf(dir / "edited.opus");
  ASSERT_NE(FindTag(edited, "ARTIST"), nullptr);
  EXPECT_EQ(*FindTag(edited, "ARTIST"), "Three");
  EXPECT_NE(FindTag(edited, "MOOD"), nullptr);
  size_t artists2 = 0;
  for (const TagEntry& e : edited.entries) artists2 += e.name == "ARTIST" ? 1 : 0;
  EXPECT_EQ(artists2, 1u);
}

// What must not be taken as whole: no output, and the reason.
TEST(SourceFaults, DamagedSourcesFailWithTheirReasonAndLeaveNothing) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 44100, 16, 2));
  const fs::path good = dir / "good.flac";
  ASSERT_EQ(RunCommand({FLAC_PATH, "-s", "-f", (dir / "ref.wav").string(), "-o", good.string()})
                .exitStatus,
            0);
  std::vector<unsigned char> bytes = test::ReadFileBytes(good);
  ASSERT_GT(bytes.size(), 42u);

  // The MD5 signature stands at byte 18 of STREAMINFO, the first block after "fLaC".
  std::vector<unsigned char> wrongMd5 = bytes;
  wrongMd5[8 + 18] ^= 0xFF;
  ASSERT_TRUE(test::WriteFileBytes(dir / "md5.flac", wrongMd5));
  // Half the file: the STREAMINFO still promises every frame.
  ASSERT_TRUE(test::WriteFileBytes(
      dir / "cut.flac", std::vector<unsigned char>(
                            bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2))));

  int32_t detail = 0;
  EXPECT_EQ(Encode(dir / "md5.flac", dir / "md5.opus", &detail), RESULT_READ);
  EXPECT_EQ(detail, DETAIL_AUDIO_MD5);
  detail = 0;
  EXPECT_EQ(Encode(dir / "cut.flac", dir / "cut.opus", &detail), RESULT_READ);
  EXPECT_TRUE(detail == DETAIL_INPUT_SHORT || detail == DETAIL_INPUT_DAMAGED) << detail;
  // A changed byte in a frame: its check sums fail, and the reading stops there.
  std::vector<unsigned char> flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x10;
  ASSERT_TRUE(test::WriteFileBytes(dir / "flipped.flac", flipped));
  detail = 0;
  EXPECT_EQ(Encode(dir / "flipped.flac", dir / "flipped.opus", &detail), RESULT_READ);
  EXPECT_EQ(detail, DETAIL_INPUT_DAMAGED);
  EXPECT_FALSE(fs::exists(dir / "flipped.opus"));
  EXPECT_FALSE(fs::exists(dir / "md5.opus"));
  EXPECT_FALSE(fs::exists(dir / "cut.opus"));
  // The file as written converts.
  EXPECT_EQ(Encode(good, dir / "good.opus"), RESULT_CONVERTED);

  // An AIFF file whose sound data chunk, or whose FORM, says more than the file holds.
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", (dir / "ref.wav").string(), (dir / "a.aiff").string()})
                .exitStatus,
            0);
  std::vector<unsigned char> aiff = test::ReadFileBytes(dir / "a.aiff");
  std::vector<unsigned char> lyingForm = aiff;
  lyingForm[4] += 1;  // 16 MiB more
  ASSERT_TRUE(test::WriteFileBytes(dir / "form.aiff", lyingForm));
  std::vector<unsigned char> lyingData = aiff;
  for (size_t i = 12; i + 8 < lyingData.size(); ++i) {
    if (std::string(lyingData.begin() + static_cast<long>(i),
                    lyingData.begin() + static_cast<long>(i) + 4) == "SSND") {
      lyingData[i + 5] += 1;  // 64 KiB more
      break;
    }
  }
  ASSERT_TRUE(test::WriteFileBytes(dir / "data.aiff", lyingData));
  for (const char* name : {"form.aiff", "data.aiff"}) {
    AudioSource source;
    EXPECT_EQ(OpenAudioSource(source, dir / name), SOURCE_TRUNCATED) << name;
    EXPECT_EQ(Encode(dir / name, dir / "x.opus"), RESULT_INPUT_OPEN) << name;
    EXPECT_FALSE(fs::exists(dir / "x.opus"));
  }
}

// A FLAC stream written where the encoder could not go back (to a pipe) states neither its
// length nor an MD5 signature: it is read to its end.
TEST(SourceLength, FlacOfUnknownLengthIsReadToItsEnd) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, 2));
  const fs::path flac = dir / "piped.flac";
  // Raw samples from a pipe: flac cannot know their length before the end.
  const test::CommandResult made = RunCommand(
      {"/bin/sh", "-c",
       std::string(SOX_PATH) + " -V1 '" + (dir / "ref.wav").string() + "' -t raw - | " + FLAC_PATH +
           " -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16"
           " --sample-rate=48000 -c - | cat > '" +
           flac.string() + "'"});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  AudioSource source;
  ASSERT_EQ(OpenAudioSource(source, flac), SOURCE_OK);
  EXPECT_FALSE(source.lengthKnown);
  CloseAudioSource(source);
  ASSERT_EQ(Encode(flac, dir / "out.opus"), RESULT_CONVERTED);
  const test::CommandResult decoded =
      RunCommand({OPUSDEC_PATH, "--quiet", "--rate", "48000", (dir / "out.opus").string(),
                  (dir / "back.wav").string()});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.output;
  EXPECT_EQ(test::ReadWav(dir / "back.wav").frames, 48000u);

  // Nothing says where such a stream should end, but a damaged frame in it is found by its
  // check sums: the item fails there rather than keep the audio before it as the whole.
  std::vector<unsigned char> bytes = test::ReadFileBytes(flac);
  bytes[bytes.size() / 2] ^= 0x10;
  ASSERT_TRUE(test::WriteFileBytes(dir / "damaged.flac", bytes));
  int32_t detail = 0;
  EXPECT_EQ(Encode(dir / "damaged.flac", dir / "damaged.opus", &detail), RESULT_READ);
  EXPECT_EQ(detail, DETAIL_INPUT_DAMAGED);
  EXPECT_FALSE(fs::exists(dir / "damaged.opus"));
}

// FLAC files of every depth the format has a use for read exactly as the WAV files they
// were made from (a 12- or 20-bit WAV file states its depth in its extensible "fmt "
// chunk), their MD5 signatures hold, and a changed signature is found at every depth. The
// FLAC side is read in blocks smaller than a FLAC frame, the WAV side whole.
TEST(SourceDepths, FlacOfEveryDepthReadsAsTheWavItWasMadeFrom) {
  const struct {
    int bits;
    int container;  // test::WavSpec format: 1 int8, 2 int16, 3 int24, 4 int32
    uint16_t channels;
    int32_t read;  // the sample format the FLAC file reads as
  } kDepths[] = {
      {8, 1, 1, SAMPLE_INT16},  {12, 2, 2, SAMPLE_INT16}, {16, 2, 2, SAMPLE_INT16},
      {16, 2, 3, SAMPLE_INT16}, {20, 3, 2, SAMPLE_INT24}, {24, 3, 2, SAMPLE_INT24},
      {24, 3, 6, SAMPLE_INT24}, {32, 4, 2, SAMPLE_INT32}, {32, 4, 3, SAMPLE_INT32},
  };
  // Every sample as double, the way the sample converter sees it.
  const auto readAll = [](const fs::path& path, uint32_t blockFrames, int32_t* format) {
    std::vector<double> values;
    AudioSource source;
    if (OpenAudioSource(source, path) != SOURCE_OK) return values;
    *format = source.sampleFormat;
    const ConversionRoutine toDouble = SelectConversionRoutine(source.sampleFormat, SAMPLE_FLOAT64);
    std::vector<unsigned char> block(size_t{blockFrames} * source.frameBytes);
    std::vector<double> wide(size_t{blockFrames} * source.channels);
    for (int32_t got;
         (got = ReadSourceBytes(source, block.data(), static_cast<uint32_t>(block.size()))) > 0;) {
      const uint32_t frames = static_cast<uint32_t>(got) / source.frameBytes;
      toDouble(wide.data(), block.data(), source.channels, frames);
      values.insert(values.end(), wide.begin(), wide.begin() + size_t{frames} * source.channels);
    }
    if (FinishAudioSource(source) != SOURCE_OK) values.clear();
    return values;
  };
  TempDir dir;
  for (const auto& depth : kDepths) {
    const std::string name = std::to_string(depth.bits) + "bit_" + std::to_string(depth.channels);
    SCOPED_TRACE(name);
    const fs::path wav = dir / (name + ".wav");
    const fs::path flac = dir / (name + ".flac");
    // A tone per channel, on the grid of the depth, from the lowest value to near the top.
    const double step = std::ldexp(1.0, 1 - depth.bits);
    const auto signal = [&](uint32_t frame, uint16_t channel) {
      if (frame == 0) return channel == 0 ? -1.0 : 1.0 - step;
      const double v = 0.9 * std::sin(0.01 * frame * (channel + 1));
      return std::round(v / step) * step;
    };
    test::WavSpec spec;
    spec.format = depth.container;
    spec.channels = depth.channels;
    spec.extensible = true;
    spec.validBits = static_cast<uint16_t>(depth.bits);
    ASSERT_TRUE(test::WriteWav(wav, spec, 12000, signal));
    const test::CommandResult made = RunCommand(
        {FLAC_PATH, "-s", "-f", "--channel-map=none", wav.string(), "-o", flac.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.output;

    int32_t wavFormat = 0;
    int32_t flacFormat = 0;
    const std::vector<double> expected = readAll(wav, 12000, &wavFormat);
    ASSERT_EQ(expected.size(), 12000u * depth.channels);
    EXPECT_EQ(readAll(flac, 1000, &flacFormat), expected);
    EXPECT_EQ(flacFormat, depth.read);

    std::vector<unsigned char> bytes = test::ReadFileBytes(flac);
    bytes[8 + 18] ^= 0x01;  // the MD5 signature in STREAMINFO
    ASSERT_TRUE(test::WriteFileBytes(flac, bytes));
    AudioSource source;
    ASSERT_EQ(OpenAudioSource(source, flac), SOURCE_OK);
    std::vector<unsigned char> block(65536);
    while (ReadSourceBytes(source, block.data(), static_cast<uint32_t>(block.size())) > 0) {
    }
    EXPECT_EQ(FinishAudioSource(source), SOURCE_MD5_MISMATCH);
  }
}

}  // namespace
}  // namespace tonmerle

namespace tonmerle {
namespace {

void AppendBe32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

// An AIFF file whose channels stand in another order than the WAVE order, with a "CHAN"
// chunk that says which speaker each one is: by a layout tag (MPEG 5.1 C: L C R Ls Rs LFE)
// and by one description per channel (a 7.1 listed back to front). Every speaker's tone must
// still reach its own channel.
TEST(SourceLayout, AiffChannelLayoutsPutEachSpeakerInItsPlace) {
  struct Case {
    int channels;
    std::vector<int> remix;  // sox remix: the reference channel (1-based) of each file channel
    uint32_t tag;
    std::vector<uint32_t> labels;  // with tag 0: the label of each file channel
  };
  const Case cases[] = {
      {6, {1, 3, 2, 5, 6, 4}, (123u << 16) | 6, {}},
      {8, {8, 7, 6, 5, 4, 3, 2, 1}, 0, {11, 10, 34, 33, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, c.channels));
    std::vector<std::string> argv = {SOX_PATH, "-V1", (dir / "ref.wav").string(),
                                     (dir / "plain.aiff").string(), "remix"};
    for (int r : c.remix) argv.push_back(std::to_string(r));
    ASSERT_EQ(RunCommand(argv).exitStatus, 0);
    std::vector<unsigned char> aiff = test::ReadFileBytes(dir / "plain.aiff");
    std::vector<unsigned char> chunk = {'C', 'H', 'A', 'N'};
    AppendBe32(chunk, static_cast<uint32_t>(12 + 20 * c.labels.size()));
    AppendBe32(chunk, c.tag);
    AppendBe32(chunk, 0);
    AppendBe32(chunk, static_cast<uint32_t>(c.labels.size()));
    for (uint32_t label : c.labels) {
      AppendBe32(chunk, label);
      for (int i = 0; i < 4; ++i) AppendBe32(chunk, 0);
    }
    aiff.insert(aiff.end(), chunk.begin(), chunk.end());
    const uint32_t form = static_cast<uint32_t>(aiff.size() - 8);
    for (int i = 0; i < 4; ++i) aiff[4 + i] = static_cast<unsigned char>(form >> (24 - 8 * i));
    const fs::path source = dir / "laid.aiff";
    ASSERT_TRUE(test::WriteFileBytes(source, aiff));

    ASSERT_EQ(Encode(source, dir / "out.opus"), RESULT_CONVERTED);
    ASSERT_EQ(RunCommand({OPUSDEC_PATH, "--quiet", "--float", (dir / "out.opus").string(),
                          (dir / "back.wav").string()})
                  .exitStatus,
              0);
    const test::DecodedWav wav = test::ReadWav(dir / "back.wav");
    ASSERT_EQ(wav.channels, c.channels);
    for (uint16_t channel = 0; channel < wav.channels; ++channel) {
      const double own = TonePower(wav, channel, kTones[channel]);
      for (uint16_t other = 0; other < wav.channels; ++other) {
        if (other != channel) {
          EXPECT_GT(own, 100.0 * TonePower(wav, channel, kTones[other]))
              << c.channels << " channels: channel " << channel << " carries the tone of " << other;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tonmerle

namespace tonmerle {
namespace {

// An AIFF file's ID3v2 tag (ffmpeg writes one on request) is read like a WAV file's: names
// that the text chunks cannot hold come from it, and its ReplayGain gain becomes R128.
TEST(SourceTags, AiffId3TagsTravel) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, 2));
  const fs::path aiff = dir / "tagged.aiff";
  const test::CommandResult made =
      RunCommand({FFMPEG_PATH, "-v", "error", "-y", "-i", (dir / "ref.wav").string(), "-metadata",
                  "title=Song", "-metadata", "album=Disc", "-metadata",
                  "REPLAYGAIN_TRACK_GAIN=-3.00 dB", "-write_id3v2", "1", aiff.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  ASSERT_EQ(Encode(aiff, dir / "out.opus"), RESULT_CONVERTED);
  const TagList tags = CommentsOf(dir / "out.opus");
  ASSERT_NE(FindTag(tags, "TITLE"), nullptr);
  EXPECT_EQ(*FindTag(tags, "TITLE"), "Song");
  ASSERT_NE(FindTag(tags, "ALBUM"), nullptr);
  EXPECT_EQ(*FindTag(tags, "ALBUM"), "Disc");
  ASSERT_NE(FindTag(tags, "R128_TRACK_GAIN"), nullptr);
  EXPECT_EQ(*FindTag(tags, "R128_TRACK_GAIN"), "-2048");  // (-3 - 5) dB in Q7.8
  size_t titles = 0;
  for (const TagEntry& e : tags.entries) titles += e.name == "TITLE" ? 1 : 0;
  EXPECT_EQ(titles, 1u);  // the NAME chunk gives way to the ID3v2 title
}

// A WAV file whose chunks besides the audio are large (a picture) reads its tags within a
// share of the job's tag budget: while other items hold the budget it waits, asking its
// progress callback, and goes on once there is room; a stop while it waits stops it and
// leaves nothing; a file with small chunks never waits. The share is given back whole.
TEST(SourceTags, AWavWithLargeChunksWaitsForRoomInTheTagBudget) {
  const auto le32 = [](std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const auto chunk = [&](std::vector<unsigned char>& out, const char* id,
                         const std::vector<unsigned char>& body) {
    out.insert(out.end(), id, id + 4);
    le32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) out.push_back(0);
  };
  const auto wav = [&](size_t pictureBytes) {
    std::vector<unsigned char> fmt;
    for (uint32_t v : {0x00020001u, 48000u, 192000u, 0x00100004u}) le32(fmt, v);
    std::vector<unsigned char> body = {'W', 'A', 'V', 'E'};
    chunk(body, "fmt ", fmt);
    chunk(body, "data", std::vector<unsigned char>(4 * 4800, 0));
    // An ID3v2.4 tag of one APIC frame: UTF-8, "image/png", a cover, no description.
    std::vector<unsigned char> frame = {3};
    for (char c : std::string("image/png")) frame.push_back(static_cast<unsigned char>(c));
    frame.insert(frame.end(), {0, 3, 0});
    frame.resize(frame.size() + pictureBytes, 7);
    const auto syncSafe = [](std::vector<unsigned char>& out, size_t v) {
      for (int shift : {21, 14, 7, 0})
        out.push_back(static_cast<unsigned char>((v >> shift) & 0x7F));
    };
    std::vector<unsigned char> tag = {'I', 'D', '3', 4, 0, 0};
    syncSafe(tag, 10 + frame.size());
    tag.insert(tag.end(), {'A', 'P', 'I', 'C'});
    syncSafe(tag, frame.size());
    tag.insert(tag.end(), {0, 0});
    tag.insert(tag.end(), frame.begin(), frame.end());
    chunk(body, "id3 ", tag);
    std::vector<unsigned char> file;
    chunk(file, "RIFF", body);
    return file;
  };
  const struct {
    const char* name;
    size_t pictureBytes;
    test::BudgetAnswer answer;
    ResultCode result;
  } cases[] = {
      {"large chunks, room made", 1'500'000, test::MAKE_ROOM, RESULT_CONVERTED},
      {"large chunks, stopped while waiting", 1'500'000, test::STOP, RESULT_STOPPED},
      // With the budget held all along: it never waited.
      {"small chunks", 1000, test::GO_ON, RESULT_CONVERTED},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir.path() / "in.wav";
    const fs::path output = dir.path() / "out.opus";
    fs::remove(output);
    ASSERT_TRUE(test::WriteFileBytes(input, wav(c.pictureBytes)));
    TagMemoryBudget budget(64 << 20);
    TagMemoryShare other(&budget);
    ASSERT_TRUE(other.Take(64 << 20, nullptr, nullptr));
    test::BudgetHolder held{&other, c.answer};
    ConversionItem item;
    item.inputPath = input;
    item.outputPath = output;
    item.kind = KIND_ENCODE;
    EncodeOptions options;
    options.carryTags = 1;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = &test::BudgetHolder::Report;
    request.context = &held;
    request.tagBudget = &budget;
    ItemFacts facts;
    request.facts = &facts;
    EXPECT_EQ(EncodeOggOpus(&request), c.result);
    EXPECT_TRUE(facts.notes.empty()) << NoteTextEnglish(facts.notes.front());
    EXPECT_EQ(budget.Free(), (64u << 20) - other.Held());  // whatever it took is back
    EXPECT_EQ(fs::exists(output), c.result == RESULT_CONVERTED);
    if (c.result == RESULT_CONVERTED) {
      std::vector<TagPicture> pictures;
      for (const TagEntry& e : CommentsOf(output).entries) {
        if (e.name != kPictureTagName) continue;
        pictures.emplace_back();
        EXPECT_EQ(DecodePictureComment(e.value, pictures.back()), 1);
      }
      ASSERT_EQ(pictures.size(), 1u);
      EXPECT_EQ(pictures[0].data.size(), c.pictureBytes);
    }
  }
}

}  // namespace
}  // namespace tonmerle

namespace tonmerle {
namespace {

std::vector<unsigned char> Chunk(const std::string& id, const std::string& body, bool bigEndian) {
  std::vector<unsigned char> chunk(id.begin(), id.end());
  const auto size = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) {
    chunk.push_back(static_cast<unsigned char>(size >> (bigEndian ? 24 - 8 * i : 8 * i)));
  }
  chunk.insert(chunk.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) chunk.push_back(0);
  return chunk;
}

// Puts `chunk` right after the 12-byte FORM header of an AIFF file and counts it in the
// FORM size.
void InsertAiffChunk(std::vector<unsigned char>& aiff, const std::vector<unsigned char>& chunk) {
  aiff.insert(aiff.begin() + 12, chunk.begin(), chunk.end());
  const auto form = static_cast<uint32_t>(aiff.size() - 8);
  for (int i = 0; i < 4; ++i) aiff[4 + i] = static_cast<unsigned char>(form >> (24 - 8 * i));
}

// What a source is, its content says: a FLAC file named ".wav" or ".aiff", a WAV file
// named ".flac", an AIFF file named ".caf" are read as what they are, tags and all.
TEST(SourceKinds, ContentDecidesTheReaderWhateverTheName) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 44100, 16, 2));
  const std::string ref = (dir / "ref.wav").string();
  const struct {
    std::vector<std::string> make;  // writes "made" with the title "Song"
    const char* made;
    const char* named;
    SourceKind kind;
  } cases[] = {
      {{FLAC_PATH, "-s", "-f", "-T", "TITLE=Song", ref, "-o"}, "a.flac", "flac.wav", SOURCE_SOUND},
      {{FLAC_PATH, "-s", "-f", "-T", "TITLE=Song", ref, "-o"}, "b.flac", "flac.aiff", SOURCE_SOUND},
      {{FFMPEG_PATH, "-v", "error", "-y", "-i", ref, "-metadata", "title=Song"},
       "c.wav",
       "wav.flac",
       SOURCE_WAV},
      {{FFMPEG_PATH, "-v", "error", "-y", "-i", ref, "-metadata", "title=Song"},
       "d.aiff",
       "aiff.caf",
       SOURCE_SOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> argv = c.make;
    argv.push_back((dir / c.made).string());
    const test::CommandResult made = RunCommand(argv);
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    fs::rename(dir / c.made, dir / c.named);
    EXPECT_EQ(SourceKindOfContent(dir / c.named), c.kind);
    AudioSource source;
    ASSERT_EQ(OpenAudioSource(source, dir / c.named), SOURCE_OK);
    EXPECT_EQ(source.kind, c.kind);
    EXPECT_EQ(source.frameCount, 44100u);
    CloseAudioSource(source);
    ItemFacts facts;
    ASSERT_EQ(Encode(dir / c.named, dir / "out.opus", nullptr, true, {}, &facts), RESULT_CONVERTED);
    EXPECT_EQ(NoteTextsEnglish(facts.notes), std::vector<std::string>{});
    const TagList tags = CommentsOf(dir / "out.opus");
    ASSERT_NE(FindTag(tags, "TITLE"), nullptr);
    EXPECT_EQ(*FindTag(tags, "TITLE"), "Song");
  }
}

// One rule of rates for every kind of source, 1000 to 768000 Hz: a header that claims a
// rate outside it is refused before anything is made, with that reason.
TEST(SourceRates, OneRuleOfRatesForEveryKind) {
  TempDir dir;
  const struct {
    const char* name;
    uint32_t rate;
    bool accepted;
  } cases[] = {
      {"lowest.wav", 1000, true}, {"under.wav", 999, false},     {"under.flac", 999, false},
      {"one.aifc", 1, false},     {"highest.w64", 768000, true}, {"over.caf", 768001, false},
      {"huge.wav", 0, false},  // 4294967295 Hz, put into the header of one at 8000 Hz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    const uint32_t rate = c.rate == 0 ? 8000 : c.rate;
    const test::CommandResult made =
        RunCommand({SOX_PATH, "-V1", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16",
                    path.string(), "synth", rate < 1000 ? "5" : "0.05", "sine", "0.1"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    if (c.rate == 0) {
      std::vector<unsigned char> wav = test::ReadFileBytes(path);
      ASSERT_EQ(std::string(wav.begin() + 12, wav.begin() + 16), "fmt ");
      for (int i = 24; i < 28; ++i) wav[i] = 0xFF;
      ASSERT_TRUE(test::WriteFileBytes(path, wav));
    }
    AudioSource source;
    EXPECT_EQ(OpenAudioSource(source, path), c.accepted ? SOURCE_OK : SOURCE_BAD_RATE);
    CloseAudioSource(source);
    int32_t detail = DETAIL_NONE;
    const fs::path opus = dir / "out.opus";
    EXPECT_EQ(Encode(path, opus, &detail), c.accepted ? RESULT_CONVERTED : RESULT_INPUT_OPEN);
    EXPECT_EQ(detail, c.accepted ? DETAIL_NONE : DETAIL_SAMPLE_RATE);
    EXPECT_EQ(fs::exists(opus), c.accepted);
    fs::remove(opus);
  }
}

// libsndfile refuses a whole AIFF file for a NAME, ANNO or COMT chunk of a few kilobytes:
// it reads the file without them, the tag reader reads the texts, and the tag caps apply.
TEST(SourceTags, AiffTextChunksOfAnySizeLeaveTheAudioWhole) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, 2));
  const fs::path plain = dir / "plain.aiff";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", (dir / "ref.wav").string(), plain.string()}).exitStatus,
            0);
  const std::string longText(9000, 'n');
  const std::string overCap(kMaxTagValueBytes + 10, 'o');
  std::string comt = std::string("\0\1\0\0\0\0\0\0", 8);  // one comment: time, marker
  comt += static_cast<char>(20000 >> 8);
  comt += static_cast<char>(20000 & 0xFF);
  comt += std::string(20000, 'c');
  const struct {
    const char* name;
    const char* id;
    std::string body;
    const char* tag;  // the comment it becomes, or null
    std::vector<std::string> notes;
  } cases[] = {
      {"a 9 KB NAME chunk", "NAME", longText, "TITLE", {}},
      {"an odd-sized 9 KB ANNO chunk", "ANNO", longText + "!", "COMMENT", {}},
      {"a COMT chunk of 20 KB", "COMT", comt, nullptr, {}},
      {"a NAME chunk over the value cap",
       "NAME",
       overCap,
       nullptr,
       {"NAME chunk not carried: 1.1 MiB, over the limit of 1 MiB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> aiff = test::ReadFileBytes(plain);
    InsertAiffChunk(aiff, Chunk(c.id, c.body, true));
    const fs::path source = dir / "texts.aiff";
    ASSERT_TRUE(test::WriteFileBytes(source, aiff));
    ItemFacts facts;
    ASSERT_EQ(Encode(source, dir / "out.opus", nullptr, true, {}, &facts), RESULT_CONVERTED);
    EXPECT_EQ(NoteTextsEnglish(facts.notes), c.notes);
    EXPECT_EQ(facts.audioFrames, 48000u);
    const TagList tags = CommentsOf(dir / "out.opus");
    if (c.tag != nullptr) {
      ASSERT_NE(FindTag(tags, c.tag), nullptr);
      EXPECT_EQ(*FindTag(tags, c.tag), c.body);
    }
    const test::CommandResult decoded =
        RunCommand({OPUSDEC_PATH, "--quiet", "--rate", "48000", (dir / "out.opus").string(),
                    (dir / "back.wav").string()});
    ASSERT_EQ(decoded.exitStatus, 0) << decoded.output;
    EXPECT_EQ(test::ReadWav(dir / "back.wav").frames, 48000u);
  }
}

// An ID3v2 tag in front of a FLAC stream (mutagen writes one where it is asked to) is read
// as the FLAC's own comments are, within the same caps; where both name a field the FLAC's
// own comment wins, with a note. A comment without '=' and a value that goes on past a NUL
// byte are noted.
TEST(SourceTags, FlacId3v2TagAndOddCommentsAreReadOrNoted) {
  TempDir dir;
  ASSERT_TRUE(MakeReference(dir / "ref.wav", 48000, 16, 2));
  const fs::path flac = dir / "tagged.flac";
  ASSERT_EQ(RunCommand({FLAC_PATH, "-s", "-f", "-T", "TITLE=Own", "-T", "ALBUM=Side_A", "-T",
                        "NOEQUALS=1", (dir / "ref.wav").string(), "-o", flac.string()})
                .exitStatus,
            0);
  // The NUL and the comment without '=' go in by hand: no tool writes them on purpose.
  std::vector<unsigned char> bytes = test::ReadFileBytes(flac);
  for (const std::string& from : {std::string("Side_A"), std::string("NOEQUALS=1")}) {
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    *(at + static_cast<long>(from.find_first_of("_="))) = from[0] == 'S' ? '\0' : 'X';
  }
  ASSERT_TRUE(test::WriteFileBytes(flac, bytes));
  const fs::path picture = fs::path(SOURCE_ROOT) / "app" / "tonmerle.png";
  const test::CommandResult tagged = RunCommand(
      {PYTHON3_PATH, "-c",
       "import sys, mutagen.id3 as i\n"
       "t = i.ID3()\n"
       "t.add(i.TIT2(encoding=3, text='Theirs'))\n"
       "t.add(i.TPE1(encoding=3, text='Artist'))\n"
       "t.add(i.APIC(encoding=3, mime='image/png', type=3, desc='', data=open(sys.argv[2], "
       "'rb').read()))\n"
       "t.save(sys.argv[1])\n",
       flac.string(), picture.string()});
  ASSERT_EQ(tagged.exitStatus, 0) << tagged.output;
  ASSERT_EQ(test::ReadFileBytes(flac)[0], 'I');  // the ID3v2 tag stands in front

  ItemFacts facts;
  ASSERT_EQ(Encode(flac, dir / "out.opus", nullptr, true, {}, &facts), RESULT_CONVERTED);
  EXPECT_EQ(
      NoteTextsEnglish(facts.notes),
      (std::vector<std::string>{"tag ALBUM cut at a NUL byte: the rest is not carried",
                                "comments without '=' (1) not carried: not a valid comment",
                                "TITLE from ID3v2 not carried: another tag of the file gives it"}));
  const TagList tags = CommentsOf(dir / "out.opus");
  const auto value = [&tags](const char* name) {
    const std::string* v = FindTag(tags, name);
    return v != nullptr ? *v : std::string("(none)");
  };
  EXPECT_EQ(value("TITLE"), "Own");
  EXPECT_EQ(value("ALBUM"), "Side");
  EXPECT_EQ(value("ARTIST"), "Artist");
  TagPicture cover;
  ASSERT_EQ(DecodePictureComment(value("METADATA_BLOCK_PICTURE"), cover), 1);
  EXPECT_EQ(cover.type, 3u);
  EXPECT_EQ(cover.data, test::ReadFileBytes(picture));
}

// A source that holds no audio fails with that reason, and nothing is written: a WAV
// file whose data chunk is empty (sox), one whose sizes were never filled in and that ends
// with its header, a FLAC file of no samples (flac).
TEST(SourceFaults, SourcesWithoutAudioFailWithThatReason) {
  TempDir dir;
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16",
                        (dir / "empty.wav").string(), "trim", "0", "0"})
                .exitStatus,
            0);
  std::vector<unsigned char> header = test::MakeWav(test::WavSpec{}, 0, test::Sine(1, 48000));
  for (const size_t at : {size_t{4}, header.size() - 4}) {
    for (size_t i = at; i < at + 4; ++i) header[i] = 0xFF;
  }
  ASSERT_TRUE(test::WriteFileBytes(dir / "header.wav", header));
  ASSERT_TRUE(test::WriteFileBytes(dir / "none.raw", {}));
  ASSERT_EQ(RunCommand({FLAC_PATH, "-s", "-f", "--force-raw-format", "--endian=little",
                        "--sign=signed", "--channels=2", "--bps=16", "--sample-rate=48000",
                        (dir / "none.raw").string(), "-o", (dir / "empty.flac").string()})
                .exitStatus,
            0);
  for (const char* name : {"empty.wav", "header.wav", "empty.flac"}) {
    SCOPED_TRACE(name);
    int32_t detail = DETAIL_NONE;
    EXPECT_EQ(Encode(dir / name, dir / "out.opus", &detail), RESULT_CONVERT);
    EXPECT_EQ(detail, DETAIL_NO_AUDIO);
    EXPECT_FALSE(fs::exists(dir / "out.opus"));
  }
}

}  // namespace
}  // namespace tonmerle
