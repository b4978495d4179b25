// Loudness through the real command line: a folder of three WAV files encoded with
// --loudness album gets one R128_ALBUM_GAIN (opusinfo reads it back) that is ffmpeg's
// loudness of the three played one after the other; --gain keeps its old spelling.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/loudness_tools.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

TEST(LoudnessCli, FolderOfThreeGetsOneAlbumGain) {
  test::TempDir dir;
  const fs::path folder = dir / "album";
  fs::create_directories(folder);
  const std::vector<std::string> sources = {
      "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=10", "anoisesrc=c=pink:a=0.1:r=48000:d=12",
      "aevalsrc=0.8*sin(2*PI*220*t)*sin(2*PI*0.25*t):s=48000:d=8"};
  std::vector<fs::path> wavs;
  for (size_t i = 0; i < sources.size(); ++i) {
    wavs.push_back(folder / ("track" + std::to_string(i + 1) + ".wav"));
    ASSERT_TRUE(test::RunFfmpeg(
        {"-f", "lavfi", "-i", sources[i], "-ac", "2", "-c:a", "pcm_s16le", wavs.back().string()}));
  }
  const test::CommandResult run = test::RunCli({"-q", "--loudness", "album", folder.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  const double reference = test::FfmpegLoudness(wavs);
  ASSERT_TRUE(std::isfinite(reference));
  std::vector<std::string> albumGains;
  std::vector<std::string> trackGains;
  for (const fs::path& wav : wavs) {
    auto comments = test::OpusinfoComments(fs::path(wav).replace_extension(".opus"));
    albumGains.push_back(comments["R128_ALBUM_GAIN"]);
    trackGains.push_back(comments["R128_TRACK_GAIN"]);
  }
  ASSERT_FALSE(albumGains[0].empty());
  EXPECT_EQ(albumGains[1], albumGains[0]);
  EXPECT_EQ(albumGains[2], albumGains[0]);
  EXPECT_NEAR(std::stoi(albumGains[0]) / 256.0, -23.0 - reference, 0.1 + 1.0 / 512);
  EXPECT_NE(trackGains[0], trackGains[1]);
}

// "--gain" alone before an input is the header gain, as the switch it once was; a value
// follows it as a separate word or after "=".
TEST(LoudnessCli, GainKeepsItsOldSpelling) {
  test::TempDir dir;
  const fs::path wav = dir / "in.wav";
  ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", wav.string()}));
  ASSERT_EQ(test::RunCli({"-q", wav.string()}).exitStatus, 0);
  const fs::path opus = dir / "in.opus";
  int made = 0;
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--gain"}, {"--gain", "track"}, {"--gain=album"}, {"--gain", "off"}}) {
    const fs::path out = dir / ("out" + std::to_string(made++));
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"-q", "-o", out.string(), opus.string()});
    const test::CommandResult run = test::RunCli(arguments);
    EXPECT_EQ(run.exitStatus, 0) << flags.back() << ": " << run.output;
    EXPECT_TRUE(fs::exists(out / "in.wav")) << flags.back();
  }
  // The input named right after the bare flag is still an input.
  const fs::path out = dir / "bare";
  const test::CommandResult bare =
      test::RunCli({"-q", "-o", out.string(), "--gain", opus.string()});
  EXPECT_EQ(bare.exitStatus, 0) << bare.output;
  EXPECT_TRUE(fs::exists(out / "in.wav"));
  // An album split over shards would get a gain of part of its files.
  const test::CommandResult split =
      test::RunCli({"--loudness", "album", "--shard", "1/2", wav.string()});
  EXPECT_NE(split.exitStatus, 0);
  EXPECT_NE(split.output.find("--loudness album cannot be used with --shard"), std::string::npos)
      << split.output;
  const test::CommandResult wrong = test::RunCli({"--gain=loud", opus.string()});
  EXPECT_NE(wrong.exitStatus, 0);
  EXPECT_NE(wrong.output.find("--gain takes off, header, track or album, not 'loud'"),
            std::string::npos)
      << wrong.output;
}

}  // namespace
}  // namespace tonmerle
