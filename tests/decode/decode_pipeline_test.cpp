// The decode pipeline on files built here: every result code with what it leaves on
// disk, progress reports and stops, damaged input, channel requests, the six output
// formats, trimming and the frame counts of untrimmed output.
#include "decode/decode_pipeline.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "engine/note_text.h"
#include "pipeline/opus_header.h"
#include "pipeline/tag_memory.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tests/decode/ogg_builder.h"
#include "tests/support/budget_holder.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Join;

// Records every report; answers 0 (stop) at the report numbered `stopAt` (1-based).
struct Progress {
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  size_t stopAt = 0;

  static int32_t Report(uint32_t done, uint32_t total, void* context) {
    auto* self = static_cast<Progress*>(context);
    self->reports.emplace_back(done, total);
    return self->reports.size() == self->stopAt ? 0 : 1;
  }
};

// What a decode gives and notes for one file (CheckStreamCases).
struct StreamCase {
  const char* name;
  test::Bytes file;
  ResultCode result;
  uint32_t frames;
  std::vector<std::string> notes;
  int32_t detail = DETAIL_NONE;
  bool trim = false;
};

class DecodePipeline : public ::testing::Test {
 protected:
  void CheckStreamCases(const std::vector<StreamCase>& cases);

  fs::path In() const { return dir_ / "in.opus"; }
  fs::path Out() const { return dir_ / "out.wav"; }

  ResultCode Decode(const Bytes& file, const DecodeOptions* options = nullptr,
                    Progress* progress = nullptr, ItemFacts* facts = nullptr,
                    int32_t* detail = nullptr) {
    EXPECT_TRUE(test::WriteFileBytes(In(), file));
    return DecodeFile(In(), options, progress, detail, facts);
  }

  ResultCode DecodeFile(const fs::path& input, const DecodeOptions* options = nullptr,
                        Progress* progress = nullptr, int32_t* detail = nullptr,
                        ItemFacts* facts = nullptr) {
    ConversionItem item;
    item.inputPath = input;
    item.outputPath = Out();
    DecodeRequest request;
    request.item = &item;
    request.options = options;
    request.detail = detail;
    request.facts = facts;
    if (progress != nullptr) {
      request.progress = &Progress::Report;
      request.context = progress;
    }
    return DecodeOggOpus(&request);
  }

  // Names in the folder, sorted: a failed item must leave nothing of its own behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
};

Bytes StreamFile(const test::StreamSpec& spec = {}) { return Join(test::OpusStreamPages(spec)); }

const std::vector<std::string> kInputOnly = {"in.opus"};
const std::vector<std::string> kInputAndOutput = {"in.opus", "out.wav"};

TEST_F(DecodePipeline, ConvertsAWholeStream) {
  Progress progress;
  ASSERT_EQ(Decode(StreamFile(), nullptr, &progress), RESULT_CONVERTED);
  EXPECT_EQ(Entries(), kInputAndOutput);
  const auto wav = test::ReadWav(Out());
  ASSERT_TRUE(wav.ok);
  // An absent options record gives 16-bit PCM; nothing is trimmed.
  EXPECT_EQ(wav.format, SAMPLE_INT16);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.frames, 50u * 960);

  // Reports: one after the headers, one per further packet, then the final one; done
  // never decreases and the last report is (total, total).
  const auto total = static_cast<uint32_t>(fs::file_size(In()));
  ASSERT_EQ(progress.reports.size(), 1u + 49 + 1);
  for (size_t i = 0; i < progress.reports.size(); ++i) {
    EXPECT_EQ(progress.reports[i].second, total);
    if (i > 0) {
      EXPECT_GE(progress.reports[i].first, progress.reports[i - 1].first);
    }
  }
  EXPECT_EQ(progress.reports.back().first, total);
}

TEST_F(DecodePipeline, FrameCountIsWhatTheDecoderReturnedAtTheHeaderRate) {
  test::StreamSpec spec;
  spec.rate = 16000;
  spec.preSkip = 312;
  spec.endTrim = 700;
  ASSERT_EQ(Decode(StreamFile(spec)), RESULT_CONVERTED);
  const auto wav = test::ReadWav(Out());
  EXPECT_EQ(wav.rate, 16000u);
  EXPECT_EQ(wav.frames, 50u * 320);
}

TEST_F(DecodePipeline, TrimDropsPreSkipAndEndPadding) {
  struct Case {
    uint32_t rate;
    int preSkip;
    int endTrim;
    uint32_t frames;
  };
  // The end trimming may reach into packets before the last one on the final page.
  const std::vector<Case> cases = {
      {48000, 312, 500, 50 * 960 - 312 - 500},
      {48000, 0, 1500, 50 * 960 - 1500},
      {16000, 312, 700, (50 * 960 - 700 + 2) / 3 - 104},
      {8000, 100, 0, 50 * 160 - 17},
  };
  for (const Case& c : cases) {
    test::StreamSpec spec;
    spec.rate = c.rate;
    spec.preSkip = c.preSkip;
    spec.endTrim = c.endTrim;
    DecodeOptions options;
    options.trim = 1;
    ASSERT_EQ(Decode(StreamFile(spec), &options), RESULT_CONVERTED);
    const auto wav = test::ReadWav(Out());
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.frames, c.frames) << c.rate << " " << c.preSkip << " " << c.endTrim;
  }
}

