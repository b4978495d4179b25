// Shards of a job: reading "K/N", the hash and the key of a path, and a job built in N
// shards against the same job built whole, on two copies of one tree whose folders were
// filled in opposite orders (one on tmpfs where the system has /dev/shm).
#include "engine/shard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/job_builder.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReadShard, TakesKOfNAndRefusesTheRest) {
  const struct {
    const char* text;
    bool taken;
    uint32_t index, count;
  } cases[] = {
      {"0/1", true, 0, 1},
      {"3/4", true, 3, 4},
      {"06/07", true, 6, 7},
      {"0/2147483647", true, 0, 2147483647u},
      {"4/4", false, 0, 0},
      {"0/0", false, 0, 0},
      {"1/0", false, 0, 0},
      {"-1/4", false, 0, 0},
      {"+1/4", false, 0, 0},
      {"1/-4", false, 0, 0},
      {"0/2147483648", false, 0, 0},
      {"0/4294967297", false, 0, 0},
      {"1", false, 0, 0},
      {"1/", false, 0, 0},
      {"/4", false, 0, 0},
      {"1/4/2", false, 0, 0},
      {" 1/4", false, 0, 0},
      {"1/4 ", false, 0, 0},
      {"a/b", false, 0, 0},
      {"0x1/4", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    Shard shard{9, 10};
    EXPECT_EQ(ReadShard(c.text, &shard), c.taken ? 1 : 0) << c.text;
    if (c.taken) {
      EXPECT_EQ(shard.index, c.index) << c.text;
      EXPECT_EQ(shard.count, c.count) << c.text;
    } else {
      EXPECT_EQ(shard.index, 9u) << c.text;  // untouched
      EXPECT_EQ(shard.count, 10u) << c.text;
    }
  }
  EXPECT_EQ(ReadShard("0/1", nullptr), 0);
}

