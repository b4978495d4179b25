// Outputs that already exist, or whose names push the file system's limits, through the
// real pipelines: a replaced output keeps its protection, a link keeps leading to the new
// file, a protected output is refused before any work, a path changed during the item
// cannot send the output elsewhere, and a name is judged before the conversion rather
// than by the final rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "platform/file.h"
#include "tests/fault/fault_support.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Counts the item's progress reports. Every item ends with one report of its whole
// length; an item refused before any work makes that one alone.
struct Reports {
  uint32_t count = 0;
  static int32_t Count(uint32_t, uint32_t, void* context) {
    ++static_cast<Reports*>(context)->count;
    return 1;
  }
};

ResultCode Convert(const ConversionItem& item, ProgressCallback progress, void* context,
                   int32_t* detail = nullptr) {
  if (item.kind == KIND_ENCODE) {
    EncodeOptions options;
    options.complexity = 1;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = progress;
    request.context = context;
    request.detail = detail;
    return EncodeOggOpus(&request);
  }
  DecodeRequest request;
  request.item = &item;
  request.progress = progress;
  request.context = context;
  request.detail = detail;
  return DecodeOggOpus(&request);
}

ResultCode Convert(const ConversionItem& item, Reports* reports, int32_t* detail = nullptr) {
  return Convert(item, &Reports::Count, reports, detail);
}

// One small input of the kind under test ("in.wav" or "in.opus") and an output folder.
class ExistingOutputTest : public testing::TestWithParam<ConversionKind> {
 protected:
  void SetUp() override {
    kind_ = GetParam();
    const bool encode = kind_ == KIND_ENCODE;
    if (encode) {
      ASSERT_TRUE(WriteNoiseWav(dir_ / "in.wav", 4800));
    } else {
      ASSERT_TRUE(WriteNoiseWav(dir_ / "src.tmp", 4800));
      ASSERT_TRUE(EncodeWith(dir_ / "src.tmp", dir_ / "in.opus"));
      fs::remove(dir_ / "src.tmp");
    }
    input_ = dir_ / (encode ? "in.wav" : "in.opus");
    fs::create_directories(Out());
  }

  fs::path Out() const { return dir_ / "out"; }
  std::string Extension() const { return kind_ == KIND_ENCODE ? ".opus" : ".wav"; }
  ConversionItem Item(const fs::path& output) const {
    ConversionItem item;
    item.kind = kind_;
    item.inputPath = input_;
    item.outputPath = output;
    return item;
  }

  test::TempDir dir_;
  ConversionKind kind_ = KIND_ENCODE;
  fs::path input_;
};

TEST_P(ExistingOutputTest, ReplacedOutputKeepsItsModeAndALinkKeepsLeadingToIt) {
  const fs::path output = Out() / ("private" + Extension());
  ASSERT_TRUE(test::WriteFileBytes(output, {1, 2, 3}));
  ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
  Reports reports;
  EXPECT_EQ(Convert(Item(output), &reports), RESULT_CONVERTED);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(st.st_size, 3);

  const fs::path link = Out() / ("link" + Extension());
  fs::create_symlink(output.filename(), link);
  EXPECT_EQ(Convert(Item(link), &reports), RESULT_CONVERTED);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), output.filename());
  EXPECT_EQ(test::ReadFileBytes(link), test::ReadFileBytes(output));
  EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Entries(Out()), (std::vector<std::string>{link.filename(), output.filename()}));
}

// A planted link that leads out of the output root, and a FIFO or a device under the
// output's name, fail with 7 and a detail before any work; nothing is written anywhere.
TEST_P(ExistingOutputTest, LinksOutOfTheRootAndSpecialFilesFailBeforeAnyWork) {
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  ASSERT_TRUE(test::WriteFileBytes(victim / "precious.txt", {'k', 'e', 'e', 'p'}));
  const FileIdentity before = Identify(victim / "precious.txt");
  const fs::path song = Out() / ("song" + Extension());
  fs::create_symlink("../victim/precious.txt", song);
  const fs::path fresh = Out() / ("fresh" + Extension());
  fs::create_symlink("../victim/fresh.wav", fresh);
  const fs::path fifo = Out() / ("fifo" + Extension());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    fs::path output;
    int32_t detail;
  };
  for (const Case& c : {Case{song, DETAIL_LINK_OUTSIDE}, Case{fresh, DETAIL_LINK_OUTSIDE},
                        Case{fifo, DETAIL_NOT_A_FILE}}) {
    SCOPED_TRACE(c.output.filename());
    for (const fs::path& root : {Out(), fs::path()}) {
      ConversionItem item = Item(c.output);
      item.outputRoot = root;
      Reports reports;
      int32_t detail = DETAIL_NONE;
      EXPECT_EQ(Convert(item, &reports, &detail), RESULT_OUTPUT_CREATE);
      EXPECT_EQ(detail, c.detail);
      EXPECT_EQ(reports.count, 1u);
    }
  }
  EXPECT_TRUE(Identify(victim / "precious.txt") == before);
  EXPECT_EQ(Entries(victim), std::vector<std::string>{"precious.txt"});
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(Entries(Out()), (std::vector<std::string>{"fifo" + Extension(), "fresh" + Extension(),
                                                      "song" + Extension()}));

  // The same link is followed when the named folder holds its target.
  ConversionItem inside = Item(song);
  inside.outputRoot = dir_.path();
  Reports reports;
  EXPECT_EQ(Convert(inside, &reports), RESULT_CONVERTED);
  EXPECT_TRUE(fs::is_symlink(song));
  EXPECT_GT(fs::file_size(victim / "precious.txt"), 4u);
}