// A rate the decoder does not run at is decoded at 48 kHz and resampled to it; one that no
// WAV could have, or none given (0), gives a 48 kHz WAV.
TEST_F(DecodePipeline, HeaderRatesOutsideTheDecoderRangeAreResampled) {
  struct Case {
    uint32_t headerRate;
    uint32_t wavRate;
  };
  for (const Case c : {Case{22050, 22050}, Case{96000, 96000}, Case{7999, 48000},
                       Case{250000, 48000}, Case{0, 48000}}) {
    test::StreamSpec spec;
    spec.rate = c.headerRate;
    DecodeOptions options;
    options.outputFormat = SAMPLE_FLOAT32;
    ASSERT_EQ(Decode(StreamFile(spec), &options), RESULT_CONVERTED) << c.headerRate;
    const auto wav = test::ReadWav(Out());
    EXPECT_EQ(wav.rate, c.wavRate);
    // 50 packets of 20 ms: one second at the WAV's rate, give or take the filter's edge.
    EXPECT_NEAR(wav.frames, c.wavRate, 2.0) << c.headerRate;
  }
}

// A resampled decode is the same bytes every time, and each integer format is the float32
// decode by the truncation rule: scaled, clipped, truncated toward zero, no dither.
TEST_F(DecodePipeline, ResampledIntegerOutputIsTheFloatOutputTruncated) {
  test::StreamSpec spec;
  spec.rate = 44100;
  const Bytes file = StreamFile(spec);
  DecodeOptions options;
  options.outputFormat = SAMPLE_FLOAT32;
  ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
  const auto reference = test::ReadWav(Out());
  ASSERT_EQ(reference.rate, 44100u);
  ASSERT_GT(reference.frames, 40000u);

  options.outputFormat = SAMPLE_INT16;
  ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
  const Bytes first = test::ReadFileBytes(Out());
  ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
  EXPECT_TRUE(first == test::ReadFileBytes(Out())) << "two decodes of one file differ";

  struct Case {
    int32_t format;
    double fullScale;
  };
  for (const Case c : {Case{SAMPLE_INT8, 128.0}, Case{SAMPLE_INT16, 32768.0},
                       Case{SAMPLE_INT24, 8388608.0}, Case{SAMPLE_INT32, 2147483648.0}}) {
    options.outputFormat = c.format;
    ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
    const auto wav = test::ReadWav(Out());
    ASSERT_EQ(wav.samples.size(), reference.samples.size()) << c.format;
    size_t differing = 0;
    for (size_t i = 0; i < wav.samples.size(); ++i) {
      const double x =
          std::clamp(reference.samples[i] * c.fullScale, -c.fullScale, c.fullScale - 1);
      if (wav.samples[i] * c.fullScale != std::trunc(x)) ++differing;
    }
    EXPECT_EQ(differing, 0u) << "format " << c.format;
  }
}

TEST_F(DecodePipeline, FailuresBeforeTheOutputLeaveThePathAlone) {
  test::StreamSpec spec;
  const Bytes good = StreamFile(spec);
  const auto opus = test::OpusStreamPages(spec);
  test::OggBuilder noChannels(1);
  noChannels.Add(test::OpusHeadPacket(0, 48000), 0, false, true);
  struct Case {
    const char* name;
    Bytes file;
    ResultCode expected;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, RESULT_STREAM},
      {"garbage before the first page", Join({Bytes{'x', 'y'}, good}), RESULT_STREAM},
      {"first page not BOS", Join(std::vector<Bytes>(opus.begin() + 1, opus.end())), RESULT_STREAM},
      {"refused header", Join({noChannels.pages[0], opus[1], opus[2]}), RESULT_BAD_HEADER},
  };
  for (const Case& c : cases) {
    Progress progress;
    EXPECT_EQ(Decode(c.file, nullptr, &progress), c.expected) << c.name;
    EXPECT_EQ(Entries(), kInputOnly) << c.name;
    // Only the final report is made.
    ASSERT_EQ(progress.reports.size(), 1u) << c.name;
  }
}

