// Inputs that change after the job probed them: deleted, emptied, cut short, replaced by
// garbage or by a folder, before the conversion or while it runs. Each item must end with
// its documented result, without a crash, and only a converted item leaves an output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "tests/fault/fault_support.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

void CutTo(const fs::path& path, uintmax_t size) { fs::resize_file(path, size); }

void ReplaceByFolder(const fs::path& path) {
  fs::remove(path);
  fs::create_directory(path);
}

// A FIFO with no writer: a reader that opened it plainly would wait for good.
void ReplaceByFifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

void FillWithGarbage(const fs::path& path) {
  std::vector<unsigned char> bytes(fs::file_size(path));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  test::WriteFileBytes(path, bytes);
}

// Cuts an Ogg file after its two header pages: the identification header is still where
// the probe saw it, but no audio follows.
void KeepHeaderPages(const fs::path& path) {
  const auto pages = test::ReadOgg(path).pages;
  ASSERT_GE(pages.size(), 3u);
  CutTo(path, pages[1].end());
}

struct ChangeCase {
  const char* name;
  bool ogg;  // the input is an Ogg Opus file (else a WAV file)
  std::function<void(const fs::path&)> change;
  ResultCode expected;
};

// One job holds every case, each input changed after the job was built; a good item at
// the end shows that the job goes on after each of them.
TEST(InputChangeTest, ChangedBeforeConversionGivesDocumentedResults) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  // Pages of a tenth of a second, so that a cut leaves whole audio pages before it.
  EncodeOptions shortPages;
  shortPages.maxPageDelay = 4800;
  ASSERT_TRUE(WriteNoiseWav(dir / "source.wav", 24000));
  ASSERT_TRUE(EncodeWith(dir / "source.wav", dir / "source.opus", shortPages));
  const uintmax_t oggSize = fs::file_size(dir / "source.opus");

  const std::vector<ChangeCase> cases = {
      {"wav deleted", false, [](const fs::path& p) { fs::remove(p); }, RESULT_INPUT_OPEN},
      {"wav emptied", false, [](const fs::path& p) { CutTo(p, 0); }, RESULT_INPUT_OPEN},
      // The RIFF size now promises more than the file holds: the reader refuses it.
      {"wav cut in its data", false, [](const fs::path& p) { CutTo(p, 1000); }, RESULT_INPUT_OPEN},
      {"wav cut in its header", false, [](const fs::path& p) { CutTo(p, 30); }, RESULT_INPUT_OPEN},
      {"wav replaced by garbage", false, FillWithGarbage, RESULT_INPUT_OPEN},
      {"wav replaced by a folder", false, ReplaceByFolder, RESULT_INPUT_OPEN},
      {"wav replaced by a FIFO", false, ReplaceByFifo, RESULT_INPUT_OPEN},
      {"ogg deleted", true, [](const fs::path& p) { fs::remove(p); }, RESULT_INPUT_OPEN},
      {"ogg emptied", true, [](const fs::path& p) { CutTo(p, 0); }, RESULT_STREAM},
      {"ogg cut in its first page", true, [](const fs::path& p) { CutTo(p, 20); }, RESULT_STREAM},
      {"ogg cut after its headers", true, KeepHeaderPages, RESULT_DECODE},
      // A stream without its end: decoded up to the last whole page.
      {"ogg cut in half", true, [=](const fs::path& p) { CutTo(p, oggSize / 2); },
       RESULT_CONVERTED},
      {"ogg replaced by garbage", true, FillWithGarbage, RESULT_STREAM},
      {"ogg replaced by a folder", true, ReplaceByFolder, RESULT_INPUT_OPEN},
      {"ogg replaced by a FIFO", true, ReplaceByFifo, RESULT_INPUT_OPEN},
  };

  std::vector<fs::path> inputs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path input = in / ("case" + std::to_string(i) + (cases[i].ogg ? ".opus" : ".wav"));
    fs::copy_file(dir / (cases[i].ogg ? "source.opus" : "source.wav"), input);
    inputs.push_back(input);
  }
  inputs.push_back(in / "good.wav");
  fs::copy_file(dir / "source.wav", inputs.back());

  const std::string folder = out.string() + "/";
  auto job = MakeJob(inputs, &folder);
  ASSERT_EQ(job->items.count, inputs.size());
  for (size_t i = 0; i < cases.size(); ++i) cases[i].change(inputs[i]);

  const JobOutcome outcome = RunJob(std::move(job));
  ASSERT_TRUE(outcome.ended);
  ASSERT_EQ(outcome.results.size(), inputs.size());
  std::vector<std::string> expectedOutputs;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome.results[i], cases[i].expected) << cases[i].name;
    if (cases[i].expected == RESULT_CONVERTED) {
      expectedOutputs.push_back("case" + std::to_string(i) + (cases[i].ogg ? ".wav" : ".opus"));
    }
  }
  EXPECT_EQ(outcome.results.back(), RESULT_CONVERTED);
  expectedOutputs.push_back("good.opus");
  std::sort(expectedOutputs.begin(), expectedOutputs.end());
  EXPECT_EQ(Entries(out), expectedOutputs);
}

