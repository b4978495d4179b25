// The chunk walk of AIFF, CAF and Wave64 files, read from real files: ids, offsets and
// stated sizes, the pad and alignment rules, and where each walk has to stop.
#include "platform/chunk_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/file.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

using Bytes = std::vector<unsigned char>;

void Append(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}
void AppendBe64(Bytes& out, uint64_t v) {
  AppendBe32(out, static_cast<uint32_t>(v >> 32));
  AppendBe32(out, static_cast<uint32_t>(v));
}
void AppendLe64(Bytes& out, uint64_t v) {
  AppendLe32(out, static_cast<uint32_t>(v));
  AppendLe32(out, static_cast<uint32_t>(v >> 32));
}

// FORM header, "COMM" of 3 bytes (and its pad byte), "SSND" of 4, then 5 stray bytes.
Bytes Aiff() {
  Bytes b;
  Append(b, "FORM");
  AppendBe32(b, 33);
  Append(b, "AIFFCOMM");
  AppendBe32(b, 3);
  Append(b, "abc");
  b.push_back(0);
  Append(b, "SSND");
  AppendBe32(b, 4);
  Append(b,
         "dddd"
         "xxxxx");
  return b;
}

// "desc" of 2 bytes, audio to the end of the file (-1), then an "info" chunk that no walk
// can reach.
Bytes Caf() {
  Bytes b;
  Append(b, "caff");
  Append(b, std::string(4, '\0'));
  Append(b, "desc");
  AppendBe64(b, 2);
  Append(b,
         "ab"
         "data");
  AppendBe64(b, ~uint64_t{0});
  Append(b, "0000info");
  AppendBe64(b, 0);
  return b;
}

// A 40-byte file header, "fmt " stating 29 bytes (5 of body, aligned to 32), then "list"
// stating less than its own header.
Bytes Wave64() {
  Bytes b;
  Append(b, "riff" + std::string(36, '\0'));
  Append(b, "fmt " + std::string(12, '\0'));
  AppendLe64(b, 29);
  Append(b, std::string(8, 'f'));
  Append(b, "list" + std::string(12, '\0'));
  AppendLe64(b, 10);
  Append(b, std::string(24, 'l'));
  return b;
}

struct Seen {
  std::string id;
  uint64_t at, body, size;
  uint64_t next;  // 0 for the last chunk
  bool last;
  bool operator==(const Seen&) const = default;
};

struct WalkCase {
  const char* name;
  ChunkContainer container;
  Bytes bytes;
  uint64_t endPastTheFile;  // the walk's end this far past the file's
  uint32_t most;
  std::vector<Seen> expected;
};

TEST(ChunkWalk, GivesEachChunkAndStopsWhereNoWholeHeaderIsLeft) {
  const std::vector<Seen> aiff = {{"COMM", 12, 20, 3, 24, false}, {"SSND", 24, 32, 4, 36, false}};
  const WalkCase cases[] = {
      {"aiff-pad-and-stray-bytes", CHUNKS_AIFF, Aiff(), 0, UINT32_MAX, aiff},
      {"aiff-end-past-the-file", CHUNKS_AIFF, Aiff(), 100, UINT32_MAX, aiff},
      {"aiff-at-most-one", CHUNKS_AIFF, Aiff(), 0, 1, {aiff[0]}},
      {"caf-audio-to-the-end",
       CHUNKS_CAF,
       Caf(),
       0,
       UINT32_MAX,
       {{"desc", 8, 20, 2, 22, false}, {"data", 22, 34, ~uint64_t{0}, 0, true}}},
      {"wave64-aligned-and-short",
       CHUNKS_WAVE64,
       Wave64(),
       0,
       UINT32_MAX,
       {{"fmt ", 40, 64, 5, 72, false}, {"list", 72, 96, 0, 0, true}}},
  };
  test::TempDir dir;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    ASSERT_TRUE(test::WriteFileBytes(path, c.bytes));
    File file = File::OpenRead(path);
    ASSERT_TRUE(file.IsOpen());
    const auto read = [&file](uint64_t at, unsigned char* out, uint32_t count) {
      return file.Seek(static_cast<int64_t>(at), SEEK_SET) &&
             file.Read(out, count) == static_cast<int64_t>(count);
    };
    ChunkWalk walk(c.container, c.bytes.size() + c.endPastTheFile, c.most);
    std::vector<Seen> seen;
    Chunk chunk;
    while (walk.Next(read, chunk)) {
      seen.push_back({std::string(chunk.id, 4), chunk.at, chunk.body, chunk.size,
                      chunk.last ? 0 : chunk.next, chunk.last});
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_FALSE(walk.Next(read, chunk)) << "an ended walk stays ended";
  }
}

}  // namespace
}  // namespace tonmerle
