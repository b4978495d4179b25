/*
 * Parses a run's "K/N" choice and works out which run a path falls to. A path becomes a text key
 * in ShardKey, the key becomes 64 bits in ShardHash, and ShardOfKey reduces those modulo the count
 * to an index. No state is kept, so runs agree when given the same paths and roots.
 */
#include "engine/shard.h"

#include <charconv>
#include <limits>

#include "engine/folder_walk.h"

namespace fs = std::filesystem;

namespace tonmerle {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// A whole decimal number, all of `text`, at most 2^31 - 1.
bool ReadCount(std::string_view text, uint32_t* number) {
  const char* end = text.data() + text.size();
  // The unsigned parse takes no sign or space and stops at the first non-digit: "-1" fails, and
  // "3x" leaves stop short of end.
  const auto [stop, error] = std::from_chars(text.data(), end, *number);
  return !text.empty() && error == std::errc() && stop == end &&
         *number <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

int32_t ReadShard(std::string_view text, Shard* shard) {
  if (shard == nullptr) return 0;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  uint32_t index = 0, count = 0;
  if (!ReadCount(text.substr(0, slash), &index) || !ReadCount(text.substr(slash + 1), &count) ||
      count == 0 || index >= count) {
    return 0;
  }
  shard->index = index;
  shard->count = count;
  return 1;
}

uint64_t ShardHash(std::string_view bytes) {
  uint64_t hash = kFnvOffsetBasis;
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xC3 would otherwise sign-extend and flip the upper 56
    // bits as well.
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string ShardKey(const fs::path& path, const fs::path& root, bool wholeFolders) {
  const fs::path normal = path.lexically_normal();
  const fs::path keyed = wholeFolders ? normal.parent_path() : normal;
  if (!root.empty()) {
    const fs::path place = keyed.lexically_relative(root.lexically_normal());
    // A path that does not lie below root falls through and is keyed by its own name.
    if (!place.empty() && *place.begin() != "..") {
      if (!wholeFolders) return place.generic_string();
      // The folder's place in the output tree: the named folder's own name first, so that
      // the top folders of several named ones differ.
      const fs::path named = FolderName(root);
      return (place == "." ? named : named / place).generic_string();
    }
  }
  return keyed.generic_string();
}

uint32_t ShardOfKey(std::string_view key, uint32_t count) {
  if (count <= 1) return 0;
  return static_cast<uint32_t>(ShardHash(key) % count);
}

}  // namespace tonmerle
