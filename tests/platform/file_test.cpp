// The file layer: File (read, write, seek, size, move), the existence test, deletion, the
// low 32 bits of a size, progress units, and OutputFile: its temporary file, commit and
// discard, what it keeps of a replaced file, links, the root it stays inside, protected
// files, long names, kills, and named temporary files on exFAT and where unnamed ones
// are refused.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

TEST(File, ProgressUnitsScaleOnlyPastFourGigabytes) {
  struct Case {
    uint64_t done, whole;
    uint32_t units;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1234, 5000, 1234},
      {0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFu},  // the largest unscaled total
      {0x100000000ull, 0x100000000ull, 0x80000000u},
      {0x80000000ull, 0x100000000ull, 0x40000000u},  // halfway stays halfway
      {6000000000ull, 4490000000ull, 2245000000u},   // never past the total
      {1ull << 40, 1ull << 40, 0x80000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressUnits(c.done, c.whole), c.units) << c.done << " of " << c.whole;
  }
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Each test runs with both ways of making the temporary file: Create() (unnamed where
// the file system allows) and CreateNamed() (its fallback).
class OutputFileTest : public testing::TestWithParam<bool> {
 protected:
  bool Named() const { return GetParam(); }
  bool Create(OutputFile& out, const fs::path& target, const fs::path& root = {}) const {
    return Named() ? out.CreateNamed(target, root) : out.Create(target, root);
  }
  // Entries of `folder` while an output is being written there: the temporary file has a
  // name only when made named, or where the folder refuses unnamed files.
  size_t Extra(const fs::path& folder) const {
    return Named() || !test::TakesUnnamedFiles(folder) ? 1 : 0;
  }
  TempDir dir;
};

TEST_P(OutputFileTest, CommitMovesTheTemporaryFileIntoPlace) {
  const fs::path target = dir / "out.opus";
  ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
  OutputFile out;
  ASSERT_TRUE(Create(out, target));
  EXPECT_TRUE(out.IsOpen());
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(out.target(), target);
  EXPECT_EQ(out.destination(), target);
  EXPECT_EQ(out.temporary().empty(), Extra(dir.path()) == 0);
  if (!out.temporary().empty()) {
    EXPECT_EQ(out.temporary().parent_path(), dir.path());  // same folder: rename stays local
    EXPECT_TRUE(PathExists(out.temporary()));
    // Its name says what it is: ours, and the output it becomes.
    const std::string name = out.temporary().filename().string();
    EXPECT_EQ(name.rfind(kTemporaryPrefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 14), "-out.opus.part");
  }
  EXPECT_EQ(Names(dir.path()).size(), 1 + Extra(dir.path()));
  const Bytes data = Ramp(5000);
  EXPECT_EQ(out.file().Write(data.data(), 5000), 5000);
  // The earlier output is untouched until the commit.
  EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
  const uint64_t syncs = FolderSyncs();
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(FolderSyncs(), syncs + 1);  // the folder, with the new name, is on the disk
  EXPECT_FALSE(out.IsOpen());
  EXPECT_TRUE(out.temporary().empty());
  EXPECT_EQ(test::ReadFileBytes(target), data);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.opus"});
  EXPECT_FALSE(out.Commit());  // nothing left to commit
  EXPECT_EQ(FolderSyncs(), syncs + 1);
  EXPECT_EQ(test::ReadFileBytes(target), data);
}

// The commit's steps taken one by one, as for outputs flushed and named together: each
// waits for the one before, nothing is in place before its move, and the folder, flushed
// once, holds both names.
TEST_P(OutputFileTest, CommitStepsOneByOne) {
  OutputFile a;
  OutputFile b;
  ASSERT_TRUE(test::WriteFileBytes(dir / "a.wav", {'o', 'l', 'd'}));
  ASSERT_TRUE(Create(a, dir / "a.wav"));
  ASSERT_TRUE(Create(b, dir / "b.wav"));
  EXPECT_EQ(a.file().Write("new", 3), 3);
  const uint64_t syncs = FolderSyncs();
  EXPECT_FALSE(a.MoveIntoPlace());  // not flushed yet
  EXPECT_FALSE(a.FlushFolder());
  EXPECT_TRUE(a.IsOpen());
  ASSERT_TRUE(a.Flush());
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(test::ReadFileBytes(dir / "a.wav"), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(PathExists(dir / "b.wav"));
  ASSERT_TRUE(a.MoveIntoPlace());
  ASSERT_TRUE(b.MoveIntoPlace());
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(test::ReadFileBytes(dir / "a.wav"), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(FolderSyncs(), syncs);
  ASSERT_TRUE(a.FlushFolder());
  b.Discard();  // the folder is flushed already; b stays in place
  EXPECT_EQ(FolderSyncs(), syncs + 1);
  EXPECT_FALSE(a.FlushFolder());
  std::vector<std::string> names = Names(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav"}));
}

// With no file handle left (EMFILE), a finished output still takes its place and its
// commit succeeds: every step works on the handles the output already holds.
TEST_P(OutputFileTest, CommitNeedsNoNewFileHandle) {
  const Bytes data = Ramp(3000);
  // A commit with handles to spare first: the sanitizers' checks on the way, which need a
  // handle of their own the first time, are then made.
  for (const char* name : {"warm.opus", "out.opus"}) {
    OutputFile out;
    ASSERT_TRUE(Create(out, dir / name));
    ASSERT_EQ(out.file().Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    std::vector<int> taken;  // every descriptor the process may still open
    if (std::string(name) == "out.opus") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    }
    const int lastError = errno;
    const bool committed = out.Commit();
    for (const int fd : taken) ::close(fd);
    if (!taken.empty()) {
      EXPECT_EQ(lastError, EMFILE);  // the handles were all taken
    }
    EXPECT_TRUE(committed) << name << ": " << std::strerror(out.error());
    EXPECT_EQ(test::ReadFileBytes(dir / name), data) << name;
  }
  std::vector<std::string> names = Names(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.opus", "warm.opus"}));
}

// The commit on tmpfs (which flushes nothing, and says so as success), and SyncFolder's
// answers where there is no folder to flush.
TEST_P(OutputFileTest, CommitOnTmpfsAndFolderSyncRefusals) {
  char pattern[] = "/dev/shm/tonmerle-sync-XXXXXX";
  if (!fs::is_directory("/dev/shm") || ::mkdtemp(pattern) == nullptr) {
    GTEST_SKIP() << "no tmpfs at /dev/shm to write to";
  }
  const fs::path shm = pattern;
  const fs::path target = shm / "out.wav";
  ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
  const uint64_t syncs = FolderSyncs();
  {
    OutputFile out;
    ASSERT_TRUE(Create(out, target));
    EXPECT_EQ(out.file().Write("new", 3), 3);
    EXPECT_TRUE(out.Commit());
    EXPECT_EQ(out.error(), 0);
  }
  EXPECT_EQ(FolderSyncs(), syncs + 1);
  EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(Names(shm), std::vector<std::string>{"out.wav"});
  fs::remove_all(shm);

  EXPECT_EQ(SyncFolder(dir / "missing"), ENOENT);
  ASSERT_TRUE(test::WriteFileBytes(dir / "file", {1}));
  EXPECT_EQ(SyncFolder(dir / "file"), ENOTDIR);
  EXPECT_EQ(FolderSyncs(), syncs + 1);
  EXPECT_EQ(SyncFolder(dir.path()), 0);
  EXPECT_EQ(FolderSyncs(), syncs + 2);
  if (::geteuid() != 0) {
    // A folder the user may write to but not list: the output is made and moved into
    // place all the same; the folder cannot be opened to flush it.
    fs::create_directory(dir / "dropbox");
    fs::permissions(dir / "dropbox", fs::perms::owner_write | fs::perms::owner_exec);
    OutputFile out;
    ASSERT_TRUE(Create(out, dir / "dropbox" / "out.wav"));
    EXPECT_TRUE(out.Commit());
    fs::permissions(dir / "dropbox", fs::perms::owner_all);
    EXPECT_EQ(Names(dir / "dropbox"), std::vector<std::string>{"out.wav"});
  }
}

TEST_P(OutputFileTest, DiscardAndDestructionLeaveTheTargetAlone) {
  const fs::path target = dir / "out.wav";
  ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
  {
    OutputFile out;
    ASSERT_TRUE(Create(out, target));
    EXPECT_EQ(out.file().Write("new", 3), 3);
    EXPECT_EQ(Names(dir.path()).size(), 1 + Extra(dir.path()));
    out.Discard();
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
    out.Discard();  // twice is harmless
    EXPECT_FALSE(out.Commit());
  }
  {
    OutputFile out;
    ASSERT_TRUE(Create(out, dir / "fresh.wav"));
    ASSERT_TRUE(Create(out, dir / "other.wav"));  // re-creating drops the first
    EXPECT_EQ(Names(dir.path()).size(), 1 + Extra(dir.path()));
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
}

TEST_P(OutputFileTest, FailuresLeaveNothingBehind) {
  OutputFile out;
  EXPECT_FALSE(Create(out, dir / "missing" / "out.wav"));
  EXPECT_EQ(out.error(), ENOENT);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(PathExists(dir / "missing"));

  // A target that cannot be replaced (a folder that holds something): the commit fails,
  // the temporary file goes and the folder stays.
  fs::create_directory(dir / "taken");
  ASSERT_TRUE(test::WriteFileBytes(dir / "taken" / "x", {1}));
  ASSERT_TRUE(Create(out, dir / "taken"));
  EXPECT_EQ(out.file().Write("abc", 3), 3);
  const uint64_t syncs = FolderSyncs();
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(FolderSyncs(), syncs);  // nothing was renamed, so nothing flushed
  EXPECT_NE(out.error(), 0);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken"));

  // Symbolic links that go round in a loop lead nowhere.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_FALSE(Create(out, dir / "loop-a"));
  EXPECT_EQ(out.error(), ELOOP);
  fs::remove(dir / "loop-a");
  fs::remove(dir / "loop-b");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});

  if (::geteuid() != 0) {
    fs::create_directory(dir / "readonly");
    fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(Create(out, dir / "readonly" / "out.wav"));
    fs::permissions(dir / "readonly", fs::perms::owner_all);
    EXPECT_TRUE(Names(dir / "readonly").empty());
  }
}

TEST_P(OutputFileTest, NoDescriptorLeaks) {
  const int before = test::CountOpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    OutputFile committed;
    ASSERT_TRUE(Create(committed, dir / "a"));
    ASSERT_TRUE(committed.Commit());
    OutputFile discarded;
    ASSERT_TRUE(Create(discarded, dir / "b"));
    discarded.Discard();
    OutputFile dropped;
    ASSERT_TRUE(Create(dropped, dir / "c"));
    OutputFile failed;
    EXPECT_FALSE(Create(failed, dir / "no" / "d"));
  }
  EXPECT_EQ(test::CountOpenDescriptors(), before);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a"});
}

// A replaced output keeps its permission bits (a private file stays private, an
// executable bit stays), and, where the user may give them, its owner and group; a new
// output gets the usual mode.
TEST_P(OutputFileTest, ReplacementKeepsModeOwnerAndGroup) {
  const bool root = ::geteuid() == 0;
  const mode_t modes[] = {0600, 0640, 0604, 0755, 0660};
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const fs::path target = dir / "kept.opus";
    ASSERT_TRUE(test::WriteFileBytes(target, {'o', 'l', 'd'}));
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), kNobody, kNoGroup), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    OutputFile out;
    ASSERT_TRUE(Create(out, target));
    EXPECT_EQ(out.file().Write("new", 3), 3);
    if (!out.temporary().empty()) {
      // A named temporary file is no more open than the file it replaces.
      struct stat temporary {};
      ASSERT_EQ(::stat(out.temporary().c_str(), &temporary), 0);
      EXPECT_EQ(temporary.st_mode & 07777 & ~mode, 0u);
    }
    ASSERT_TRUE(out.Commit());
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not the old one rewritten
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(test::ReadFileBytes(target), (Bytes{'n', 'e', 'w'}));
    fs::remove(target);
  }

  const mode_t mask = ::umask(0);
  ::umask(mask);
  OutputFile fresh;
  ASSERT_TRUE(Create(fresh, dir / "fresh.opus"));
  ASSERT_TRUE(fresh.Commit());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh.opus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A FIFO at the destination, named or behind a link, is never replaced by a rename: the
// output is refused before anything is made.
TEST_P(OutputFileTest, SpecialFilesAreNeverReplaced) {
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  fs::create_symlink("pipe.wav", dir / "to-pipe.wav");
  for (const char* name : {"pipe.wav", "to-pipe.wav"}) {
    SCOPED_TRACE(name);
    OutputFile out;
    EXPECT_FALSE(Create(out, dir / name));
    EXPECT_EQ(out.error(), EEXIST);
    EXPECT_FALSE(out.IsOpen());
  }
  EXPECT_EQ(fs::status(dir / "pipe.wav").type(), fs::file_type::fifo);
  std::vector<std::string> names = Names(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pipe.wav", "to-pipe.wav"}));
}

// An output that is a symbolic link (or a chain of them) stays a link: the file it
// leads to is replaced, and keeps its mode. A link to a file still to be made makes it.
TEST_P(OutputFileTest, SymbolicLinksAreFollowedToTheFileTheyName) {
  fs::create_directory(dir / "store");
  const fs::path real = dir / "store" / "real.wav";
  ASSERT_TRUE(test::WriteFileBytes(real, {'o', 'l', 'd'}));
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink("store/real.wav", dir / "out.wav");
  fs::create_symlink(dir / "out.wav", dir / "chain.wav");  // absolute, to a link

  for (const char* name : {"out.wav", "chain.wav"}) {
    SCOPED_TRACE(name);
    OutputFile out;
    ASSERT_TRUE(Create(out, dir / name));
    EXPECT_EQ(out.destination(), dir / "store" / "real.wav");
    if (!out.temporary().empty()) {
      EXPECT_EQ(out.temporary().parent_path(), dir / "store");
    }
    EXPECT_EQ(out.file().Write(name, 3), 3);
    ASSERT_TRUE(out.Commit());
    EXPECT_TRUE(fs::is_symlink(dir / "out.wav"));
    EXPECT_EQ(fs::read_symlink(dir / "out.wav"), "store/real.wav");
    EXPECT_TRUE(fs::is_symlink(dir / "chain.wav"));
    EXPECT_EQ(test::ReadFileBytes(real), Bytes(name, name + 3));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(Names(dir / "store"), std::vector<std::string>{"real.wav"});

  fs::create_symlink("store/later.wav", dir / "dangling.wav");
  OutputFile out;
  ASSERT_TRUE(Create(out, dir / "dangling.wav"));
  ASSERT_TRUE(out.Commit());
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.wav"));
  EXPECT_TRUE(fs::is_regular_file(dir / "store" / "later.wav"));
}

// An output the user may not write (mode 0444) is refused before anything is made, and
// stays as it was. Root may write anything, so as root the attempt is made by a child
// that has given up its privileges; a writable file beside it shows that the child can
// otherwise replace outputs there.
TEST_P(OutputFileTest, WriteProtectedOutputIsRefusedAndUntouched) {
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  const fs::path locked = folder / "locked.opus";
  const fs::path open = folder / "open.opus";
  ASSERT_TRUE(test::WriteFileBytes(locked, {'k', 'e', 'e', 'p'}));
  ASSERT_TRUE(test::WriteFileBytes(open, {'o', 'l', 'd'}));
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chown(locked.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chown(open.c_str(), kNobody, kNoGroup), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(locked.c_str(), &before), 0);

  // 0: refused with EACCES and the writable one replaced; 1: privileges not dropped;
  // 2: the writable one could not be replaced either; 3: the locked one was taken.
  auto attempt = [&]() -> int {
    if (root && (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) return 1;
    OutputFile beside;
    if (!Create(beside, open) || beside.file().Write("new", 3) != 3 || !beside.Commit()) {
      return 2;
    }
    OutputFile out;
    if (Create(out, locked)) return 3;
    return out.error() == EACCES && !out.IsOpen() ? 0 : 4;
  };
  int outcome = 0;
  if (root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(attempt());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  } else {
    outcome = attempt();
  }
  if (outcome == 1 || outcome == 2) {
    GTEST_SKIP() << "no unprivileged user can write to " << folder;
  }
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(test::ReadFileBytes(open), (Bytes{'n', 'e', 'w'}));
  struct stat after {};
  ASSERT_EQ(::stat(locked.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(test::ReadFileBytes(locked), (Bytes{'k', 'e', 'e', 'p'}));
  auto names = Names(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"locked.opus", "open.opus"}));
}

// Temporary names stay within the file system's limit, so a name that the file system
// holds (250 bytes) works to the end; one it cannot hold (256 bytes) is refused at once.
TEST_P(OutputFileTest, NameLengthsAreJudgedBeforeAnyWork) {
  for (size_t length : {6u, 14u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 5, 'n') + ".opus";
    OutputFile out;
    ASSERT_TRUE(Create(out, dir / name));
    if (!out.temporary().empty()) {
      EXPECT_LE(out.temporary().filename().string().size(), 255u);
      EXPECT_EQ(out.temporary().filename().string().rfind(kTemporaryPrefix, 0), 0u);
    }
    EXPECT_EQ(out.file().Write("abc", 3), 3);
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
    fs::remove(dir / name);
  }
  OutputFile out;
  EXPECT_FALSE(Create(out, dir / (std::string(251, 'n') + ".opus")));
  EXPECT_EQ(out.error(), ENAMETOOLONG);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_TRUE(Names(dir.path()).empty());
}

// Folders and links on the output's path that change between its creation and its commit
// (another user renaming entries in a shared folder) change nothing of where it goes: the
// output lands in the folder that was checked, nothing appears or changes outside the
// root, and no temporary file stays behind, whether the output is committed or dropped.
TEST_P(OutputFileTest, ChangesOnThePathAfterCreationStayInside) {
  struct Case {
    const char* what;
    const char* output;   // below the root
    const char* moved;    // a folder moved aside after the creation ("" for none)
    const char* linked;   // then made a link to `linkTo` in the outside folder
    const char* linkTo;   // "" for the outside folder itself
    const char* written;  // where the new file stands after the commit
  };
  const Case cases[] = {
      {"folder swapped for a link", "sub/out.wav", "sub", "sub", "", "sub.moved/out.wav"},
      {"link put at the output's name", "sub/out.wav", "", "sub/out.wav", "out.wav", "sub/out.wav"},
      {"folder of a link's file swapped", "sub/link.wav", "sub/store", "sub/store", "",
       "sub/store.moved/real.wav"},
  };
  const Bytes keep = {'k', 'e', 'e', 'p'};
  const Bytes data = Ramp(3000);
  int round = 0;
  for (const Case& c : cases) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (commit ? ", committed" : ", dropped"));
      const fs::path root = dir / ("root" + std::to_string(round));
      const fs::path outside = dir / ("outside" + std::to_string(round++));
      fs::create_directories(root / "sub" / "store");
      fs::create_directories(outside);
      for (const char* name : {"out.wav", "real.wav"}) {
        ASSERT_TRUE(test::WriteFileBytes(outside / name, keep));
      }
      ASSERT_TRUE(test::WriteFileBytes(root / "sub" / "store" / "real.wav", {'o', 'l', 'd'}));
      fs::create_symlink("store/real.wav", root / "sub" / "link.wav");

      OutputFile out;
      ASSERT_TRUE(Create(out, root / c.output, root));
      EXPECT_EQ(out.file().Write(data.data(), 3000), 3000);
      if (*c.moved != '\0') fs::rename(root / c.moved, root / (std::string(c.moved) + ".moved"));
      fs::create_symlink(outside / c.linkTo, root / c.linked);
      if (commit) {
        ASSERT_TRUE(out.Commit()) << out.error();
        EXPECT_EQ(test::ReadFileBytes(root / c.written), data);
      } else {
        out.Discard();
      }
      std::vector<std::string> names = Names(outside);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"out.wav", "real.wav"}));
      for (const char* name : {"out.wav", "real.wav"}) {
        EXPECT_EQ(test::ReadFileBytes(outside / name), keep) << name;
      }
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_NE(entry.path().filename().string().rfind(kTemporaryPrefix, 0), 0u) << entry.path();
      }
    }
  }
}

