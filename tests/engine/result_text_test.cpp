// Every result code and left-out reason has a text in both languages, and the codes that
// mean different things to the two pipelines read differently.
#include "engine/result_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "audio/audio_source.h"

namespace tonmerle {
namespace {

TEST(ResultText, EveryCodeOfBothPipelinesHasItsOwnText) {
  const std::string unknownEnglish = ResultTextEnglish(99, KIND_ENCODE);
  const std::string unknownJapanese = ResultTextJapanese(99, KIND_ENCODE);
  EXPECT_EQ(ResultTextEnglish(-7, KIND_DECODE), unknownEnglish);
  // The codes each pipeline can give (plus -1 for an item never started).
  const std::set<ResultCode> encode = {-1, 0, 1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14};
  const std::set<ResultCode> decode = {-1, 0, 1, 2, 3, 5, 6, 7, 8, 9, 11, 12, 13, 15};
  for (ConversionKind kind : {KIND_ENCODE, KIND_DECODE}) {
    const auto& codes = kind == KIND_ENCODE ? encode : decode;
    std::set<std::string> english, japanese;
    for (ResultCode code : codes) {
      SCOPED_TRACE(std::to_string(kind) + ":" + std::to_string(code));
      const std::string e = ResultTextEnglish(code, kind);
      const std::string j = ResultTextJapanese(code, kind);
      EXPECT_NE(e, unknownEnglish);
      EXPECT_NE(j, unknownJapanese);
      english.insert(e);
      japanese.insert(j);
    }
    EXPECT_EQ(english.size(), codes.size());
    EXPECT_EQ(japanese.size(), codes.size());
  }
  EXPECT_STRNE(ResultTextEnglish(RESULT_STREAM, KIND_ENCODE),
               ResultTextEnglish(RESULT_STREAM, KIND_DECODE));
  EXPECT_STRNE(ResultTextJapanese(RESULT_STREAM, KIND_ENCODE),
               ResultTextJapanese(RESULT_STREAM, KIND_DECODE));
  // A code the pipeline of that kind never gives is not dressed up as a reason.
  EXPECT_EQ(ResultTextEnglish(RESULT_BAD_HEADER, KIND_ENCODE), unknownEnglish);
}

// The detail beside a failure to create or write the output gives each reason its own
// text in both languages; other codes, and no detail, keep the result's own text.
TEST(FailureText, EachOutputReasonReadsDifferently) {
  const int32_t details[] = {EACCES,
                             ENOSPC,
                             EFBIG,
                             ENAMETOOLONG,
                             EROFS,
                             DETAIL_WAV_LIMIT,
                             DETAIL_LINK_OUTSIDE,
                             DETAIL_NOT_A_FILE,
                             EPIPE,
                             EMFILE,
                             ENOTDIR,
                             ENOENT};
  for (ConversionKind kind : {KIND_ENCODE, KIND_DECODE}) {
    for (ResultCode code : {RESULT_OUTPUT_CREATE, RESULT_WRITE}) {
      SCOPED_TRACE(std::to_string(kind) + ":" + std::to_string(code));
      EXPECT_EQ(FailureTextEnglish(code, kind, DETAIL_NONE), ResultTextEnglish(code, kind));
      EXPECT_EQ(FailureTextJapanese(code, kind, DETAIL_NONE), ResultTextJapanese(code, kind));
      std::set<std::string> english, japanese;
      for (int32_t detail : details) {
        english.insert(FailureTextEnglish(code, kind, detail));
        japanese.insert(FailureTextJapanese(code, kind, detail));
      }
      EXPECT_EQ(english.size(), std::size(details));
      EXPECT_EQ(japanese.size(), std::size(details));
      // The generic guess at the cause gives way to the known one.
      EXPECT_EQ(FailureTextEnglish(code, kind, EFBIG).find("disk full"), std::string::npos);
      // Another system error is named in English, never dropped.
      EXPECT_NE(FailureTextEnglish(code, kind, EIO).find(std::strerror(EIO)), std::string::npos);
    }
  }
  const std::string limit = FailureTextEnglish(RESULT_WRITE, KIND_DECODE, DETAIL_WAV_LIMIT);
  for (const char* way : {"4 GiB", "--trim", "sample format"}) {
    EXPECT_NE(limit.find(way), std::string::npos) << way;
  }
  EXPECT_NE(FailureTextEnglish(RESULT_OUTPUT_CREATE, KIND_ENCODE, DETAIL_LINK_OUTSIDE)
                .find("the output is a link to a place outside the folder being converted"),
            std::string::npos);
  EXPECT_EQ(FailureTextEnglish(RESULT_DECODE, KIND_DECODE, ENOSPC),
            ResultTextEnglish(RESULT_DECODE, KIND_DECODE));
}

// A failed read of a source names what was wrong with it; those details mean nothing
// beside another result.
TEST(FailureText, EachInputReasonReadsDifferently) {
  std::set<std::string> english, japanese;
  const int32_t details[] = {DETAIL_NONE, DETAIL_INPUT_SHORT, DETAIL_AUDIO_MD5,
                             DETAIL_INPUT_DAMAGED};
  for (int32_t detail : details) {
    english.insert(FailureTextEnglish(RESULT_READ, KIND_ENCODE, detail));
    japanese.insert(FailureTextJapanese(RESULT_READ, KIND_ENCODE, detail));
  }
  EXPECT_EQ(english.size(), std::size(details));
  EXPECT_EQ(japanese.size(), std::size(details));
  EXPECT_NE(FailureTextEnglish(RESULT_READ, KIND_ENCODE, DETAIL_AUDIO_MD5).find("MD5"),
            std::string::npos);
  EXPECT_EQ(FailureTextEnglish(RESULT_WRITE, KIND_ENCODE, DETAIL_AUDIO_MD5),
            ResultTextEnglish(RESULT_WRITE, KIND_ENCODE));
}

// A chained file whose links differ in channels or rate says which; those details mean
// nothing beside another result or for an encode.
TEST(FailureText, ChainedStreamsOfAnotherFormatSaySo) {
  std::set<std::string> english, japanese;
  const int32_t details[] = {DETAIL_NONE, DETAIL_CHAIN_CHANNELS, DETAIL_CHAIN_RATE};
  for (int32_t detail : details) {
    english.insert(FailureTextEnglish(RESULT_DECODER_SETUP, KIND_DECODE, detail));
    japanese.insert(FailureTextJapanese(RESULT_DECODER_SETUP, KIND_DECODE, detail));
  }
  EXPECT_EQ(english.size(), std::size(details));
  EXPECT_EQ(japanese.size(), std::size(details));
  EXPECT_NE(FailureTextEnglish(RESULT_DECODER_SETUP, KIND_DECODE, DETAIL_CHAIN_CHANNELS)
                .find("channel count"),
            std::string::npos);
  EXPECT_NE(
      FailureTextEnglish(RESULT_DECODER_SETUP, KIND_DECODE, DETAIL_CHAIN_RATE).find("sample rate"),
      std::string::npos);
  EXPECT_EQ(FailureTextEnglish(RESULT_DECODE, KIND_DECODE, DETAIL_CHAIN_RATE),
            ResultTextEnglish(RESULT_DECODE, KIND_DECODE));
  EXPECT_EQ(FailureTextEnglish(RESULT_ENCODER_SETUP, KIND_ENCODE, DETAIL_CHAIN_RATE),
            ResultTextEnglish(RESULT_ENCODER_SETUP, KIND_ENCODE));
}

// No file handle left is named beside any failure, in both languages.
TEST(FailureText, NoFileHandleLeftIsNamedBesideAnyResult) {
  for (ConversionKind kind : {KIND_ENCODE, KIND_DECODE}) {
    for (ResultCode code : {RESULT_INPUT_OPEN, RESULT_OUTPUT_CREATE, RESULT_READ, RESULT_WRITE}) {
      for (int32_t detail : {EMFILE, ENFILE}) {
        SCOPED_TRACE(std::to_string(kind) + ":" + std::to_string(code) + ":" +
                     std::to_string(detail));
        EXPECT_NE(FailureTextEnglish(code, kind, detail).find("too many files open"),
                  std::string::npos);
        EXPECT_NE(FailureTextJapanese(code, kind, detail).find("開いているファイルが多すぎます"),
                  std::string::npos);
      }
    }
  }
}

TEST(LeftOutText, EveryReasonHasItsOwnText) {
  std::set<std::string> english, japanese;
  const LeftOutReason reasons[] = {
      LEFT_OUT_NO_EXTENSION,    LEFT_OUT_EXTENSION,      LEFT_OUT_NOT_WAV,
      LEFT_OUT_NOT_OPUS,        LEFT_OUT_INPUT_OF_OTHER, LEFT_OUT_SAME_OUTPUT,
      LEFT_OUT_CANNOT_OPEN,     LEFT_OUT_TRUNCATED,      LEFT_OUT_NOT_AUDIO,
      LEFT_OUT_EMPTY_STREAM,    LEFT_OUT_STREAM_KIND,    LEFT_OUT_PAIRED,
      LEFT_OUT_LINK_TO_FOLDER,  LEFT_OUT_DANGLING_LINK,  LEFT_OUT_OUTPUT_KIND,
      LEFT_OUT_FOLDER_NOT_MADE, LEFT_OUT_SAMPLE_RATE,    LEFT_OUT_CODING};
  for (LeftOutReason reason : reasons) {
    english.insert(LeftOutTextEnglish(reason));
    japanese.insert(LeftOutTextJapanese(reason));
  }
  EXPECT_EQ(english.size(), std::size(reasons));
  EXPECT_EQ(japanese.size(), std::size(reasons));
  EXPECT_NE(LeftOutTextEnglish(static_cast<LeftOutReason>(42)), nullptr);
  // The rate rule's text gives the rule's bounds.
  const std::string rates = LeftOutTextEnglish(LEFT_OUT_SAMPLE_RATE);
  EXPECT_NE(rates.find(std::to_string(kLowestSourceRate) + " to " +
                       std::to_string(kHighestSourceRate) + " Hz"),
            std::string::npos)
      << rates;
}

// A source refused for its rate, or one that holds no audio, says so in both languages;
// those details mean nothing beside another result.
TEST(FailureText, SourceRateAndNoAudioHaveTheirReasons) {
  EXPECT_EQ(FailureTextEnglish(RESULT_INPUT_OPEN, KIND_ENCODE, DETAIL_SAMPLE_RATE),
            LeftOutTextEnglish(LEFT_OUT_SAMPLE_RATE));
  EXPECT_EQ(FailureTextJapanese(RESULT_INPUT_OPEN, KIND_ENCODE, DETAIL_SAMPLE_RATE),
            LeftOutTextJapanese(LEFT_OUT_SAMPLE_RATE));
  EXPECT_NE(FailureTextEnglish(RESULT_INPUT_OPEN, KIND_ENCODE, DETAIL_CODED_STREAM)
                .find("reads from a file, not from a pipe"),
            std::string::npos);
  EXPECT_NE(FailureTextJapanese(RESULT_INPUT_OPEN, KIND_ENCODE, DETAIL_CODED_STREAM)
                .find("パイプからは読めない"),
            std::string::npos);
  EXPECT_EQ(FailureTextEnglish(RESULT_CONVERT, KIND_ENCODE, DETAIL_NO_AUDIO),
            "the file holds no audio");
  EXPECT_EQ(FailureTextJapanese(RESULT_CONVERT, KIND_ENCODE, DETAIL_NO_AUDIO),
            "ファイルに音声がありません");
  EXPECT_EQ(FailureTextEnglish(RESULT_READ, KIND_ENCODE, DETAIL_NO_AUDIO),
            ResultTextEnglish(RESULT_READ, KIND_ENCODE));
  EXPECT_EQ(FailureTextEnglish(RESULT_CONVERT, KIND_ENCODE, DETAIL_SAMPLE_RATE),
            ResultTextEnglish(RESULT_CONVERT, KIND_ENCODE));
}

// Memory running out beside RESULT_CONVERT has its own wording.
TEST(FailureText, OutOfMemoryHasItsOwnWording) {
  EXPECT_EQ(FailureTextEnglish(RESULT_CONVERT, KIND_ENCODE, ENOMEM), "out of memory");
  EXPECT_EQ(FailureTextJapanese(RESULT_CONVERT, KIND_DECODE, ENOMEM), "メモリが不足しています");
}

}  // namespace
}  // namespace tonmerle
