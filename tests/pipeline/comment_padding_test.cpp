// Copies with their comment header rewritten: a copy that cannot read its file says why,
// with the errno value the system gave (none for a file that is simply not laid out as an
// Ogg Opus file), and leaves nothing behind.
#include "pipeline/comment_padding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

int32_t CopyWithGain(const fs::path& path, int32_t* error) {
  const TagEntry gain{"R128_ALBUM_GAIN", "-512"};
  OutputFile output;
  return CopyWithCommentsReplaced(path, {}, std::span<const TagEntry>(&gain, 1), output, error);
}

TEST(CommentPadding, ACopyThatCannotReadItsFileSaysWhy) {
  test::TempDir dir;
  ASSERT_TRUE(test::MakeOpusFile(dir / "ours.opus", 960));
  ASSERT_TRUE(test::WriteFileBytes(dir / "other.opus", {'n', 'o', 't', ' ', 'o', 'g', 'g'}));
  const struct {
    const char* name;
    int32_t error;
  } cases[] = {{"missing.opus", ENOENT}, {"other.opus", 0}};
  for (const auto& c : cases) {
    int32_t error = -1;
    EXPECT_EQ(CopyWithGain(dir / c.name, &error), PADDING_READ) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }

  // No file handle left: the process's limit is reached before the file is opened.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  int32_t error = -1;
  const int32_t result = CopyWithGain(dir / "ours.opus", &error);
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result, PADDING_READ);
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(test::FilesBelow(dir.path()).size(), 2u);  // no new file left behind
}

}  // namespace
}  // namespace tonmerle
