// The rules both pipelines apply: the channel request, the output path check and the
// progress reports.
#include "pipeline/rules.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

// A request of 0 keeps the count, a positive one is an upper limit, and a negative one asks for
// exactly that many. So 6 channels with request 2 give 2, while 2 channels with request 6 stay at
// 2. A result of 0 means the request cannot be met.
TEST(ChannelsForRequest, KeepsCapsOrFixesTheCountAndUpMixesOnlyToStereo) {
  struct Case {
    int64_t available;
    int32_t request;
    int64_t expected;
  };
  // The exact requests show the limit on up-mixing: 1 channel with -2 gives 2, but 2 channels with
  // -3 give 0. INT32_MIN is there because its positive value does not fit into 32 bits, so
  // negating it in that type would overflow.
  const Case cases[] = {
      {6, 0, 6},  {6, 2, 2},  {2, 6, 2},        {1, -2, 2},        {6, -1, 1},
      {6, -6, 6}, {2, -3, 0}, {1, -3, 0},       {6, -7, 0},        {0, 0, 0},
      {0, 2, 0},  {0, -2, 2}, {255, -255, 255}, {3, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelsForRequest(c.available, c.request), c.expected)
        << c.available << " channels, request " << c.request;
  }
}

// An empty root stands for the output's own folder, which is what the tests without links rely on.
ConversionItem ItemFor(const std::filesystem::path& output,
                       const std::filesystem::path& root = std::filesystem::path()) {
  ConversionItem item;
  item.outputPath = output;
  item.outputRoot = root;
  return item;
}

TEST(CheckOutputPath, SkipsWhatExistsOnlyWhenAskedAndRefusesAFolder) {
  test::TempDir dir;
  const auto file = dir / "out.wav";
  ASSERT_TRUE(test::WriteFileBytes(file, {1, 2, 3}));
  const auto folder = dir / "folder.wav";
  std::filesystem::create_directory(folder);
  const auto missing = dir / "missing.wav";

  for (bool skip : {false, true}) {
    // 99 is a marker: if it is still there after the call, the check did not write a detail.
    int32_t detail = 99;
    EXPECT_EQ(CheckOutputPath(ItemFor(missing), skip, &detail), RESULT_CONVERTED);
    EXPECT_EQ(detail, 99) << "left alone when clear";
  }
  EXPECT_EQ(CheckOutputPath(ItemFor(file), false, nullptr), RESULT_CONVERTED);
  EXPECT_EQ(CheckOutputPath(ItemFor(file), true, nullptr), RESULT_SKIPPED);
  EXPECT_EQ(CheckOutputPath(ItemFor(folder), false, nullptr), RESULT_OUTPUT_CREATE);
  // Skipping is decided by whether the name exists, before its type matters, so the same folder is
  // an error without `skip` and a skipped item with it.
  EXPECT_EQ(CheckOutputPath(ItemFor(folder), true, nullptr), RESULT_SKIPPED);
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "nothing is touched";

  // A name the job builder found taken by an input in another case counts as existing,
  // even where nothing stands under it.
  ConversionItem taken = ItemFor(missing);
  taken.outputNameTaken = true;
  EXPECT_EQ(CheckOutputPath(taken, true, nullptr), RESULT_SKIPPED);
  EXPECT_EQ(CheckOutputPath(taken, false, nullptr), RESULT_OUTPUT_CREATE);
}

