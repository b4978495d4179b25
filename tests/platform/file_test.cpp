// The file layer: File (read, write, seek, size, move), the existence test, deletion, the
// low 32 bits of a size, and OutputFile's temporary name, commit and discard.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::TempDir;

Bytes Ramp(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 1);
  return b;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

TEST(File, ReadsSeeksAndSizes) {
  TempDir dir;
  const Bytes content = Ramp(1000);
  ASSERT_TRUE(test::WriteFileBytes(dir / "a", content));
  File f = File::OpenRead(dir / "a");
  ASSERT_TRUE(f.IsOpen());
  uint64_t size = 0;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(LowSize32(f), 1000u);

  Bytes got(600);
  EXPECT_EQ(f.Read(got.data(), 600), 600);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 600), Bytes(content.begin(), content.begin() + 600));
  EXPECT_EQ(f.Read(got.data(), 600), 400);  // short at the end, not a failure
  EXPECT_EQ(f.Read(got.data(), 600), 0);
  ASSERT_TRUE(f.Seek(10, SEEK_SET));
  ASSERT_TRUE(f.Seek(5, SEEK_CUR));
  EXPECT_EQ(f.Read(got.data(), 1), 1);
  EXPECT_EQ(got[0], content[15]);
  ASSERT_TRUE(f.Seek(-1, SEEK_END));
  EXPECT_EQ(f.Read(got.data(), 8), 1);
  EXPECT_FALSE(f.Seek(-5000, SEEK_CUR));
  // Seeking past the end is allowed; reading there gives 0.
  ASSERT_TRUE(f.Seek(1 << 20, SEEK_CUR));
  EXPECT_EQ(f.Read(got.data(), 8), 0);
  // A file open for reading refuses writes.
  EXPECT_EQ(f.Write(got.data(), 8), -1);
  EXPECT_TRUE(f.Close());
}

TEST(File, ClosedAndMovedHandles) {
  TempDir dir;
  ASSERT_TRUE(test::WriteFileBytes(dir / "a", Ramp(10)));
  unsigned char b[4];
  File closed;
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(closed.Read(b, 4), -1);
  EXPECT_EQ(closed.Write(b, 4), -1);
  EXPECT_FALSE(closed.Seek(0, SEEK_SET));
  uint64_t size = 7;
  EXPECT_FALSE(closed.Size(&size));
  EXPECT_EQ(LowSize32(closed), 0xFFFFFFFFu);
  EXPECT_TRUE(closed.Close());

  EXPECT_FALSE(File::OpenRead(dir / "missing").IsOpen());
  EXPECT_FALSE(File::OpenRead(dir.path()).IsOpen());  // a folder is not a file

  const int before = test::CountOpenDescriptors();
  {
    File a = File::OpenRead(dir / "a");
    ASSERT_TRUE(a.IsOpen());
    File b2(std::move(a));
    EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_TRUE(b2.IsOpen());
    File c = File::OpenRead(dir / "a");
    c = std::move(b2);  // the descriptor c held is closed, not leaked
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(test::CountOpenDescriptors(), before + 1);
  }
  EXPECT_EQ(test::CountOpenDescriptors(), before);
}

TEST(File, LowSize32OfAFileBeyondFourGigabytes) {
  TempDir dir;
  const fs::path p = dir / "sparse";
  ASSERT_TRUE(test::WriteFileBytes(p, {}));
  std::error_code error;
  fs::resize_file(p, (uint64_t{1} << 32) + 123, error);  // sparse: no blocks written
  if (error) GTEST_SKIP() << "the file system cannot hold a sparse 4 GiB file";
  File f = File::OpenRead(p);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(LowSize32(f), 123u);
  uint64_t size = 0;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, (uint64_t{1} << 32) + 123);
}

TEST(File, ExistenceAndDeletion) {
  TempDir dir;
  ASSERT_TRUE(test::WriteFileBytes(dir / "a", Ramp(1)));
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(PathExists(dir / "a"));
  EXPECT_TRUE(PathExists(dir / "sub"));
  EXPECT_TRUE(PathExists(dir / "dangling"));  // the link itself exists
  EXPECT_FALSE(PathExists(dir / "nowhere"));
  EXPECT_TRUE(DeletePath(dir / "a"));
  EXPECT_FALSE(PathExists(dir / "a"));
  EXPECT_FALSE(DeletePath(dir / "a"));
  EXPECT_FALSE(DeletePath(dir / "sub"));  // folders are not deleted
  EXPECT_TRUE(PathExists(dir / "sub"));
}