TEST_F(DecodePipeline, MissingRequestAndUnopenableInput) {
  EXPECT_EQ(DecodeOggOpus(nullptr), RESULT_NO_REQUEST);
  DecodeRequest empty;
  EXPECT_EQ(DecodeOggOpus(&empty), RESULT_NO_REQUEST);

  Progress progress;
  EXPECT_EQ(DecodeFile(dir_ / "missing.opus", nullptr, &progress), RESULT_INPUT_OPEN);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_TRUE(Entries().empty());

  // Opens, but reading it fails at once.
  EXPECT_EQ(DecodeFile("/proc/self/mem", nullptr, &progress), RESULT_READ);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DecodePipeline, ChannelRequests) {
  struct Case {
    int streamChannels;
    int32_t request;
    ResultCode expected;
    uint16_t wavChannels;
  };
  const std::vector<Case> cases = {
      {1, -2, RESULT_CONVERTED, 2}, {2, 1, RESULT_CONVERTED, 1}, {2, 4, RESULT_CONVERTED, 2},
      {2, -1, RESULT_CONVERTED, 1}, {1, 0, RESULT_CONVERTED, 1}, {2, -6, RESULT_DECODER_SETUP, 0},
  };
  for (const Case& c : cases) {
    test::StreamSpec spec;
    spec.channels = c.streamChannels;
    DecodeOptions options;
    options.channelRequest = c.request;
    ASSERT_TRUE(test::WriteFileBytes(Out(), {'o', 'l', 'd'}));
    Progress progress;
    ASSERT_EQ(Decode(StreamFile(spec), &options, &progress), c.expected) << c.request;
    EXPECT_EQ(Entries(), kInputAndOutput);
    if (c.expected != RESULT_CONVERTED) {
      // Refused at once: no report, and the existing output is not touched.
      EXPECT_TRUE(progress.reports.empty());
      EXPECT_EQ(test::ReadFileBytes(Out()), (Bytes{'o', 'l', 'd'}));
      continue;
    }
    const auto wav = test::ReadWav(Out());
    EXPECT_EQ(wav.channels, c.wavChannels) << c.request;
    if (c.streamChannels == 1 && c.wavChannels == 2) {
      for (uint32_t f = 0; f < wav.frames; ++f) {
        ASSERT_EQ(wav.samples[2 * f], wav.samples[2 * f + 1]);
      }
    }
  }
}

TEST_F(DecodePipeline, SkipExisting) {
  DecodeOptions options;
  options.skipExisting = 1;
  ASSERT_TRUE(test::WriteFileBytes(Out(), {'o', 'l', 'd'}));
  Progress progress;
  EXPECT_EQ(Decode(StreamFile(), &options, &progress), RESULT_SKIPPED);
  EXPECT_EQ(test::ReadFileBytes(Out()), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(Entries(), kInputAndOutput);
  const auto total = static_cast<uint32_t>(fs::file_size(In()));
  ASSERT_EQ(progress.reports.size(), 1u);
  EXPECT_EQ(progress.reports[0], std::make_pair(total, total));

  // With the path free the item is decoded.
  fs::remove(Out());
  EXPECT_EQ(Decode(StreamFile(), &options), RESULT_CONVERTED);
  EXPECT_TRUE(test::ReadWav(Out()).ok);
}

TEST_F(DecodePipeline, FailuresAfterTheOutputWasOpenedLeaveNothing) {
  const auto opus = test::OpusStreamPages({});
  // Family 1 with no streams: the header passes, libopus refuses to build a decoder.
  test::OggBuilder noStreams(1);
  noStreams.Add(test::OpusHeadPacket(2, 48000, 0, 1, 0, 0, {255, 255}), 0, false, true);
  test::StreamSpec headersOnly;
  headersOnly.packets = 0;
  test::StreamSpec headOnly = headersOnly;
  headOnly.tags = false;
  struct Case {
    const char* name;
    Bytes file;
    int32_t format;
    ResultCode expected;
  };
  const std::vector<Case> cases = {
      {"decoder refused", Join({noStreams.pages[0], opus[1], opus[2]}), 0, RESULT_DECODER_SETUP},
      {"only the header packets", StreamFile(headersOnly), 0, RESULT_DECODE},
      {"only the identification header", StreamFile(headOnly), 0, RESULT_DECODE},
      {"unknown output format", StreamFile(), 7, RESULT_CONVERT},
  };
  for (const Case& c : cases) {
    DecodeOptions options;
    options.outputFormat = c.format;
    EXPECT_EQ(Decode(c.file, &options), c.expected) << c.name;
    EXPECT_EQ(Entries(), kInputOnly) << c.name;
  }

  // An output folder that does not exist.
  ConversionItem item;
  item.inputPath = In();
  item.outputPath = dir_ / "no" / "out.wav";
  DecodeRequest request;
  request.item = &item;
  EXPECT_EQ(DecodeOggOpus(&request), RESULT_OUTPUT_CREATE);
  EXPECT_EQ(Entries(), kInputOnly);
}

TEST_F(DecodePipeline, StopsAtTheFirstAMiddleAndTheFinalReport) {
  const Bytes file = StreamFile();
  Progress count;
  ASSERT_EQ(Decode(file, nullptr, &count), RESULT_CONVERTED);
  const size_t reports = count.reports.size();
  fs::remove(Out());
  for (const size_t stopAt : {size_t{1}, reports / 2, reports}) {
    Progress progress;
    progress.stopAt = stopAt;
    EXPECT_EQ(Decode(file, nullptr, &progress), RESULT_STOPPED) << stopAt;
    EXPECT_EQ(Entries(), kInputOnly) << stopAt;
    // After the stop only the final report follows.
    EXPECT_EQ(progress.reports.size(), std::min(stopAt + 1, reports)) << stopAt;
  }
}

TEST_F(DecodePipeline, ShortWritesFailTheItem) {
  // A file size limit makes the output's writes come up short, as a full disk does.
  const Bytes file = StreamFile();
  ASSERT_TRUE(test::WriteFileBytes(In(), file));
  DecodeOptions options;
  options.outputFormat = SAMPLE_FLOAT64;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 100000 + 3;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const ResultCode result = DecodeFile(In(), &options);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result, RESULT_WRITE);
  EXPECT_EQ(Entries(), kInputOnly);
}