// Links that lead out of the root, on the folder's path or at the output's name, are
// refused when the output is created (also one put there after an earlier check), and
// nothing is made anywhere. Links that stay inside are followed.
TEST_P(OutputFileTest, PathsLeadingOutOfTheRootAreRefused) {
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "store");
  fs::create_directories(outside);
  ASSERT_TRUE(test::WriteFileBytes(outside / "keep.wav", {'k'}));
  fs::create_symlink("../outside/keep.wav", root / "out.wav");
  fs::create_symlink(outside / "keep.wav", root / "absolute.wav");
  fs::create_symlink("../outside/fresh.wav", root / "dangling.wav");
  fs::create_symlink("sub/inner.wav", root / "chain.wav");
  fs::create_symlink("../../outside/keep.wav", root / "sub" / "inner.wav");
  fs::create_symlink("../outside", root / "away");
  fs::create_symlink("store/x.wav", root / "inside.wav");
  fs::create_symlink("../store/y.wav", root / "sub" / "up.wav");
  fs::create_symlink("../root/store", root / "around");

  struct Case {
    const char* target;  // below the root
    const char* root;    // "" for the output's own folder, else the root above
    const char* lands;   // where an accepted output stands, "" when refused
  };
  const Case cases[] = {
      {"out.wav", "root", ""},
      {"absolute.wav", "root", ""},
      {"dangling.wav", "root", ""},
      {"chain.wav", "root", ""},
      {"away/new.wav", "root", ""},
      {"sub/up.wav", "", ""},  // inside the root, but outside its own folder
      {"inside.wav", "root", "store/x.wav"},
      {"sub/up.wav", "root", "store/y.wav"},
      {"around/z.wav", "root", "store/z.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " in " + (*c.root != '\0' ? c.root : "its folder"));
    OutputFile out;
    const fs::path given = *c.root != '\0' ? root : fs::path();
    if (*c.lands == '\0') {
      EXPECT_FALSE(Create(out, root / c.target, given));
      EXPECT_EQ(out.error(), kLeadsOutsideRoot);
      EXPECT_FALSE(out.IsOpen());
    } else {
      ASSERT_TRUE(Create(out, root / c.target, given)) << out.error();
      EXPECT_EQ(out.file().Write("new", 3), 3);
      ASSERT_TRUE(out.Commit());
      EXPECT_EQ(test::ReadFileBytes(root / c.lands), (Bytes{'n', 'e', 'w'}));
    }
  }
  EXPECT_EQ(Names(outside), std::vector<std::string>{"keep.wav"});
  EXPECT_EQ(test::ReadFileBytes(outside / "keep.wav"), Bytes{'k'});
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename().string().rfind(kTemporaryPrefix, 0), 0u) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputFileTest, testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Named" : "Unnamed"); });

