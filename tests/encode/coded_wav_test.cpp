// WAV files of coded audio as sox writes them (µ-law, A-law, IMA ADPCM, Microsoft ADPCM,
// GSM 6.10): each reads as sox decodes it, exactly as long as its "fact" chunk says (not
// the padding of its last block), and converts with its tags. A WAV file of a coding
// nothing here decodes (MPEG Layer 3, as ffmpeg writes it) is left out with the coding
// named; one cut short is refused.
#include "audio/coded_wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "encode/encode_pipeline.h"
#include "engine/job.h"
#include "engine/result_text.h"
#include "platform/byte_order.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tests/encode/encode_with_tags.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::TempDir;

// 2.00125 s at 8 kHz: no whole number of any coding's blocks.
constexpr uint32_t kFrames = 16010;

// Appends a LIST/INFO chunk of a title and an artist to a RIFF file and counts it in the
// RIFF size, as an editor tagging the recording would.
bool AppendInfo(const fs::path& path) {
  std::vector<unsigned char> bytes = test::ReadFileBytes(path);
  if (bytes.size() < 12) return false;
  if (bytes.size() % 2 != 0) bytes.push_back(0);
  std::vector<unsigned char> info = {'I', 'N', 'F', 'O'};
  const auto field = [&info](const char* id, const std::string& text) {
    info.insert(info.end(), id, id + 4);
    const uint32_t size = static_cast<uint32_t>(text.size() + 1);
    for (int b = 0; b < 4; ++b) info.push_back(static_cast<unsigned char>(size >> (8 * b)));
    info.insert(info.end(), text.begin(), text.end());
    info.push_back(0);
    if (size % 2 != 0) info.push_back(0);
  };
  field("INAM", "Phone call");
  field("IART", "Desk 4");
  const unsigned char head[4] = {'L', 'I', 'S', 'T'};
  bytes.insert(bytes.end(), head, head + 4);
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(info.size() >> (8 * b)));
  bytes.insert(bytes.end(), info.begin(), info.end());
  const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
  for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<unsigned char>(riff >> (8 * b));
  return test::WriteFileBytes(path, bytes);
}

TagList CommentsOf(const fs::path& opus) {
  const test::OggRead ogg = test::ReadOgg(opus);
  OpusComments comments;
  if (ogg.packets.size() < 2) return {};
  const std::vector<unsigned char>& packet = ogg.packets[1].bytes;
  ParseOpusComments(packet.data(), packet.size(), comments);
  return comments.tags;
}

struct Coding {
  const char* soxName;  // sox's -e
  uint16_t formatTag;
};

class CodedWav : public testing::TestWithParam<Coding> {};

TEST_P(CodedWav, ReadsAsSoxDecodesItForItsStatedLengthAndConvertsWithItsTags) {
  const Coding& coding = GetParam();
  TempDir dir;
  const fs::path source = dir / "call.wav";
  const test::CommandResult made =
      RunCommand({SOX_PATH, "-V1", "-D", "-n", "-r", "8000", "-c", "1", "-e", coding.soxName,
                  source.string(), "synth", "2.00125", "sine", "440"});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  ASSERT_TRUE(AppendInfo(source));
  const fs::path reference = dir / "sox.wav";
  const test::CommandResult decoded = RunCommand(
      {SOX_PATH, "-V1", "-D", source.string(), "-e", "signed", "-b", "16", reference.string()});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.output;
  const test::DecodedWav sox = test::ReadWav(reference);
  ASSERT_TRUE(sox.ok);
  // sox decodes whole blocks: the coder's padding of the last one as well.
  ASSERT_GE(sox.frames, kFrames);

  AudioSource opened;
  ASSERT_EQ(OpenAudioSource(opened, source), SOURCE_OK);
  EXPECT_EQ(opened.wavCoding, coding.formatTag);
  EXPECT_EQ(opened.sampleRate, 8000u);
  EXPECT_EQ(opened.channels, 1u);
  ASSERT_TRUE(opened.lengthKnown);
  EXPECT_EQ(opened.frameCount, kFrames);
  std::vector<int16_t> samples;
  int16_t block[1000];
  for (int32_t got; (got = ReadSourceBytes(opened, block, sizeof block)) > 0;) {
    samples.insert(samples.end(), block, block + got / 2);
  }
  EXPECT_EQ(FinishAudioSource(opened), SOURCE_OK);
  CloseAudioSource(opened);
  ASSERT_EQ(samples.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(samples[i], static_cast<int16_t>(sox.samples[i] * 32768.0)) << "sample " << i;
  }

  const fs::path opus = dir / "call.opus";
  ASSERT_EQ(test::EncodeWithTags(source, opus), RESULT_CONVERTED);
  const fs::path back = dir / "back.wav";
  const test::CommandResult played =
      RunCommand({OPUSDEC_PATH, "--quiet", "--rate", "48000", opus.string(), back.string()});
  ASSERT_EQ(played.exitStatus, 0) << played.output;
  const test::DecodedWav wav = test::ReadWav(back);
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.frames, kFrames * 6);
  const TagList tags = CommentsOf(opus);
  ASSERT_NE(FindTag(tags, "TITLE"), nullptr);
  EXPECT_EQ(*FindTag(tags, "TITLE"), "Phone call");
  ASSERT_NE(FindTag(tags, "ARTIST"), nullptr);
  EXPECT_EQ(*FindTag(tags, "ARTIST"), "Desk 4");
}

