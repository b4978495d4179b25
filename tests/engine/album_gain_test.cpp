// The album gain written by the engine: the encode items of one source folder are an
// album whose R128_ALBUM_GAIN (read back by opusinfo) is ffmpeg's loudness of their audio
// played one after the other; an item that fails is no part of it, another folder is an
// album of its own, and the files stay readable Ogg Opus files with their track gains.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/manager.h"
#include "tests/support/loudness_tools.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

struct JobWaiter {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(120), [this] { return done; });
  }
};

// Noise of the given amplitude, `seconds` long, made by ffmpeg.
fs::path MakeNoise(const fs::path& path, double amplitude, int seconds) {
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i",
                               "anoisesrc=c=pink:r=48000:seed=3:a=" + std::to_string(amplitude) +
                                   ":d=" + std::to_string(seconds),
                               "-ac", "2", "-c:a", "pcm_s16le", path.string()}));
  return path;
}

int Gain(const std::map<std::string, std::string>& comments, const std::string& name) {
  const auto at = comments.find(name);
  EXPECT_NE(at, comments.end()) << name;
  return at == comments.end() ? 0 : std::stoi(at->second);
}

TEST(AlbumGain, OneGainPerFolderOverTheConvertedItems) {
  test::TempDir dir;
  // Tracks long enough that the few blocks a concatenation puts across their joins weigh
  // little (the album's meters never join them).
  const std::vector<fs::path> album = {MakeNoise(dir / "a/1.wav", 0.1, 12),
                                       MakeNoise(dir / "a/2.wav", 0.3, 8),
                                       MakeNoise(dir / "a/3.wav", 0.18, 10)};
  const fs::path failing = MakeNoise(dir / "a/4.wav", 0.9, 2);
  const fs::path single = MakeNoise(dir / "b/1.wav", 0.2, 2);

  JobWaiter waiter;
  auto job = std::make_unique<ConversionJob>();
  job->postJobDone = [&waiter](int32_t) {
    std::lock_guard<std::mutex> hold(waiter.lock);
    waiter.done = true;
    waiter.changed.notify_all();
  };
  job->encodeOptions.loudness = LOUDNESS_ALBUM;
  job->encodeOptions.carryTags = 1;
  std::vector<fs::path> inputs = album;
  inputs.push_back(failing);
  inputs.push_back(single);
  ASSERT_EQ(BuildConversionItems(&job->items, &inputs, nullptr), 1);
  ASSERT_EQ(job->items.count, 5u);
  // Gone after the job was made: the item fails when its turn comes.
  fs::remove(failing);
  ManagerPtr manager = StartConversionManager(job, nullptr, 2);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(waiter.Wait());
  const ConversionJob& ran = *ConversionManagerJob(manager.get());
  for (size_t i = 0; i < ran.items.items.size(); ++i) {
    EXPECT_EQ(ran.items.items[i].result, i == 3 ? RESULT_INPUT_OPEN : RESULT_CONVERTED) << i;
    EXPECT_TRUE(ran.items.items[i].facts.notes.empty()) << i;
  }

  const double reference = test::FfmpegLoudness(album);
  ASSERT_TRUE(std::isfinite(reference));
  int albumGain = 0;
  for (size_t i = 0; i < album.size(); ++i) {
    const auto comments = test::OpusinfoComments(ran.items.items[i].outputPath);
    const int gain = Gain(comments, "R128_ALBUM_GAIN");
    if (i == 0) albumGain = gain;
    EXPECT_EQ(gain, albumGain) << i;
    EXPECT_NEAR(Gain(comments, "R128_TRACK_GAIN") / 256.0,
                -23.0 - ran.items.items[i].facts.loudnessLufs, 1.0 / 256);
  }
  EXPECT_NEAR(albumGain / 256.0, -23.0 - reference, 0.1 + 1.0 / 512);
  EXPECT_FALSE(fs::exists(ran.items.items[3].outputPath));

  // A folder of one file: its album gain is its track gain.
  const auto lone = test::OpusinfoComments(ran.items.items[4].outputPath);
  EXPECT_EQ(Gain(lone, "R128_ALBUM_GAIN"), Gain(lone, "R128_TRACK_GAIN"));
  // No temporary file is left beside the outputs.
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 4u + 4u);
}

// Tells when the item at `index` is handed out (so, with one worker, every item before it
// has ended).
class HandedOut : public ProgressDisplay {
 public:
  explicit HandedOut(fs::path watched) : watched_(std::move(watched)) {}
  void ShowCurrentFile(const fs::path& input) override {
    if (input != watched_) return;
    std::lock_guard<std::mutex> hold(lock_);
    seen_ = true;
    changed_.notify_all();
  }
  void ShowFileProgress(double) override {}
  void ShowJobProgress(double) override {}
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(120), [this] { return seen_; });
  }

 private:
  fs::path watched_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool seen_ = false;
};

// A stop before the album's last item has ended: the finished file stands as it was
// written, a valid Ogg Opus file with its track gain and no album gain.
TEST(AlbumGain, AStopLeavesFinishedFilesWithTheirTrackGain) {
  test::TempDir dir;
  const std::vector<fs::path> inputs = {MakeNoise(dir / "a/1.wav", 0.2, 1),
                                        MakeNoise(dir / "a/2.wav", 0.2, 30),
                                        MakeNoise(dir / "a/3.wav", 0.2, 2)};
  HandedOut second(inputs[1]);
  auto job = std::make_unique<ConversionJob>();
  job->display = &second;
  job->encodeOptions.loudness = LOUDNESS_ALBUM;
  ASSERT_EQ(BuildConversionItems(&job->items, &inputs, nullptr), 1);
  ManagerPtr manager = StartConversionManager(job, nullptr, 1);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(second.Wait());
  ASSERT_EQ(StopConversionManager(manager.get(), false), 1);
  const ConversionJob& ran = *ConversionManagerJob(manager.get());
  EXPECT_EQ(ran.items.items[0].result, RESULT_CONVERTED);
  EXPECT_NE(ran.items.items[1].result, RESULT_CONVERTED);
  EXPECT_EQ(ran.items.items[2].result, RESULT_UNFINISHED);

  const auto run = test::RunCommand({OPUSINFO_PATH, ran.items.items[0].outputPath.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
  const auto comments = test::OpusinfoComments(ran.items.items[0].outputPath);
  EXPECT_EQ(comments.count("R128_TRACK_GAIN"), 1u);
  EXPECT_EQ(comments.count("R128_ALBUM_GAIN"), 0u);
  EXPECT_FALSE(fs::exists(ran.items.items[1].outputPath));
}

}  // namespace
}  // namespace tonmerle