// The published FNV-1a 64 values, so that a script elsewhere can tell a file's shard.
TEST(ShardHash, IsFnv1a64) {
  EXPECT_EQ(ShardHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(ShardHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(ShardHash("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(ShardHash(std::string("\xff\x00", 2)), ShardHash(std::string("\xff\x00", 2)));
  EXPECT_NE(ShardHash(std::string("\xff\x00", 2)), ShardHash("\xff"));
  EXPECT_EQ(ShardOfKey("foobar", 7), 0x85944171f73967e8ull % 7);
  EXPECT_EQ(ShardOfKey("foobar", 1), 0u);
  EXPECT_EQ(ShardOfKey("foobar", 0), 0u);
}

TEST(ShardKey, IsThePlaceBelowTheNamedFolderOrThePathAsNamed) {
  const struct {
    fs::path path, root;
    std::string key;
  } cases[] = {
      {"/mnt/a/music/sub/t.wav", "/mnt/a/music", "sub/t.wav"},
      {"/data/music/sub/t.wav", "/data/music/", "sub/t.wav"},  // another mount, same key
      {"music/sub/t.wav", "music", "sub/t.wav"},
      {"./music//sub/t.wav", "music/.", "sub/t.wav"},
      {"music/t.wav", "", "music/t.wav"},
      {"./music//t.wav", "", "music/t.wav"},
      {"/elsewhere/t.wav", "/mnt/a/music", "/elsewhere/t.wav"},
      {"music/\xff\xfe.wav", "music", "\xff\xfe.wav"},  // bytes, not text
  };
  for (const auto& c : cases) EXPECT_EQ(ShardKey(c.path, c.root), c.key) << c.path;
}

// Whole folders (album loudness): the key of a path is its folder's place in the output
// tree, the named folder's own name first; for a path named on its own, its folder as named.
TEST(ShardKey, OfWholeFoldersIsTheFoldersPlace) {
  TempDir dir;
  fs::create_directories(dir / "music/sub");
  const struct {
    fs::path path, root;
    std::string key;
  } cases[] = {
      {dir / "music/sub/t.wav", dir / "music", "music/sub"},
      {dir / "music/sub/t.wav", dir / "music/", "music/sub"},
      {dir / "music/t.wav", dir / "music", "music"},
      {dir / "music/sub/../t.wav", dir / "music", "music"},
      {"music/sub/t.wav", "", "music/sub"},
      {"./music//sub/t.wav", "", "music/sub"},
      {"t.wav", "", ""},
      {"/elsewhere/t.wav", dir / "music", "/elsewhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardKey(c.path, c.root, true), c.key) << c.path;
  EXPECT_EQ(ShardKey(dir / "music/sub/t.wav", dir / "music", false), "sub/t.wav");
}

// A folder removed with its contents on destruction, on tmpfs where /dev/shm is one.
class ShmDir {
 public:
  ShmDir() {
    std::error_code error;
    if (!fs::is_directory("/dev/shm", error)) return;
    std::string pattern = "/dev/shm/tonmerle-shard-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ShmDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool WriteTone(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::WavSpec spec;
  spec.channels = 1;
  return test::WriteWav(path, spec, 480, test::Sine(440.0, spec.rate));
}

// The tree: WAV files in folders at several depths, names that repeat in other folders, a
// name that is not UTF-8, a WAV that is not one, a file of another kind, and two pairs the
// pairing rules act on (x.wav beside x.opus, y.oga beside y.opus). Made in the given order
// or in the opposite one.
void MakeTree(const fs::path& root, bool reversed) {
  std::vector<std::string> names;
  for (const char* folder : {"", "a/", "a/deep/er/", "b/", "c d/", "e\xff/"}) {
    for (int i = 0; i < 5; ++i) names.push_back(std::string(folder) + "take" + char('0' + i));
  }
  names.push_back("pair/x");
  if (reversed) std::reverse(names.begin(), names.end());
  for (const std::string& name : names) ASSERT_TRUE(WriteTone(root / (name + ".wav")));
  ASSERT_TRUE(test::WriteFileBytes(root / "bad.wav", {'n', 'o'}));
  ASSERT_TRUE(test::WriteFileBytes(root / "b/cover.jpg", {'x'}));
  for (const char* opus : {"pair/x.opus", "pair/y.opus", "pair/y.oga"}) {
    ASSERT_TRUE(test::MakeOpusFile(root / opus, 960)) << opus;
  }
}

struct ShardView {
  std::set<std::string> items;    // keys of the items
  std::set<std::string> leftOut;  // keys of the left-out paths
  uint32_t inOtherShards = 0;
  uint32_t passedOver = 0;
};

ShardView BuildShard(const fs::path& root, Shard shard, bool albums = false) {
  JobRequest request;
  request.paths = {root};
  if (albums) request.encodeOptions.loudness = LOUDNESS_ALBUM;
  request.makeOutputFolders = false;
  request.shard = shard;
  BuiltJob built;
  EXPECT_EQ(BuildJobFromPaths(request, &built), 1);
  ShardView view;
  for (const ConversionItem& item : built.job->items.items) {
    EXPECT_TRUE(view.items.insert(ShardKey(item.inputPath, root)).second);
  }
  for (const LeftOutPath& left : built.job->items.leftOut) {
    view.leftOut.insert(ShardKey(left.path, root));
  }
  EXPECT_EQ(built.job->items.count, built.job->items.items.size());
  uint64_t total = 0;
  for (const ConversionItem& item : built.job->items.items) total += item.length;
  EXPECT_EQ(built.job->items.totalLength, total);
  view.inOtherShards = built.inOtherShards;
  view.passedOver = built.passedOver;
  return view;
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// For N of 1, 2 and 7, the shards of either copy are disjoint and together are the whole
// job of the other copy: its items, its left-out paths and the files of other kinds it
// passed over alike. Each shard counts the items of the others.
TEST(ShardedJob, ShardsPartitionTheWholeJobWhateverTheListingOrder) {
  TempDir ext;
  ShmDir shm;
  TempDir fallback;
  const fs::path first = ext / "archive";
  const fs::path second = (shm.path().empty() ? fallback.path() : shm.path()) / "copy";
  MakeTree(first, false);
  MakeTree(second, true);
  if (HasFatalFailure()) return;
  if (Listing(first / "a") != Listing(second / "a")) {
    SUCCEED() << "the two copies list their folders in different orders";
  }

  const ShardView whole = BuildShard(first, Shard{});
  // The 30 takes and y.oga; x.wav and x.opus would write each other, y.opus y.oga's output.
  ASSERT_EQ(whole.items.size(), 31u);
  EXPECT_EQ(whole.leftOut,
            (std::set<std::string>{"bad.wav", "pair/x.opus", "pair/x.wav", "pair/y.opus"}));
  EXPECT_EQ(whole.inOtherShards, 0u);
  EXPECT_EQ(whole.passedOver, 1u);  // the cover
  EXPECT_EQ(BuildShard(second, Shard{}).items, whole.items);

  for (const uint32_t count : {1u, 2u, 7u}) {
    for (const fs::path& tree : {first, second}) {
      SCOPED_TRACE(tree.string() + " in " + std::to_string(count));
      std::set<std::string> items, leftOut;
      size_t itemCount = 0, leftOutCount = 0, passedOver = 0;
      for (uint32_t index = 0; index < count; ++index) {
        const ShardView shard = BuildShard(tree, Shard{index, count});
        EXPECT_EQ(shard.inOtherShards, whole.items.size() - shard.items.size());
        itemCount += shard.items.size();
        leftOutCount += shard.leftOut.size();
        passedOver += shard.passedOver;
        items.insert(shard.items.begin(), shard.items.end());
        leftOut.insert(shard.leftOut.begin(), shard.leftOut.end());
        for (const std::string& key : shard.items) EXPECT_EQ(ShardOfKey(key, count), index);
      }
      EXPECT_EQ(itemCount, items.size());  // disjoint
      EXPECT_EQ(leftOutCount, leftOut.size());
      EXPECT_EQ(items, whole.items);
      EXPECT_EQ(leftOut, whole.leftOut);
      EXPECT_EQ(passedOver, whole.passedOver);  // the cover is counted by one shard
    }
  }
}

// The pairing rules see the whole job, whatever the shard: x.wav and x.opus stay left out
// in their shards even where they fall in different ones. A folder that cannot be read
// (checked where the test does not run as root) is left out by one shard only, by its
// place below the named folder.
TEST(ShardedJob, PairingRulesAndUnreadableFoldersAreTheWholeJobs) {
  TempDir dir;
  ASSERT_TRUE(WriteTone(dir / "tree/pair/x.wav"));
  ASSERT_TRUE(test::MakeOpusFile(dir / "tree/pair/x.opus", 960));
  ASSERT_NE(ShardOfKey("pair/x.wav", 5), ShardOfKey("pair/x.opus", 5));
  ASSERT_TRUE(WriteTone(dir / "tree/locked/in.wav"));
  fs::permissions(dir / "tree/locked", fs::perms::none);
  const bool lockedOut = ::access((dir / "tree/locked").c_str(), R_OK) != 0;
  for (uint32_t index = 0; index < 5; ++index) {
    const ShardView shard = BuildShard(dir / "tree", Shard{index, 5});
    for (const char* key : {"pair/x.wav", "pair/x.opus"}) {
      EXPECT_EQ(shard.leftOut.count(key), ShardOfKey(key, 5) == index ? 1u : 0u) << key;
      EXPECT_EQ(shard.items.count(key), 0u) << key;
    }
    if (lockedOut) {
      EXPECT_EQ(shard.leftOut.count("locked"), ShardOfKey("locked", 5) == index ? 1u : 0u);
    }
  }
  fs::permissions(dir / "tree/locked", fs::perms::owner_all);
}

// With album loudness every folder of the tree falls in one shard whole, its files and
// left-out paths alike, while the folders spread over the shards; the shards together
// are still the whole job. A file named on its own beside its folder's named parent goes
// where its folder goes, so its album stays whole.
TEST(ShardedJob, AlbumLoudnessKeepsEachFolderInOneShard) {
  TempDir dir;
  const fs::path tree = dir / "archive";
  MakeTree(tree, false);
  if (HasFatalFailure()) return;
  const ShardView whole = BuildShard(tree, Shard{}, true);
  const auto folderOf = [](const std::string& key) {
    return fs::path(key).parent_path().generic_string();
  };
  for (const uint32_t count : {2u, 3u, 7u}) {
    SCOPED_TRACE(count);
    std::map<std::string, std::set<uint32_t>> shardsOfFolder;
    std::set<std::string> items, leftOut;
    size_t itemCount = 0;
    for (uint32_t index = 0; index < count; ++index) {
      const ShardView shard = BuildShard(tree, Shard{index, count}, true);
      EXPECT_EQ(shard.inOtherShards, whole.items.size() - shard.items.size());
      itemCount += shard.items.size();
      items.insert(shard.items.begin(), shard.items.end());
      leftOut.insert(shard.leftOut.begin(), shard.leftOut.end());
      for (const std::string& key : shard.items) shardsOfFolder[folderOf(key)].insert(index);
      for (const std::string& key : shard.leftOut) shardsOfFolder[folderOf(key)].insert(index);
    }
    EXPECT_EQ(itemCount, items.size());
    EXPECT_EQ(items, whole.items);
    EXPECT_EQ(leftOut, whole.leftOut);
    std::set<uint32_t> used;
    for (const auto& [folder, shards] : shardsOfFolder) {
      EXPECT_EQ(shards.size(), 1u) << "folder '" << folder << "' split";
      used.insert(shards.begin(), shards.end());
    }
    EXPECT_EQ(shardsOfFolder.size(), 7u);  // the top, a, a/deep/er, b, c d, e\xff, pair
    EXPECT_GT(used.size(), 1u) << "every folder in one shard";
  }

  // archive/b/take1.wav named first, then archive: b's files keep together.
  for (uint32_t index = 0; index < 7; ++index) {
    JobRequest request;
    request.paths = {tree / "b/take1.wav", tree};
    request.makeOutputFolders = false;
    request.encodeOptions.loudness = LOUDNESS_ALBUM;
    request.shard = Shard{index, 7};
    BuiltJob built;
    ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
    size_t ofB = 0;
    for (const ConversionItem& item : built.job->items.items) {
      ofB += item.inputPath.parent_path() == tree / "b" ? 1 : 0;
    }
    EXPECT_TRUE(ofB == 0 || ofB == 5) << ofB << " of b's 5 files in shard " << index;
  }
}

// Output folders are made for the shard's own items only.
TEST(ShardedJob, MakesOnlyItsOwnOutputFolders) {
  TempDir dir;
  std::map<uint32_t, std::string> folderOf;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(WriteTone(dir / "in" / name / "t.wav"));
    folderOf[ShardOfKey(name + "/t.wav", 3)] = name;
  }
  ASSERT_EQ(folderOf.size(), 3u) << "twelve keys should reach all three shards";
  JobRequest request;
  request.paths = {dir / "in"};
  request.outputFolder = (dir / "out").string();
  request.shard = Shard{1, 3};
  BuiltJob built;
  ASSERT_EQ(BuildJobFromPaths(request, &built), 1);
  ASSERT_GT(built.job->items.count, 0u);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(fs::exists(dir / "out/in" / name), ShardOfKey(name + "/t.wav", 3) == 1) << name;
  }
}

}  // namespace
}  // namespace tonmerle
