// Failures to create or write an output, provoked for real through the pipelines: each
// ends with its code (7 or 12), the system's error beside it, and a text that names the
// reason, and leaves nothing behind. A refusal that needs another user or a mount runs
// in a child process.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/result_text.h"
#include "tests/fault/fault_support.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr int32_t kUnavailable = -1000;  // the child could not set up its refusal

// Result and detail of one conversion of `input` into `output`.
std::vector<int32_t> Convert(ConversionKind kind, const fs::path& input, const fs::path& output) {
  ConversionItem item;
  item.kind = kind;
  item.inputPath = input;
  item.outputPath = output;
  int32_t detail = DETAIL_NONE;
  ResultCode result;
  if (kind == KIND_ENCODE) {
    // Constant 192 kbit/s: four seconds make about 96 KiB of Ogg Opus.
    EncodeOptions options;
    options.complexity = 1;
    options.bitRate = 192000;
    options.vbrMode = 1;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    request.detail = &detail;
    result = EncodeOggOpus(&request);
  } else {
    DecodeRequest request;
    request.item = &item;
    request.detail = &detail;
    result = DecodeOggOpus(&request);
  }
  return {result, detail};
}

// An input whose output passes 64 KiB ("in.wav": four seconds, or "in.opus": one second
// that decodes to 192 KB) and an output folder.
class FailureReasonTest : public testing::TestWithParam<ConversionKind> {
 protected:
  void SetUp() override {
    kind_ = GetParam();
    if (kind_ == KIND_ENCODE) {
      input_ = dir_ / "in.wav";
      ASSERT_TRUE(WriteNoiseWav(input_, 4 * 48000));
    } else {
      input_ = dir_ / "in.opus";
      ASSERT_TRUE(WriteNoiseWav(dir_ / "src.tmp", 48000));
      ASSERT_TRUE(EncodeWith(dir_ / "src.tmp", input_));
      fs::remove(dir_ / "src.tmp");
    }
    fs::create_directories(Out());
  }

  fs::path Out() const { return dir_ / "out"; }
  fs::path Output(const std::string& stem = "out") const {
    return Out() / (stem + (kind_ == KIND_ENCODE ? ".opus" : ".wav"));
  }

  // The failure as the item ends with it: code, detail, and a text naming the reason in
  // both languages; nothing is left in the output folder.
  void ExpectReason(const std::vector<int32_t>& got, ResultCode code, int32_t detail,
                    const std::string& english, const std::string& japanese) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], code);
    EXPECT_EQ(got[1], detail);
    const std::string e = FailureTextEnglish(got[0], kind_, got[1]);
    const std::string j = FailureTextJapanese(got[0], kind_, got[1]);
    EXPECT_NE(e.find(english), std::string::npos) << e;
    EXPECT_NE(j.find(japanese), std::string::npos) << j;
    EXPECT_TRUE(Entries(Out()).empty());
  }

  test::TempDir dir_;
  ConversionKind kind_ = KIND_ENCODE;
  fs::path input_;
};

TEST_P(FailureReasonTest, NameTooLong) {
  const std::string extension = kind_ == KIND_ENCODE ? ".opus" : ".wav";
  const fs::path output = Out() / (std::string(256 - extension.size(), 'n') + extension);
  ExpectReason(Convert(kind_, input_, output), RESULT_OUTPUT_CREATE, ENAMETOOLONG,
               "cannot create the output file: the name is too long", "ファイル名");
}

// A folder the user may not write to. Root writes anywhere, so as root the conversion
// runs as "nobody".
TEST_P(FailureReasonTest, NoPermission) {
  ASSERT_EQ(::chmod(Out().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  int status = 0;
  const std::vector<int32_t> got = RunInChild(
      [&]() -> std::vector<int32_t> {
        if (root && (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) return {kUnavailable};
        return Convert(kind_, input_, Output());
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got.size() == 1) GTEST_SKIP() << "cannot give up root here";
  ExpectReason(got, RESULT_OUTPUT_CREATE, EACCES, "cannot create the output file: no permission",
               "権限");
}

// The process's file size limit (what a file system's own limit looks like to a writer).
TEST_P(FailureReasonTest, FileSizeLimit) {
  int status = 0;
  const std::vector<int32_t> got = RunInChild(
      [&]() -> std::vector<int32_t> {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return {kUnavailable};
        return Convert(kind_, input_, Output());
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got.size(), 2u);
  ExpectReason(got, RESULT_WRITE, EFBIG, "writing the output file failed: the file system's",
               "サイズの上限");
}

// A full disk: a 64 KiB tmpfs over the output folder, mounted in a mount namespace of the
// child's own (this needs the right to mount; without it there is nothing to test).
TEST_P(FailureReasonTest, NoSpaceLeft) {
  int status = 0;
  const std::vector<int32_t> got = RunInChild(
      [&]() -> std::vector<int32_t> {
        if (::unshare(CLONE_NEWNS) != 0) return {kUnavailable};
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return {kUnavailable};
        }
        if (::mount("tonmerle-test", Out().c_str(), "tmpfs", 0, "size=64k") != 0) {
          return {kUnavailable};
        }
        std::vector<int32_t> values = Convert(kind_, input_, Output());
        values.push_back(static_cast<int32_t>(Entries(Out()).size()));
        ::umount(Out().c_str());
        return values;
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got.size() == 1) GTEST_SKIP() << "no right to mount a small file system here";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], 0) << "files left in the full folder";
  ExpectReason({got[0], got[1]}, RESULT_WRITE, ENOSPC,
               "writing the output file failed: no space left", "空き容量");
}

INSTANTIATE_TEST_SUITE_P(Pipelines, FailureReasonTest, testing::Values(KIND_ENCODE, KIND_DECODE),
                         [](const auto& p) {
                           return std::string(p.param == KIND_ENCODE ? "Encode" : "Decode");
                         });

}  // namespace
}  // namespace tonmerle::fault