// A stream whose last page states a length that no WAV file can hold fails with 12 and
// the WAV-limit detail before its output is made (its only report is the closing one),
// whatever little audio really follows; the same stream in a sample format small enough
// to fit is decoded as usual. A stream whose end cannot be found near the end of the file
// goes on as before.
TEST_F(DecodePipeline, StatedLengthPastTheWavLimitFailsBeforeTheOutputIsMade) {
  constexpr int64_t kStated = 1'200'000'000;  // about 7 hours at 48 kHz
  const auto audio = test::SinePackets(1, 10);
  auto stream = [&](bool endInReach) {
    test::OggBuilder builder(5);
    builder.Add(test::OpusHeadPacket(1, 48000, 312), 0, false, true);
    builder.Add(test::OpusTagsPacket(), 0, false, true);
    for (int p = 0; p < 10; ++p) {
      builder.Add(audio[static_cast<size_t>(p)], p == 9 ? kStated : 960 * (p + 1), p == 9, p == 4);
    }
    Bytes file = Join(builder.pages);
    // A chained stream's pages after the end put the last page out of reach.
    if (!endInReach) {
      test::StreamSpec other;
      other.serial = 6;
      other.channels = 1;
      other.packets = 1000;
      const Bytes more = Join(test::OpusStreamPages(other));
      file.insert(file.end(), more.begin(), more.end());
    }
    return file;
  };
  struct Case {
    int32_t format;
    bool trim;
    bool endInReach;
    ResultCode result;
  };
  const Case cases[] = {
      {SAMPLE_FLOAT32, false, true, RESULT_WRITE},       // 4.8 GB
      {SAMPLE_FLOAT64, true, true, RESULT_WRITE},        // trimming drops too little
      {SAMPLE_INT16, false, true, RESULT_CONVERTED},     // 2.4 GB would fit
      {SAMPLE_INT24, true, true, RESULT_CONVERTED},      // 3.6 GB would fit
      {SAMPLE_FLOAT32, false, false, RESULT_CONVERTED},  // the end is out of reach
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + (c.trim ? " trimmed" : "") +
                 (c.endInReach ? "" : " end out of reach"));
    fs::remove(Out());
    ASSERT_TRUE(test::WriteFileBytes(In(), stream(c.endInReach)));
    DecodeOptions options;
    options.outputFormat = c.format;
    options.trim = c.trim ? 1 : 0;
    Progress progress;
    int32_t detail = 12345;
    EXPECT_EQ(DecodeFile(In(), &options, &progress, &detail), c.result);
    if (c.result == RESULT_WRITE) {
      EXPECT_EQ(detail, DETAIL_WAV_LIMIT);
      EXPECT_EQ(progress.reports.size(), 1u);
      EXPECT_EQ(Entries(), kInputOnly);
    } else {
      EXPECT_EQ(detail, 12345);  // untouched on success
      EXPECT_TRUE(test::ReadWav(Out()).ok);
    }
  }
}