// A process killed in the middle of writing leaves nothing at all in the folder: the
// unnamed temporary file goes with it.
TEST(OutputFile, KilledWriterLeavesNothingBehind) {
  TempDir dir;
  if (!test::TakesUnnamedFiles(dir.path())) GTEST_SKIP() << "the folder takes no unnamed files";
  ASSERT_TRUE(test::WriteFileBytes(dir / "out.wav", {'o', 'l', 'd'}));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    OutputFile out;
    if (!out.Create(dir / "out.wav")) ::_exit(2);
    const Bytes block = Ramp(1 << 20);
    for (int i = 0; i < 4; ++i) {
      if (out.file().Write(block.data(), static_cast<uint32_t>(block.size())) < 0) ::_exit(3);
    }
    const char mark = 'r';
    if (::write(ready[1], &mark, 1) != 1) ::_exit(4);
    for (;;) {
      if (out.file().Write(block.data(), 4096) < 0) ::_exit(5);  // still writing when killed
    }
  }
  ::close(ready[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(test::ReadFileBytes(dir / "out.wav"), (Bytes{'o', 'l', 'd'}));
}

// Named temporary files, where the file system takes no unnamed ones: on the exFAT volume
// (through FUSE) the tests already use, and on the ordinary disk with unnamed files refused.
enum class Storage { kDisk, kExfat };

class NamedTemporaryTest : public testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    if (GetParam() == Storage::kExfat) {
      volume_ = std::make_unique<test::ExfatVolume>();
      if (!volume_->mounted()) GTEST_SKIP() << "no exFAT volume to test on: " << volume_->why();
      folder_ = volume_->path() / "rec";
    } else {
      RefuseUnnamedFiles(true);
      folder_ = dir_ / "rec";
    }
    fs::create_directory(folder_);
    ForgetSweptFolders();
  }
  void TearDown() override { RefuseUnnamedFiles(false); }

  std::vector<std::string> Temporaries() const {
    std::vector<std::string> names;
    for (const std::string& name : Names(folder_)) {
      if (name.rfind(kTemporaryPrefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Starts a child that writes `name` and holds it unfinished until a byte comes through
  // `*go` (the parent's end), then commits and exits 0. Returns once the child's file is
  // written: the child, or -1.
  pid_t StartWriter(const std::string& name, int* go) const {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(up[0]);
      ::close(down[1]);
      OutputFile out;
      if (!out.Create(folder_ / name) || out.file().Write(name.data(), 4) != 4) ::_exit(2);
      char mark = 'r';
      if (::write(up[1], &mark, 1) != 1) ::_exit(3);
      if (::read(down[0], &mark, 1) != 1) ::_exit(4);
      ::_exit(out.Commit() ? 0 : 5);
    }
    ::close(up[1]);
    ::close(down[0]);
    *go = down[1];
    char mark = 0;
    const bool ready = ::read(up[0], &mark, 1) == 1;
    ::close(up[0]);
    return ready ? child : -1;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ExfatVolume> volume_;
  fs::path folder_;
};

// The temporary file's name says what it is, the prefix and the output it becomes, cut
// between characters to what the file system holds.
TEST_P(NamedTemporaryTest, NameSaysWhatItIsWithinTheNameLimit) {
  std::string japanese;
  for (int i = 0; i < 82; ++i) japanese += "音";  // 246 bytes, 82 characters
  for (const std::string& name :
       {std::string("song.opus"), std::string(245, 'n') + ".opus", japanese + ".opus"}) {
    SCOPED_TRACE(name.size());
    OutputFile out;
    ASSERT_TRUE(out.Create(folder_ / name)) << out.error();
    ASSERT_FALSE(out.temporary().empty());
    EXPECT_EQ(Temporaries(), std::vector<std::string>{out.temporary().filename().string()});
    const std::string temporary = out.temporary().filename().string();
    EXPECT_LE(temporary.size(), 255u);
    ASSERT_EQ(temporary.rfind(kTemporaryPrefix, 0), 0u);
    const size_t head = std::string(kTemporaryPrefix).size() + 9;
    const size_t suffix = std::string(kTemporarySuffix).size();
    ASSERT_EQ(temporary.substr(temporary.size() - suffix), kTemporarySuffix);
    EXPECT_EQ(temporary[head - 1], '-');
    const std::string kept = temporary.substr(head, temporary.size() - head - suffix);
    EXPECT_EQ(name.rfind(kept, 0), 0u) << kept;  // the start of the final name
    EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80u);  // whole characters
    if (name.size() < 200) {
      EXPECT_EQ(kept, name);
    }
    EXPECT_EQ(out.file().Write("abc", 3), 3);
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_EQ(Names(folder_), std::vector<std::string>{name});
    fs::remove(folder_ / name);
  }
}

// Every way an output can end without its commit removes the temporary file.
TEST_P(NamedTemporaryTest, RemovedOnEveryFailurePath) {
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(folder_ / "a.wav"));
    EXPECT_EQ(out.file().Write("abc", 3), 3);
    out.Discard();
    EXPECT_TRUE(Temporaries().empty()) << "discarded";
    ASSERT_TRUE(out.Create(folder_ / "a.wav"));
    ASSERT_TRUE(out.Create(folder_ / "b.wav"));
    EXPECT_EQ(Temporaries().size(), 1u) << "created again";
  }
  EXPECT_TRUE(Temporaries().empty()) << "destroyed";
  // A folder that holds something cannot be replaced: the commit fails.
  fs::create_directory(folder_ / "taken");
  ASSERT_TRUE(test::WriteFileBytes(folder_ / "taken" / "x", {1}));
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(folder_ / "taken"));
    EXPECT_FALSE(out.Commit());
    EXPECT_TRUE(Temporaries().empty()) << "commit refused";
  }
  // A FIFO put under the name meanwhile is never replaced (where the volume has FIFOs).
  if (::mkfifo((folder_ / "later").c_str(), 0644) == 0) {
    ::unlink((folder_ / "later").c_str());
    OutputFile out;
    ASSERT_TRUE(out.Create(folder_ / "later"));
    ASSERT_EQ(::mkfifo((folder_ / "later").c_str(), 0644), 0);
    EXPECT_FALSE(out.Commit());
    EXPECT_EQ(out.error(), EEXIST);
    EXPECT_EQ(fs::status(folder_ / "later").type(), fs::file_type::fifo);
    EXPECT_TRUE(Temporaries().empty()) << "FIFO at the name";
  }
}