// A link at the output is followed only to a file inside the output root (a dangling one
// to a file still to be made there); device nodes, FIFOs and sockets are never replaced,
// behind a link or not. Nothing is touched by the check.
TEST(CheckOutputPath, FollowsLinksOnlyToFilesInsideTheRootAndNeverReplacesSpecialFiles) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  // `root` and `victim` are siblings, so any "../victim" target leaves the root while still
  // staying inside the temporary folder.
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "victim");
  ASSERT_TRUE(test::WriteFileBytes(dir / "victim/precious.txt", {'p'}));
  ASSERT_TRUE(test::WriteFileBytes(root / "sub/kept.wav", {1}));
  ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0644), 0);
  // A folder link inside the root that leads out of it. A path through "away" looks as if it were
  // inside, so comparing path text alone would accept "through-folder.wav".
  fs::create_directory_symlink("../victim", root / "away");
  const std::pair<const char*, std::string> links[] = {
      {"inside.wav", "sub/kept.wav"},
      {"chain.wav", "inside.wav"},
      {"absolute.wav", (root / "sub/kept.wav").string()},
      {"dangling.wav", "sub/later.wav"},
      {"outside.wav", "../victim/precious.txt"},
      {"absolute-out.wav", (dir / "victim/precious.txt").string()},
      {"dangling-out.wav", "../victim/later.wav"},
      {"through-folder.wav", "away/precious.txt"},
      {"chain-out.wav", "outside.wav"},
      {"device.wav", "/dev/null"},
      {"to-fifo.wav", "fifo.wav"},
      {"to-folder.wav", "sub"},
      {"loop-a.wav", "loop-b.wav"},
      {"loop-b.wav", "loop-a.wav"},
  };
  // Making a link does not require its target to exist, which allows the dangling and looping
  // ones. Relative targets are resolved from the folder of the link, here `root`.
  for (const auto& [name, target] : links) fs::create_symlink(target, root / name);

  struct Case {
    const char* name;
    ResultCode result;
    int32_t detail;
  };
  // A detail of 99 again means "not written". "/dev/null" lies outside the root and is reported as
  // such, not by its type; "to-fifo.wav" stays inside, so there the type is the reason. The loop
  // passes on the system's ELOOP.
  const Case cases[] = {
      {"inside.wav", RESULT_CONVERTED, 99},
      {"chain.wav", RESULT_CONVERTED, 99},
      {"absolute.wav", RESULT_CONVERTED, 99},
      {"dangling.wav", RESULT_CONVERTED, 99},
      {"outside.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"absolute-out.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"dangling-out.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"through-folder.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"chain-out.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"device.wav", RESULT_OUTPUT_CREATE, DETAIL_LINK_OUTSIDE},
      {"fifo.wav", RESULT_OUTPUT_CREATE, DETAIL_NOT_A_FILE},
      {"to-fifo.wav", RESULT_OUTPUT_CREATE, DETAIL_NOT_A_FILE},
      {"to-folder.wav", RESULT_OUTPUT_CREATE, DETAIL_NONE},
      {"loop-a.wav", RESULT_OUTPUT_CREATE, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms must agree because every link in the table stands directly in `root`.
    for (const fs::path& given : {root, fs::path()}) {  // named, or the output's own folder
      int32_t detail = 99;
      EXPECT_EQ(CheckOutputPath(ItemFor(root / c.name, given), false, &detail), c.result);
      EXPECT_EQ(detail, c.detail);
      // A link counts as existing by its own name, so even dangling and looping ones are skipped.
      EXPECT_EQ(CheckOutputPath(ItemFor(root / c.name, given), true, &detail), RESULT_SKIPPED);
    }
  }
  // A socket, and as root a device node, under the output's name.
  std::vector<fs::path> special;
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unixSocket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (root / "socket.wav").string();
  // The path must be strictly shorter than the field: `address` starts zeroed, and the byte left
  // over ends the string.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(unixSocket);
  // Closing the socket does not remove its name, so the file is still there to be checked.
  special.push_back(root / "socket.wav");
  // Making a device node needs privileges. Where the call fails, that case is left out and the
  // test goes on with the socket alone.
  if (::mknod((root / "null.wav").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    special.push_back(root / "null.wav");
  }
  for (const fs::path& output : special) {
    int32_t detail = 0;
    EXPECT_EQ(CheckOutputPath(ItemFor(output, root), false, &detail), RESULT_OUTPUT_CREATE)
        << output;
    EXPECT_EQ(detail, DETAIL_NOT_A_FILE) << output;
  }

  // The root is the folder named, not the output's own: a link from a subfolder up to
  // its parent stays inside the named folder and leaves the subfolder.
  ASSERT_TRUE(test::WriteFileBytes(root / "top.wav", {2}));
  // The target is resolved from `sub`, so it is `root / "top.wav"`. The same link is accepted with
  // `root` as the named folder and refused with `sub`, whose trailing slash must not change the
  // outcome.
  fs::create_symlink("../top.wav", root / "sub/up.wav");
  EXPECT_EQ(CheckOutputPath(ItemFor(root / "sub/up.wav", root), false, nullptr), RESULT_CONVERTED);
  int32_t detail = 0;
  EXPECT_EQ(CheckOutputPath(ItemFor(root / "sub/up.wav", root / "sub/"), false, &detail),
            RESULT_OUTPUT_CREATE);
  EXPECT_EQ(detail, DETAIL_LINK_OUTSIDE);

  // The checks above must not have written through a link, created the dangling link's target or
  // replaced the FIFO.
  EXPECT_EQ(test::ReadFileBytes(dir / "victim/precious.txt"), std::vector<unsigned char>{'p'});
  EXPECT_FALSE(fs::exists(root / "sub/later.wav"));
  EXPECT_EQ(fs::status(root / "fifo.wav").type(), fs::file_type::fifo);
}

struct Recorded {
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  size_t stopAt = SIZE_MAX;  // the report that answers stop
};

int32_t Record(uint32_t done, uint32_t total, void* context) {
  auto* recorded = static_cast<Recorded*>(context);
  recorded->reports.emplace_back(done, total);
  // The report is already stored, so its index is the size minus one: `stopAt` 0 stops at the
  // first. The default SIZE_MAX plus one wraps to 0, which the size can no longer be, so it never
  // stops.
  return recorded->reports.size() == recorded->stopAt + 1 ? 0 : 1;
}

TEST(ProgressReporter, ReportsNeverPassTheTotalAndTheLastReportCanStop) {
  Recorded recorded;
  ProgressReporter progress(Record, &recorded);
  progress.SetTotal(100);
  EXPECT_TRUE(progress.Report(40));
  // 2^33 does not fit into 32 bits and its low 32 bits are all zero. It must be limited to the
  // total before it is narrowed, or the callback would see 0 instead of 100.
  EXPECT_TRUE(progress.Report(uint64_t{1} << 33));
  EXPECT_EQ(progress.Finish(RESULT_CONVERTED), RESULT_CONVERTED);
  // The third entry comes from Finish, which reports the total even though the report before it
  // had already reached it.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{40, 100}, {100, 100}, {100, 100}};
  EXPECT_EQ(recorded.reports, expected);

  Recorded stopping;
  stopping.stopAt = 0;
  ProgressReporter last(Record, &stopping);
  last.SetTotal(7);
  // A stop answered to the very last report still counts and turns a converted result into a
  // stopped one.
  EXPECT_EQ(last.Finish(RESULT_CONVERTED), RESULT_STOPPED);
  // Clearing the list makes the next report the first again, so the callback answers stop once
  // more. The write failure must win over that stop.
  stopping.reports.clear();
  EXPECT_EQ(last.Finish(RESULT_WRITE), RESULT_WRITE) << "a failure stays a failure";
  EXPECT_EQ(stopping.reports.size(), 1u) << "the last report is made whatever the result";

  // Without a callback every report means "go on", even when no total was set.
  ProgressReporter silent(nullptr, nullptr);
  EXPECT_TRUE(silent.Report(5));
  EXPECT_EQ(silent.Finish(RESULT_CONVERTED), RESULT_CONVERTED);
}

}  // namespace
}  // namespace tonmerle