// Progress reports of one item, with an action at the first one.
struct ShrinkingInput {
  std::function<void()> atFirstReport;
  uint32_t reports = 0;
  uint32_t total = 0;
  uint32_t lastDone = 0;
  bool monotonic = true;

  static int32_t Report(uint32_t done, uint32_t total, void* context) {
    auto* self = static_cast<ShrinkingInput*>(context);
    if (self->reports == 0) {
      self->total = total;
      self->atFirstReport();
    } else {
      self->monotonic = self->monotonic && done >= self->lastDone && total == self->total;
    }
    self->monotonic = self->monotonic && done <= total;
    self->lastDone = done;
    self->reports++;
    return 1;
  }
};

// The input is cut while the pipeline reads it. Both pipelines take a short read as the
// end of their input: the item converts what it got, and its progress stays consistent.
TEST(InputChangeTest, CutWhileConvertingEndsTheInputThere) {
  test::TempDir dir;
  ASSERT_TRUE(WriteNoiseWav(dir / "a.wav", 48000));
  ASSERT_TRUE(WriteNoiseWav(dir / "b.src", 48000));
  EncodeOptions shortPages;
  shortPages.maxPageDelay = 4800;
  ASSERT_TRUE(EncodeWith(dir / "b.src", dir / "b.opus", shortPages));

  for (ConversionKind kind : {KIND_ENCODE, KIND_DECODE}) {
    SCOPED_TRACE(kind == KIND_ENCODE ? "encode" : "decode");
    ConversionItem item;
    item.kind = kind;
    item.inputPath = dir / (kind == KIND_ENCODE ? "a.wav" : "b.opus");
    item.outputPath = dir / (kind == KIND_ENCODE ? "a.opus" : "b.wav");
    const uintmax_t cut = fs::file_size(item.inputPath) / 4;
    ShrinkingInput progress;
    progress.atFirstReport = [&] { CutTo(item.inputPath, cut); };
    ResultCode result;
    if (kind == KIND_ENCODE) {
      EncodeRequest request;
      request.item = &item;
      request.progress = &ShrinkingInput::Report;
      request.context = &progress;
      result = EncodeOggOpus(&request);
    } else {
      DecodeRequest request;
      request.item = &item;
      request.progress = &ShrinkingInput::Report;
      request.context = &progress;
      result = DecodeOggOpus(&request);
    }
    EXPECT_EQ(result, RESULT_CONVERTED);
    EXPECT_TRUE(progress.monotonic);
    EXPECT_EQ(progress.lastDone, progress.total);
    EXPECT_TRUE(fs::exists(item.outputPath));
    if (kind == KIND_DECODE) {
      const test::DecodedWav wav = test::ReadWav(item.outputPath);
      ASSERT_TRUE(wav.ok);
      EXPECT_GT(wav.frames, 0u);
      EXPECT_LT(wav.frames, 48000u / 2);
    }
  }
}

}  // namespace
}  // namespace tonmerle::fault