// A writer killed in the middle (SIGKILL) leaves its temporary file; the next run that
// makes an output in the folder removes it, and nothing else: not a hidden file of the
// user's, not names that only look like ours, not a folder.
TEST_P(NamedTemporaryTest, KilledWritersFileIsRemovedByTheNextRun) {
  int go = -1;
  const pid_t child = StartWriter("take.opus", &go);
  ASSERT_GT(child, 0);
  const std::vector<std::string> during = Temporaries();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].substr(during[0].size() - 15), "-take.opus.part");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(go);
  EXPECT_EQ(Temporaries(), during);  // left behind by the killed process

  const std::string lookalike = std::string(kTemporaryPrefix) + "notatag-x.opus.part";
  const std::string unsuffixed = std::string(kTemporaryPrefix) + "0000abcd-x.opus";
  const std::string folder = std::string(kTemporaryPrefix) + "0000abcd-folder.part";
  ASSERT_TRUE(test::WriteFileBytes(folder_ / lookalike, {1}));
  ASSERT_TRUE(test::WriteFileBytes(folder_ / unsuffixed, {1}));
  ASSERT_TRUE(test::WriteFileBytes(folder_ / ".hidden.opus", {2}));
  fs::create_directory(folder_ / folder);
  OutputFile next;
  ASSERT_TRUE(next.Create(folder_ / "other.opus"));
  ASSERT_TRUE(next.Commit());
  std::vector<std::string> names = Names(folder_);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {".hidden.opus", folder, lookalike, unsuffixed, "other.opus"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A temporary file another run is still writing is never removed: that run finishes and
// its output stands.
TEST_P(NamedTemporaryTest, ALiveWritersFileIsKept) {
  int go = -1;
  const pid_t child = StartWriter("live.opus", &go);
  ASSERT_GT(child, 0);
  const std::vector<std::string> during = Temporaries();
  ASSERT_EQ(during.size(), 1u);

  OutputFile other;
  ASSERT_TRUE(other.Create(folder_ / "other.opus"));
  ASSERT_TRUE(other.Commit());
  EXPECT_EQ(Temporaries(), during);

  ASSERT_EQ(::write(go, "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(go);
  EXPECT_EQ(test::ReadFileBytes(folder_ / "live.opus"), (Bytes{'l', 'i', 'v', 'e'}));
  EXPECT_TRUE(Temporaries().empty());
}

INSTANTIATE_TEST_SUITE_P(Storages, NamedTemporaryTest,
                         testing::Values(Storage::kDisk, Storage::kExfat), [](const auto& p) {
                           return std::string(p.param == Storage::kExfat ? "Exfat" : "Disk");
                         });

}  // namespace
}  // namespace tonmerle