// A stream cut from a long broadcast starts late on the granule clock. Behind a comment
// header of some 120 KB (a cover picture) its first audio page lies far past the file's
// first 64 KiB, and the stream's length is counted from that page, whatever the format
// and trimming: it decodes to the second opusdec finds too. Behind the same header, a
// stream that starts at 0 and states a length past the WAV limit is still refused before
// its output is made.
TEST_F(DecodePipeline, LateStartBehindALargeCommentHeaderIsNoLongStream) {
  constexpr int64_t kLateStart = 3'000'000'000;  // some 17 hours into the broadcast
  constexpr int kPreSkip = 312;
  TagPicture cover;
  cover.mimeType = "image/png";
  cover.data.resize(90'000);
  for (size_t i = 0; i < cover.data.size(); ++i) {
    cover.data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  std::string coverText;
  ASSERT_EQ(EncodePictureComment(cover, coverText), 1);
  TagList tags;
  ASSERT_EQ(AddTag(tags, kPictureTagName, coverText), TAG_EDIT_OK);
  Bytes comments;
  ASSERT_GT(BuildOpusTagsPacket("late start test", tags, comments), 120'000);
  const auto audio = test::SinePackets(2, 50);
  auto stream = [&](int64_t start, int64_t lastGranule) {
    test::OggBuilder builder(7);
    builder.Add(test::OpusHeadPacket(2, 48000, kPreSkip), 0, false, true);
    builder.Add(comments, 0, false, true);
    for (int p = 0; p < 50; ++p) {
      const bool last = p == 49;
      builder.Add(audio[static_cast<size_t>(p)], last ? lastGranule : start + 960 * (p + 1), last,
                  (p + 1) % 10 == 0);
    }
    return Join(builder.pages);
  };
  const Bytes late = stream(kLateStart, kLateStart + 48000);
  const Bytes statedLong = stream(0, 1'200'000'000);
  struct Case {
    const char* name;
    const Bytes* file;
    int32_t format;
    bool trim;
    ResultCode result;
    uint32_t frames;
  };
  const Case cases[] = {
      {"late, 16-bit", &late, SAMPLE_INT16, false, RESULT_CONVERTED, 48000},
      {"late, 64-bit float", &late, SAMPLE_FLOAT64, false, RESULT_CONVERTED, 48000},
      {"late, 32-bit float, trimmed", &late, SAMPLE_FLOAT32, true, RESULT_CONVERTED,
       48000 - kPreSkip},
      {"stated past the limit", &statedLong, SAMPLE_FLOAT32, false, RESULT_WRITE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Out());
    ASSERT_TRUE(test::WriteFileBytes(In(), *c.file));
    DecodeOptions options;
    options.outputFormat = c.format;
    options.trim = c.trim ? 1 : 0;
    int32_t detail = DETAIL_NONE;
    Progress progress;
    ASSERT_EQ(DecodeFile(In(), &options, &progress, &detail), c.result);
    if (c.result != RESULT_CONVERTED) {
      EXPECT_EQ(detail, DETAIL_WAV_LIMIT);
      EXPECT_EQ(progress.reports.size(), 1u);
      EXPECT_EQ(Entries(), kInputOnly);
      continue;
    }
    const test::DecodedWav wav = test::ReadWav(Out());
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.frames, c.frames);
  }
  // opusdec takes the same file as one second of audio (less its pre-skip).
  ASSERT_TRUE(test::WriteFileBytes(In(), late));
  const fs::path reference = dir_ / "opusdec.wav";
  const auto run = test::RunCommand({OPUSDEC_PATH, "--quiet", In().string(), reference.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const test::DecodedWav decoded = test::ReadWav(reference);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.frames, 48000u - kPreSkip);
}

TEST_F(DecodePipeline, DamagedInput) {
  test::StreamSpec spec;
  spec.packetsPerPage = 5;
  const auto pages = test::OpusStreamPages(spec);  // 2 header pages, 10 audio pages

  auto flipped = pages;
  flipped[6][flipped[6].size() / 2] ^= 0x40;
  ASSERT_EQ(Decode(Join(flipped)), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadWav(Out()).frames, 45u * 960);  // one page of 5 packets lost

  // The page before the last one damaged: the last page's audio still arrives.
  auto beforeLast = pages;
  beforeLast[pages.size() - 2][beforeLast[pages.size() - 2].size() / 2] ^= 0x40;
  ASSERT_EQ(Decode(Join(beforeLast)), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadWav(Out()).frames, 45u * 960);

  Bytes truncated = Join(pages);
  truncated.resize(truncated.size() - pages.back().size() / 2);
  ASSERT_EQ(Decode(truncated), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadWav(Out()).frames, 45u * 960);

  spec.eos = false;
  ASSERT_EQ(Decode(StreamFile(spec)), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadWav(Out()).frames, 50u * 960);  // every packet once
  spec.eos = true;

  // A zero-byte packet in the middle is concealed by the decoder.
  test::OggBuilder builder(1);
  builder.Add(test::OpusHeadPacket(2, 48000), 0, false, true);
  builder.Add(test::OpusTagsPacket(), 0, false, true);
  const auto audio = test::SinePackets(2, 10);
  for (int p = 0; p < 10; ++p) {
    builder.Add(p == 4 ? Bytes{} : audio[static_cast<size_t>(p)], 960 * (p + 1), p == 9);
  }
  ASSERT_EQ(Decode(Join(builder.pages)), RESULT_CONVERTED);
  EXPECT_GE(test::ReadWav(Out()).frames, 9u * 960);
  DecodeOptions trimmed;
  trimmed.trim = 1;
  ASSERT_EQ(Decode(Join(builder.pages), &trimmed), RESULT_CONVERTED);
  EXPECT_GE(test::ReadWav(Out()).frames, 9u * 960);
}

// Decodes each case's file with tags carried and checks the result, the detail, the
// frames and the notes; a failed case must leave nothing.
void DecodePipeline::CheckStreamCases(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Out());
    DecodeOptions options;
    options.trim = c.trim ? 1 : 0;
    options.carryTags = 1;
    ItemFacts facts;
    int32_t detail = DETAIL_NONE;
    ASSERT_EQ(Decode(c.file, &options, nullptr, &facts, &detail), c.result);
    EXPECT_EQ(detail, c.detail);
    if (c.result != RESULT_CONVERTED) {
      EXPECT_EQ(Entries(), kInputOnly);
      continue;
    }
    EXPECT_EQ(test::ReadWav(Out()).frames, c.frames);
    EXPECT_EQ(NoteTextsEnglish(facts.notes), c.notes);
  }
}

// Every link of a chained file decodes into the one WAV, each trimmed as its own, as long
// as the channels and rates agree; a file whose links differ fails with the reason and
// leaves nothing. Of interleaved streams the first Opus stream decodes, and the others are
// noted, as are a link the next one cut short and the tags of later links.
TEST_F(DecodePipeline, MultiplexedAndChainedFiles) {
  test::StreamSpec first;
  first.packets = 20;
  test::StreamSpec second;
  second.serial = 99;
  second.packets = 30;
  const auto link = [](test::StreamSpec spec, auto change) {
    change(spec);
    return StreamFile(spec);
  };
  const Bytes a = StreamFile(first);
  const Bytes b = StreamFile(second);
  const Bytes mono = link(second, [](auto& s) { s.channels = 1; });
  const Bytes rate16k = link(second, [](auto& s) { s.rate = 16000; });
  const Bytes rateNotGiven = link(second, [](auto& s) { s.rate = 0; });
  const auto trimmed = [](auto& s) {
    s.preSkip = 312;
    s.endTrim = 200;
  };
  auto unfinished = test::OpusStreamPages(first);
  unfinished.pop_back();  // its second audio page, with the end-of-stream flag
  test::StreamSpec headersOnly = second;
  headersOnly.serial = 98;
  headersOnly.packets = 0;
  TagList tags;
  ASSERT_EQ(AddTag(tags, "TITLE", "second"), TAG_EDIT_OK);
  Bytes titled;
  ASSERT_GT(BuildOpusTagsPacket("decode test", tags, titled), 0);

  // Another stream's BOS page first, its later pages between ours.
  first.packetsPerPage = 5;
  const auto opus = test::OpusStreamPages(first);
  test::OggBuilder other(7);
  other.Add({0x01, 'v', 'o', 'r', 'b', 'i', 's'}, 0, false, true);
  for (size_t i = 1; i < opus.size(); ++i) other.Add(Bytes(300, 1), 0, false, true);
  std::vector<Bytes> pages = {other.pages[0]};
  for (size_t i = 0; i < opus.size(); ++i) {
    pages.push_back(opus[i]);
    if (i > 0) pages.push_back(other.pages[i]);
  }
  first.packetsPerPage = 10;

  const std::string otherStream = "1 other stream of the file not decoded";
  const std::vector<StreamCase> cases = {
      {"two links alike", Join({a, b}), RESULT_CONVERTED, 50 * 960, {}},
      {"each link trimmed",
       Join({link(first, trimmed), link(second, trimmed)}),
       RESULT_CONVERTED,
       50 * 960 - 2 * 512,
       {},
       DETAIL_NONE,
       true},
      {"the same stream twice", Join({a, a}), RESULT_CONVERTED, 40 * 960, {}},
      {"a rate not given after 48 kHz", Join({a, rateNotGiven}), RESULT_CONVERTED, 50 * 960, {}},
      {"a link of headers alone between two",
       Join({a, StreamFile(headersOnly), b}),
       RESULT_CONVERTED,
       50 * 960,
       {}},
      {"a link cut before its end",
       Join({Join(unfinished), b}),
       RESULT_CONVERTED,
       40 * 960,
       {"1 chained stream cut off before the end"}},
      {"a later link with other tags",
       Join({a, link(second, [&](auto& s) { s.tagsPacket = titled; })}),
       RESULT_CONVERTED,
       50 * 960,
       {"tags of 1 later chained stream not carried: a WAV file holds one set"}},
      {"a Vorbis stream interleaved", Join(pages), RESULT_CONVERTED, 20 * 960, {otherStream}},
      {"mono after stereo", Join({a, mono}), RESULT_DECODER_SETUP, 0, {}, DETAIL_CHAIN_CHANNELS},
      {"16 kHz after 48 kHz", Join({a, rate16k}), RESULT_DECODER_SETUP, 0, {}, DETAIL_CHAIN_RATE},
  };
  CheckStreamCases(cases);
}

// A damaged stream still converts, with a note of what it lacks: the pages skipped and the
// audio they held, the time its time stamps jump, where a cut-off file ends, and the pages
// of a link whose first page was lost.
TEST_F(DecodePipeline, DamagedStreamsConvertWithANote) {
  test::StreamSpec spec;
  spec.packetsPerPage = 5;  // 2 header pages, 10 audio pages of 0.1 s
  const auto pages = test::OpusStreamPages(spec);
  const auto flipped = [](std::vector<Bytes> damaged, std::initializer_list<size_t> indices) {
    for (const size_t index : indices) damaged[index][damaged[index].size() / 2] ^= 0x40;
    return damaged;
  };
  auto cutOut = pages;
  cutOut.erase(cutOut.begin() + 6);
  Bytes cutShort = Join(pages);
  cutShort.resize(cutShort.size() - pages.back().size() / 2);
  const auto shifted = [&](int64_t by) {
    auto moved = pages;
    for (size_t i = 7; i < moved.size(); ++i) {
      test::SetGranule(moved[i], test::GranuleOf(moved[i]) + by);
    }
    return Join(moved);
  };
  test::StreamSpec unfinished = spec;
  unfinished.eos = false;
  test::StreamSpec second = spec;
  second.serial = 99;
  const std::vector<StreamCase> cases = {
      {"a whole stream", Join(pages), RESULT_CONVERTED, 50 * 960, {}},
      {"a damaged page",
       Join(flipped(pages, {6})),
       RESULT_CONVERTED,
       45 * 960,
       {"1 damaged page skipped, 0.10 s missing"}},
      {"a page cut out",
       Join(cutOut),
       RESULT_CONVERTED,
       45 * 960,
       {"1 damaged page skipped, 0.10 s missing"}},
      {"two damaged pages",
       Join(flipped(pages, {4, 8})),
       RESULT_CONVERTED,
       40 * 960,
       {"2 damaged pages skipped, 0.20 s missing"}},
      {"the first audio page damaged",
       Join(flipped(pages, {2})),
       RESULT_CONVERTED,
       45 * 960,
       {"1 damaged page skipped, 0.10 s missing"}},
      {"cut inside the last page",
       cutShort,
       RESULT_CONVERTED,
       45 * 960,
       {"cut off: ends at 0.900 s, its header pages promise more"}},
      {"no end-of-stream page",
       StreamFile(unfinished),
       RESULT_CONVERTED,
       50 * 960,
       {"cut off: ends at 1.000 s, its header pages promise more"}},
      {"time stamps that jump a second",
       shifted(48000),
       RESULT_CONVERTED,
       50 * 960,
       {"its time stamps jump: 1.00 s missing"}},
      {"time stamps a little off", shifted(100), RESULT_CONVERTED, 50 * 960, {}},
      {"a second link without its first page",
       Join({Join(pages), Join(flipped(test::OpusStreamPages(second), {0}))}),
       RESULT_CONVERTED,
       50 * 960,
       {"11 pages of a stream whose first page is missing skipped"}},
  };
  CheckStreamCases(cases);
}

// Each link is scaled by its own header's output gain when the header gain is applied.
TEST_F(DecodePipeline, EachLinkGetsItsOwnOutputGain) {
  test::StreamSpec first;
  first.packets = 20;
  test::StreamSpec second = first;
  second.serial = 99;
  second.outputGain = 1541;  // 6.02 dB: twice the amplitude
  const Bytes file = Join({StreamFile(first), StreamFile(second)});
  DecodeOptions options;
  options.outputFormat = SAMPLE_FLOAT32;
  ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
  const auto plain = test::ReadWav(Out());
  options.applyGain = GAIN_HEADER;
  ASSERT_EQ(Decode(file, &options), RESULT_CONVERTED);
  const auto gained = test::ReadWav(Out());
  ASSERT_EQ(plain.frames, 40u * 960);
  ASSERT_EQ(gained.samples.size(), plain.samples.size());
  const auto peak = [](const test::DecodedWav& wav, size_t from, size_t to) {
    double most = 0;
    for (size_t i = from; i < to; ++i) most = std::max(most, std::fabs(wav.samples[i]));
    return most;
  };
  const size_t half = plain.samples.size() / 2;
  EXPECT_NEAR(peak(gained, 0, half) / peak(plain, 0, half), 1.0, 1e-6);
  EXPECT_NEAR(peak(gained, half, 2 * half) / peak(plain, half, 2 * half), 2.0, 1e-3);
}

// A file whose comment header is large (a picture) reads it within a share of the job's
// tag budget: while other items hold the budget it waits, asking its progress callback,
// and goes on once there is room; a stop while it waits stops it; a small header never
// waits. The share is given back whole when the item ends.
TEST_F(DecodePipeline, ALargeCommentHeaderWaitsForRoomInTheTagBudget) {
  TagPicture cover;
  cover.mimeType = "image/png";
  cover.data.resize(1'500'000, 7);
  std::string coverText;
  ASSERT_EQ(EncodePictureComment(cover, coverText), 1);
  TagList tags;
  ASSERT_EQ(AddTag(tags, kPictureTagName, coverText), TAG_EDIT_OK);
  test::StreamSpec large;
  ASSERT_GT(BuildOpusTagsPacket("budget test", tags, large.tagsPacket), 1 << 20);
  struct Case {
    const char* name;
    test::StreamSpec spec;
    test::BudgetAnswer answer;
    ResultCode result;
  };
  const Case cases[] = {
      {"a large header, room made", large, test::MAKE_ROOM, RESULT_CONVERTED},
      {"a large header, stopped while waiting", large, test::STOP, RESULT_STOPPED},
      // With the budget held all along: it never waited.
      {"a small header", test::StreamSpec{}, test::GO_ON, RESULT_CONVERTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Out());
    ASSERT_TRUE(test::WriteFileBytes(In(), StreamFile(c.spec)));
    TagMemoryBudget budget(64 << 20);
    TagMemoryShare other(&budget);
    ASSERT_TRUE(other.Take(64 << 20, nullptr, nullptr));
    test::BudgetHolder held{&other, c.answer};
    ConversionItem item;
    item.inputPath = In();
    item.outputPath = Out();
    DecodeOptions options;
    options.carryTags = 1;
    DecodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = &test::BudgetHolder::Report;
    request.context = &held;
    request.tagBudget = &budget;
    ItemFacts facts;
    request.facts = &facts;
    EXPECT_EQ(DecodeOggOpus(&request), c.result);
    EXPECT_TRUE(facts.notes.empty()) << NoteTextEnglish(facts.notes.front());
    // Whatever it took is back.
    EXPECT_EQ(budget.Free(), (64u << 20) - other.Held());
    if (c.result == RESULT_CONVERTED && !c.spec.tagsPacket.empty()) {
      const Bytes wav = test::ReadFileBytes(Out());
      EXPECT_NE(std::search(wav.begin(), wav.end(), cover.data.begin(), cover.data.begin() + 64),
                wav.end())
          << "the picture was not carried";
    } else if (c.result != RESULT_CONVERTED) {
      EXPECT_EQ(Entries(), kInputOnly);
    }
  }
}

// Each integer decode is the float32 decode put through the float-to-integer rule (scale,
// clip, truncate toward zero); float64 widens float32 exactly. The header is the fixed
// 44-byte layout.
TEST_F(DecodePipeline, SixOutputFormats) {
  ASSERT_TRUE(test::WriteFileBytes(In(), StreamFile()));
  DecodeOptions options;
  options.outputFormat = SAMPLE_FLOAT32;
  ASSERT_EQ(DecodeFile(In(), &options), RESULT_CONVERTED);
  const auto reference = test::ReadWav(Out());
  ASSERT_TRUE(reference.ok);

  for (int32_t format = SAMPLE_INT8; format <= SAMPLE_FLOAT64; ++format) {
    options.outputFormat = format;
    ASSERT_EQ(DecodeFile(In(), &options), RESULT_CONVERTED) << format;
    const Bytes bytes = test::ReadFileBytes(Out());
    ASSERT_GE(bytes.size(), 44u);
    const auto u16 = [&](size_t at) { return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const uint32_t bits = BitsPerSample(format);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), format >= SAMPLE_FLOAT32 ? 3u : 1u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(28), 48000u * 2 * bits / 8);
    EXPECT_EQ(u16(32), 2 * bits / 8);
    EXPECT_EQ(u16(34), bits);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(40), bytes.size() - 44);

    const auto wav = test::ReadWav(Out());
    ASSERT_EQ(wav.samples.size(), reference.samples.size()) << format;
    const double scale = format == SAMPLE_FLOAT32 || format == SAMPLE_FLOAT64
                             ? 1.0
                             : std::ldexp(1.0, static_cast<int>(bits) - 1);
    size_t mismatches = 0;
    for (size_t i = 0; i < wav.samples.size(); ++i) {
      double expected = reference.samples[i];
      if (scale != 1.0) {
        double x = expected * scale;
        x = x > scale - 1 ? scale - 1 : (x < -scale ? -scale : x);
        expected = std::trunc(x) / scale;
      }
      if (wav.samples[i] != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << "format " << format;
  }
}

}  // namespace
}  // namespace tonmerle