// Entries on the output's path renamed by someone else while the item runs (its folder
// swapped for a link to another folder, or a link put at its name): the output lands in
// the folder that was checked, nothing outside the root changes, and no temporary file
// stays behind.
TEST_P(ExistingOutputTest, ChangesOnThePathDuringTheItemStayInside) {
  const std::string name = "song" + Extension();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(test::WriteFileBytes(outside / name, {'k', 'e', 'e', 'p'}));
  const FileIdentity kept = Identify(outside / name);
  // At the item's third report, when its output is being written: `moved` (if any) is
  // renamed aside and `linked` made a link to `to`.
  struct Swap {
    fs::path moved, linked, to;
    uint32_t reports = 0;
    static int32_t Report(uint32_t, uint32_t, void* context) {
      auto* self = static_cast<Swap*>(context);
      if (++self->reports == 3) {
        std::error_code error;
        if (!self->moved.empty()) fs::rename(self->moved, self->moved.string() + ".moved", error);
        fs::create_symlink(self->to, self->linked, error);
      }
      return 1;
    }
  };
  const fs::path album = Out() / "album";
  struct Case {
    const char* what;
    Swap swap;
    fs::path written;
  };
  const Case cases[] = {
      {"folder swapped for a link", {album, album, outside}, Out() / "album.moved" / name},
      {"link put at the name", {{}, album / name, outside / name}, album / name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Out());
    fs::create_directories(album);
    ConversionItem item = Item(album / name);
    item.outputRoot = Out();
    Swap swap = c.swap;
    EXPECT_EQ(Convert(item, &Swap::Report, &swap), RESULT_CONVERTED);
    EXPECT_GT(swap.reports, 3u);
    EXPECT_TRUE(Identify(outside / name) == kept);
    EXPECT_EQ(Entries(outside), std::vector<std::string>{name});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.written)));
    EXPECT_GT(fs::file_size(c.written), 44u);
    for (const auto& entry : fs::recursive_directory_iterator(Out())) {
      EXPECT_NE(entry.path().filename().string().rfind(kTemporaryPrefix, 0), 0u) << entry.path();
    }
  }
}

// A write-protected output fails with 7 before any work and stays as it was. As root
// (who may write anything) the conversion runs in a child that has given up its
// privileges; a writable output beside it shows that the child can otherwise convert.
TEST_P(ExistingOutputTest, WriteProtectedOutputFailsBeforeAnyWork) {
  const fs::path locked = Out() / ("locked" + Extension());
  const fs::path open = Out() / ("open" + Extension());
  ASSERT_TRUE(test::WriteFileBytes(locked, {4, 4, 4}));
  ASSERT_TRUE(test::WriteFileBytes(open, {5}));
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const fs::path& p : {Out(), locked, open}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNoGroup), 0);
    }
  }
  const FileIdentity before = Identify(locked);
  int status = 0;
  const std::vector<int32_t> values = RunInChild(
      [&]() -> std::vector<int32_t> {
        if (root && (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) return {};
        Reports openReports;
        Reports lockedReports;
        const ResultCode openResult = Convert(Item(open), &openReports);
        const ResultCode lockedResult = Convert(Item(locked), &lockedReports);
        return {openResult, lockedResult, static_cast<int32_t>(lockedReports.count)};
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (values.size() != 3 || values[0] != RESULT_CONVERTED) {
    GTEST_SKIP() << "no unprivileged user can convert in " << Out();
  }
  EXPECT_EQ(values[1], RESULT_OUTPUT_CREATE);
  EXPECT_EQ(values[2], 1);  // only the closing report: no work was done
  EXPECT_TRUE(Identify(locked) == before);
  EXPECT_EQ(Entries(Out()), (std::vector<std::string>{locked.filename(), open.filename()}));
}

// A 250-byte name converts; a 256-byte one cannot exist and fails with 7 before any work,
// leaving nothing.
TEST_P(ExistingOutputTest, NameLengthIsJudgedBeforeAnyWork) {
  const std::string extension = Extension();
  const fs::path fits = Out() / (std::string(250 - extension.size(), 'a') + extension);
  const fs::path tooLong = Out() / (std::string(256 - extension.size(), 'b') + extension);
  Reports reports;
  EXPECT_EQ(Convert(Item(fits), &reports), RESULT_CONVERTED);
  EXPECT_GT(reports.count, 2u);
  EXPECT_GT(fs::file_size(fits), 44u);
  Reports none;
  EXPECT_EQ(Convert(Item(tooLong), &none), RESULT_OUTPUT_CREATE);
  EXPECT_EQ(none.count, 1u);
  EXPECT_EQ(Entries(Out()), std::vector<std::string>{fits.filename()});
}

INSTANTIATE_TEST_SUITE_P(Pipelines, ExistingOutputTest, testing::Values(KIND_ENCODE, KIND_DECODE),
                         [](const auto& p) {
                           return std::string(p.param == KIND_ENCODE ? "Encode" : "Decode");
                         });

}  // namespace
}  // namespace tonmerle::fault