// A file size limit (as a full disk would) cuts a write short; the count says how far it
// got, and a write that gets nowhere is a failure.
TEST(File, ShortWriteReportsTheBytesWritten) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.Create(dir / "t"));
  const Bytes data = Ramp(100);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small = saved;
  small.rlim_cur = 70;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int64_t first = out.file().Write(data.data(), 100);
  const int64_t second = out.file().Write(data.data(), 10);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(first, 70);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(out.file().Write(data.data() + 70, 30), 30);
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(test::ReadFileBytes(dir / "t"), data);
}

TEST(OutputFile, CommitMovesTheTemporaryFileIntoPlace) {
  TempDir dir;
  const fs::path target = dir / "out.opus";
  ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
  OutputFile out;
  ASSERT_TRUE(out.Create(target));
  EXPECT_TRUE(out.IsOpen());
  EXPECT_EQ(out.target(), target);
  EXPECT_EQ(out.temporary().parent_path(), dir.path());  // same folder: rename stays local
  EXPECT_NE(out.temporary(), target);
  EXPECT_TRUE(PathExists(out.temporary()));
  const Bytes data = Ramp(5000);
  EXPECT_EQ(out.file().Write(data.data(), 5000), 5000);
  // The earlier output is untouched until the commit.
  EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
  const fs::path temporary = out.temporary();
  ASSERT_TRUE(out.Commit());
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(PathExists(temporary));
  EXPECT_EQ(test::ReadFileBytes(target), data);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.opus"});
  EXPECT_FALSE(out.Commit());  // nothing left to commit
  EXPECT_EQ(test::ReadFileBytes(target), data);
}

TEST(OutputFile, DiscardAndDestructionLeaveTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir / "out.wav";
  ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(target));
    EXPECT_EQ(out.file().Write("new", 3), 3);
    EXPECT_EQ(Names(dir.path()).size(), 2u);
    out.Discard();
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
    out.Discard();  // twice is harmless
    EXPECT_FALSE(out.Commit());
  }
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(dir / "fresh.wav"));
    ASSERT_TRUE(out.Create(dir / "other.wav"));  // re-creating drops the first
    EXPECT_EQ(Names(dir.path()).size(), 2u);
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
}

TEST(OutputFile, FailuresLeaveNothingBehind) {
  TempDir dir;
  OutputFile out;
  EXPECT_FALSE(out.Create(dir / "missing" / "out.wav"));
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(PathExists(dir / "missing"));

  // A target that cannot be replaced (a folder that holds something): the commit fails,
  // the temporary file goes and the folder stays.
  fs::create_directory(dir / "taken");
  ASSERT_TRUE(test::WriteFileBytes(dir / "taken" / "x", {1}));
  ASSERT_TRUE(out.Create(dir / "taken"));
  EXPECT_EQ(out.file().Write("abc", 3), 3);
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken"));

  if (::geteuid() != 0) {
    fs::create_directory(dir / "readonly");
    fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(out.Create(dir / "readonly" / "out.wav"));
    fs::permissions(dir / "readonly", fs::perms::owner_all);
    EXPECT_TRUE(Names(dir / "readonly").empty());
  }
}

TEST(OutputFile, NoDescriptorLeaks) {
  TempDir dir;
  const int before = test::CountOpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    OutputFile committed;
    ASSERT_TRUE(committed.Create(dir / "a"));
    ASSERT_TRUE(committed.Commit());
    OutputFile discarded;
    ASSERT_TRUE(discarded.Create(dir / "b"));
    discarded.Discard();
    OutputFile dropped;
    ASSERT_TRUE(dropped.Create(dir / "c"));
    OutputFile failed;
    EXPECT_FALSE(failed.Create(dir / "no" / "d"));
  }
  EXPECT_EQ(test::CountOpenDescriptors(), before);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tonmerle
