// Loudness through the real command line: a folder of three WAV files encoded with
// --loudness album gets one R128_ALBUM_GAIN (opusinfo reads it back) that is ffmpeg's
// loudness of the three played one after the other; --gain keeps its old spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/loudness_tools.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

test::CommandResult Cli(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TONMERLE_CLI_PATH);
  return test::RunCommand(arguments);
}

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
  const test::CommandResult run = Cli({"-q", "--loudness", "album", folder.string()});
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

// A source's gains are carried while none is measured; a measured track gain replaces the
// source's, and the source's album gain is not kept beside it. Each note says which.
TEST(LoudnessCli, MeasuredGainsReplaceTheSourcesAndTheNotesSaySo) {
  test::TempDir dir;
  const fs::path flac = dir / "tagged.flac";
  ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", "-metadata",
                               "REPLAYGAIN_TRACK_GAIN=-6.00 dB", "-metadata",
                               "REPLAYGAIN_ALBUM_GAIN=-8.00 dB", flac.string()}));
  const std::string carried = "ReplayGain gains carried as R128 gains";
  struct Case {
    const char* loudness;
    bool albumKept;
    std::vector<std::string> says;
  };
  for (const Case& c : std::vector<Case>{
           {"off", true, {carried}},
           {"track",
            false,
            {"REPLAYGAIN_TRACK_GAIN replaced by the measured gains",
             "REPLAYGAIN_ALBUM_GAIN replaced by the measured gains"}},
           {"album", false, {"REPLAYGAIN_ALBUM_GAIN replaced by the measured gains"}}}) {
    SCOPED_TRACE(c.loudness);
    const fs::path out = dir / c.loudness;
    const test::CommandResult run =
        Cli({"--loudness", c.loudness, "-o", out.string(), flac.string()});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    for (const std::string& text : c.says) {
      EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    }
    if (!c.albumKept) {
      EXPECT_EQ(run.output.find(carried), std::string::npos) << run.output;
    }
    auto comments = test::OpusinfoComments(out / "tagged.opus");
    const int track = std::stoi(comments["R128_TRACK_GAIN"]);
    if (std::string(c.loudness) == "off") {
      EXPECT_EQ(track, -11 * 256);
      EXPECT_EQ(comments["R128_ALBUM_GAIN"], std::to_string(-13 * 256));
    } else {
      EXPECT_NE(track, -11 * 256) << "measured, not carried";
      const auto album = comments.find("R128_ALBUM_GAIN");
      if (std::string(c.loudness) == "track") {
        EXPECT_EQ(album, comments.end()) << "the source's album gain beside a measured track gain";
      } else {
        ASSERT_NE(album, comments.end());
        EXPECT_EQ(album->second, std::to_string(track)) << "one file: its album is itself";
      }
    }
  }
}

// A track gain that lifts the audio past full scale clips an integer WAV: the samples
// clipped are counted with their peak in the summary and the report; a float WAV keeps
// them, and holds exactly the samples counted.
TEST(LoudnessCli, GainIntoAnIntegerWavCountsTheClippedSamples) {
  test::TempDir dir;
  const fs::path wav = dir / "loud.wav";
  ASSERT_TRUE(test::RunFfmpeg(
      {"-f", "lavfi", "-i", "aevalsrc=0.7*sin(2*PI*440*t):s=48000:d=1", "-ac", "2", wav.string()}));
  ASSERT_EQ(Cli({"-q", "--tag", "R128_TRACK_GAIN=2560", wav.string()}).exitStatus, 0);
  const fs::path opus = dir / "loud.opus";
  const fs::path report = dir / "report.json";
  const test::CommandResult clipped = Cli({"--gain", "track", "-o", (dir / "int").string(),
                                           "--report", report.string(), opus.string()});
  ASSERT_EQ(clipped.exitStatus, 0) << clipped.output;
  const test::CommandResult kept =
      Cli({"--gain", "track", "-f", "float32", "-o", (dir / "float").string(), opus.string()});
  ASSERT_EQ(kept.exitStatus, 0) << kept.output;
  EXPECT_EQ(kept.output.find("clipped"), std::string::npos) << kept.output;

  const test::DecodedWav floats = test::ReadWav(dir / "float" / "loud.wav");
  ASSERT_GT(floats.frames, 0u);
  size_t over = 0;
  double peak = 0;
  for (double v : floats.samples) {
    if (std::fabs(v) > 1.0) ++over;
    peak = std::max(peak, std::fabs(v));
  }
  ASSERT_GT(over, 1000u) << "a +7 dB peak clips most of each cycle's top";
  // The peak as the note gives it, to a tenth of a dB.
  const auto peakSaid = [](const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    return at == std::string::npos ? -100.0 : std::stod(text.substr(at + before.size()));
  };
  const std::string says = std::to_string(over) + " samples clipped, peak ";
  EXPECT_NEAR(peakSaid(clipped.output, says), 20 * std::log10(peak), 0.051) << clipped.output;
  EXPECT_NE(clipped.output.find(" dBFS; -f float32 keeps them"), std::string::npos);
  const std::vector<unsigned char> bytes = test::ReadFileBytes(report);
  const std::string lines(bytes.begin(), bytes.end());
  EXPECT_NEAR(peakSaid(lines, says), 20 * std::log10(peak), 0.051) << lines;
  EXPECT_NE(lines.find("\"kind\":\"samples_clipped\""), std::string::npos) << lines;
}

// "--gain" alone before an input is the header gain, as the switch it once was; a value
// follows it as a separate word or after "=".
TEST(LoudnessCli, GainKeepsItsOldSpelling) {
  test::TempDir dir;
  const fs::path wav = dir / "in.wav";
  ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", wav.string()}));
  ASSERT_EQ(Cli({"-q", wav.string()}).exitStatus, 0);
  const fs::path opus = dir / "in.opus";
  int made = 0;
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--gain"}, {"--gain", "track"}, {"--gain=album"}, {"--gain", "off"}}) {
    const fs::path out = dir / ("out" + std::to_string(made++));
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"-q", "-o", out.string(), opus.string()});
    const test::CommandResult run = Cli(arguments);
    EXPECT_EQ(run.exitStatus, 0) << flags.back() << ": " << run.output;
    EXPECT_TRUE(fs::exists(out / "in.wav")) << flags.back();
  }
  // The input named right after the bare flag is still an input.
  const fs::path out = dir / "bare";
  const test::CommandResult bare = Cli({"-q", "-o", out.string(), "--gain", opus.string()});
  EXPECT_EQ(bare.exitStatus, 0) << bare.output;
  EXPECT_TRUE(fs::exists(out / "in.wav"));
  // An album split over shards would get a gain of part of its files.
  const test::CommandResult split = Cli({"--loudness", "album", "--shard", "1/2", wav.string()});
  EXPECT_NE(split.exitStatus, 0);
  EXPECT_NE(split.output.find("--loudness album cannot be used with --shard"), std::string::npos)
      << split.output;
  const test::CommandResult wrong = Cli({"--gain=loud", opus.string()});
  EXPECT_NE(wrong.exitStatus, 0);
  EXPECT_NE(wrong.output.find("--gain takes off, header, track or album, not 'loud'"),
            std::string::npos)
      << wrong.output;
}

}  // namespace
}  // namespace tonmerle