INSTANTIATE_TEST_SUITE_P(WrittenBySox, CodedWav,
                         testing::Values(Coding{"u-law", 0x0007}, Coding{"a-law", 0x0006},
                                         Coding{"ima-adpcm", 0x0011}, Coding{"ms-adpcm", 0x0002},
                                         Coding{"gsm-full-rate", 0x0031}),
                         [](const testing::TestParamInfo<Coding>& param) {
                           std::string name = param.param.soxName;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// MPEG Layer 3 in a WAV file is left out with its coding named; a coded file cut short
// is refused as shorter than its header says; the PCM reader's own refusal stays.
TEST(CodedWavLeftOut, TheReasonNamesTheCoding) {
  TempDir dir;
  const fs::path mp3 = dir / "dictation.wav";
  const test::CommandResult made =
      RunCommand({FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "libmp3lame",
                  "-f", "wav", "-y", mp3.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  const fs::path ima = dir / "cut.wav";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "8000", "-e", "ima-adpcm", ima.string(),
                        "synth", "1", "sine", "440"})
                .exitStatus,
            0);
  std::vector<unsigned char> bytes = test::ReadFileBytes(ima);
  bytes.resize(bytes.size() / 2);
  ASSERT_TRUE(test::WriteFileBytes(ima, bytes));
  const fs::path text = dir / "text.wav";
  ASSERT_TRUE(test::WriteFileBytes(text, {'R', 'I', 'F', 'F', 0, 0, 0, 0}));

  const std::vector<fs::path> drop = {mp3, ima, text};
  ConversionItemList list;
  ASSERT_EQ(BuildConversionItems(&list, &drop, nullptr), 1);
  EXPECT_EQ(list.count, 0u);
  ASSERT_EQ(list.leftOut.size(), 3u);
  EXPECT_EQ(list.leftOut[0].reason, LEFT_OUT_CODING);
  EXPECT_EQ(LeftOutPathTextEnglish(list.leftOut[0]),
            "its audio is coded as MPEG Layer 3, which Tonmerle does not read");
  EXPECT_EQ(LeftOutPathTextJapanese(list.leftOut[0]),
            "音声が MPEG Layer 3 で符号化されており、Tonmerle では読み込めません");
  // What the command line, its report and the window show names the coding too.
  EXPECT_EQ(LeftOutReasonEnglish(list.leftOut[0]), LeftOutPathTextEnglish(list.leftOut[0]));
  EXPECT_EQ(LeftOutReasonJapanese(list.leftOut[0]), LeftOutPathTextJapanese(list.leftOut[0]));
  EXPECT_EQ(list.leftOut[1].reason, LEFT_OUT_TRUNCATED);
  EXPECT_EQ(list.leftOut[2].reason, LEFT_OUT_NOT_WAV);
  EXPECT_EQ(LeftOutPathTextEnglish(list.leftOut[2]), LeftOutTextEnglish(LEFT_OUT_NOT_WAV));
  EXPECT_EQ(WavCodingName(0x1234), "format tag 0x1234");
  FreeConversionItems(&list);
}

// PCM and float WAV files stay with the WAV reader of this project, whatever else reads
// coded audio: as sox writes them, in every sample format the WAV reader takes.
TEST(CodedWav, PcmAndFloatStayWithTheWavReader) {
  TempDir dir;
  const std::vector<std::vector<std::string>> formats = {
      {"-e", "unsigned-integer", "-b", "8"}, {"-e", "signed-integer", "-b", "16"},
      {"-e", "signed-integer", "-b", "24"},  {"-e", "signed-integer", "-b", "32"},
      {"-e", "floating-point", "-b", "32"},  {"-e", "floating-point", "-b", "64"}};
  for (const std::vector<std::string>& format : formats) {
    const fs::path path = dir / ("f" + format[1] + format[3] + ".wav");
    std::vector<std::string> command = {SOX_PATH, "-V1", "-n", "-r", "44100", "-c", "2"};
    command.insert(command.end(), format.begin(), format.end());
    command.insert(command.end(), {path.string(), "synth", "0.5", "sine", "440"});
    ASSERT_EQ(RunCommand(command).exitStatus, 0);
    AudioSource source;
    ASSERT_EQ(OpenAudioSource(source, path), SOURCE_OK) << path;
    EXPECT_EQ(source.kind, SOURCE_WAV) << path;
    EXPECT_EQ(source.wavCoding, 0) << path;
    EXPECT_EQ(source.frameCount, 22050u) << path;
    CloseAudioSource(source);
  }
}

}  // namespace
}  // namespace tonmerle
