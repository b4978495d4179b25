// Loudness through the real command line: a folder of three WAV files encoded with
// --loudness album gets one R128_ALBUM_GAIN (opusinfo reads it back) that is ffmpeg's
// loudness of the three played one after the other; --gain keeps its old spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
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

// The album gains of the files under `folder`, by name.
std::map<std::string, std::string> AlbumGains(const fs::path& folder) {
  std::map<std::string, std::string> gains;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".opus") continue;
    auto comments = test::OpusinfoComments(entry.path());
    gains[entry.path().filename().string()] = comments["R128_ALBUM_GAIN"];
  }
  return gains;
}

// An album stays one unit across re-runs: a run killed halfway (kill -9, nothing tidied
// up) and run again with --skip-existing, or a file of it removed and made again, ends with
// every file holding the album gain one whole run gives. Kept files are measured from their
// sources and their comment header brought in line, their audio pages unchanged.
TEST(LoudnessCli, AlbumGainSurvivesAKillAndReRuns) {
  test::TempDir dir;
  const fs::path album = dir / "alb";
  fs::create_directories(album);
  const std::vector<std::string> levels = {"0.5", "0.05", "0.3", "0.01", "0.2"};
  for (size_t i = 0; i < levels.size(); ++i) {
    ASSERT_TRUE(
        test::RunFfmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:seed=5:d=6:a=" + levels[i],
                         "-ac", "2", (album / (std::to_string(i + 1) + ".wav")).string()}));
  }
  const fs::path whole = dir / "whole";
  ASSERT_EQ(
      test::RunCli({"-q", "--loudness", "album", "-o", whole.string(), album.string()}).exitStatus,
      0);
  const auto reference = AlbumGains(whole / "alb");
  ASSERT_EQ(reference.size(), levels.size());
  ASSERT_FALSE(reference.begin()->second.empty());
  for (const auto& [name, gain] : reference) EXPECT_EQ(gain, reference.begin()->second) << name;

  // Killed once the second file stands (one worker: in order), then run again.
  const fs::path out = dir / "out";
  const test::CommandResult killed = test::RunCommand(
      {"bash", "-c",
       std::string("\"$0\" -q -j 1 --loudness album -o \"$1\" \"$2\" & pid=$!; "
                   "until [ -e \"$1/alb/2.opus\" ]; do sleep 0.02; done; kill -9 $pid; "
                   "wait $pid; ls \"$1/alb\""),
       TONMERLE_CLI_PATH, out.string(), album.string()});
  const auto before = AlbumGains(out / "alb");
  ASSERT_GE(before.size(), 2u) << killed.output;
  const std::vector<unsigned char> firstAudio = test::ReadFileBytes(out / "alb" / "1.opus");
  const test::CommandResult rerun =
      test::RunCli({"--skip-existing", "--loudness", "album", "-o", out.string(), album.string()});
  ASSERT_EQ(rerun.exitStatus, 0) << rerun.output;
  EXPECT_EQ(AlbumGains(out / "alb"), reference) << killed.output << rerun.output;
  if (before.size() < levels.size()) {
    // The files of the killed run had no album gain: they were brought in line.
    EXPECT_NE(
        rerun.output.find("album gain updated in " + std::to_string(before.size()) + " kept files"),
        std::string::npos)
        << rerun.output;
  }
  // Only the comment header changed: the file is as long, its audio pages the same.
  const std::vector<unsigned char> firstAfter = test::ReadFileBytes(out / "alb" / "1.opus");
  ASSERT_EQ(firstAfter.size(), firstAudio.size());
  EXPECT_TRUE(std::equal(firstAudio.end() - 4096, firstAudio.end(), firstAfter.end() - 4096));

  // The reproduction of a file removed and made again: the kept ones are measured too.
  fs::remove(out / "alb" / "4.opus");
  const test::CommandResult again =
      test::RunCli({"--skip-existing", "--loudness", "album", "-o", out.string(), album.string()});
  ASSERT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_EQ(AlbumGains(out / "alb"), reference) << again.output;
  EXPECT_EQ(again.output.find("album gain updated"), std::string::npos) << again.output;
}

// An album of more files than the process may hold open at once: its outputs are
// reopened one by one for the album gain, never held open together.
TEST(LoudnessCli, AnAlbumLargerThanTheOpenFileLimitGetsItsGain) {
  test::TempDir dir;
  const fs::path album = dir / "big";
  fs::create_directories(album);
  const fs::path first = album / "00.wav";
  ASSERT_TRUE(test::RunFfmpeg(
      {"-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.2:d=1", "-ac", "2", first.string()}));
  constexpr int kFiles = 40;
  for (int i = 1; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.wav", i);
    fs::copy_file(first, album / name);
  }
  const test::CommandResult run =
      test::RunCommand({"bash", "-c", "ulimit -n 24 && exec \"$0\" -j 1 --loudness album \"$1\"",
                        TONMERLE_CLI_PATH, album.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const auto gains = AlbumGains(album);
  ASSERT_EQ(gains.size(), size_t{kFiles});
  for (const auto& [name, gain] : gains) {
    EXPECT_FALSE(gain.empty()) << name;
    EXPECT_EQ(gain, gains.begin()->second) << name;
  }
}

// An album's notes are its items' own: each item's report line is written once its album
// has ended, so that a note the album's end gives every item reaches every line, as it
// reaches the summary.
TEST(LoudnessCli, AlbumNotesReachEveryReportLine) {
  test::TempDir dir;
  const fs::path album = dir / "silent";
  fs::create_directories(album);
  for (const char* name : {"1.wav", "2.wav", "3.wav"}) {
    ASSERT_TRUE(test::RunFfmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1", (album / name).string()}));
  }
  const fs::path report = dir / "report.json";
  const test::CommandResult run =
      test::RunCli({"-j", "2", "--loudness", "album", "--report", report.string(), album.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<unsigned char> bytes = test::ReadFileBytes(report);
  const std::string lines(bytes.begin(), bytes.end());
  size_t items = 0;
  size_t noted = 0;
  for (size_t at = 0; (at = lines.find("\"type\":\"item\"", at)) != std::string::npos; ++at) {
    ++items;
    const size_t start = lines.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = lines.substr(from, lines.find('\n', at) - from);
    noted += line.find("album_not_measurable") != std::string::npos;
  }
  EXPECT_EQ(items, 3u) << lines;
  EXPECT_EQ(noted, 3u) << lines;
  size_t said = 0;
  for (size_t at = 0; (at = run.output.find("album gain not written", at)) != std::string::npos;
       ++at) {
    ++said;
  }
  EXPECT_EQ(said, 3u) << run.output;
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
        test::RunCli({"--loudness", c.loudness, "-o", out.string(), flac.string()});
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
  ASSERT_EQ(test::RunCli({"-q", "--tag", "R128_TRACK_GAIN=2560", wav.string()}).exitStatus, 0);
  const fs::path opus = dir / "loud.opus";
  const fs::path report = dir / "report.json";
  const test::CommandResult clipped = test::RunCli({"--gain", "track", "-o", (dir / "int").string(),
                                                    "--report", report.string(), opus.string()});
  ASSERT_EQ(clipped.exitStatus, 0) << clipped.output;
  const test::CommandResult kept = test::RunCli(
      {"--gain", "track", "-f", "float32", "-o", (dir / "float").string(), opus.string()});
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
