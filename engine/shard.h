// Splitting one job among N runs (machines, array tasks) given the same arguments: each
// path of the job has a stable key, and run K of N keeps the paths whose key falls in K.
// The key is the path's place below the folder it was found in ("sub/take1.wav" for
// music/sub/take1.wav found in the named folder music), or, for a path named on its own,
// the path as named with "." and doubled separators removed; in either case the bytes of
// the name as the file system holds them, with '/' between the parts. The key's shard is
// FNV-1a 64 of those bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3) modulo
// N. The key does not depend on the order in which a file system lists a folder, nor on
// where the named folder is mounted, so N runs keep disjoint sets that together are the
// whole job.
//
// A job that measures albums (--loudness album: the files of one folder are an album)
// takes whole folders instead, so that every album is measured in one run: the key of
// every path is that of the folder holding it, its place as the output tree lays it out:
// the named folder's own name (FolderName: "music" for music/, ./music or /mnt/a/music)
// and the place below it ("music/sub" for music/sub/take1.wav found in the named folder
// music, "music" for music/take1.wav), or, for a path named on its own (or listed by
// --files-from), its folder as named with "." and doubled separators removed
// ("music/sub" for music/sub/take1.wav, "" for take1.wav). Where one folder gets two keys
// (a file of it named on its own beside the named folder it is in), the first path of the
// walk in that folder gives the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tonmerle {

struct Shard {
  uint32_t index = 0;  // K: 0 to count - 1
  uint32_t count = 1;  // N: 1 is the whole job
  // Whole folders: a path's key is that of the folder it is in (albums stay in one run).
  bool wholeFolders = false;
};

// Reads "K/N": two whole decimal numbers, N from 1 to 2^31 - 1 and K from 0 to N - 1.
// 1 and *shard set, or 0 (and *shard untouched) for any other text.
int32_t ReadShard(std::string_view text, Shard* shard);

// FNV-1a 64 of the bytes.
uint64_t ShardHash(std::string_view bytes);

// The key of `path`: its place below `root` when the root is not empty (the folder the
// walk found it in), else the path itself, both lexically normal in generic form. With
// `wholeFolders`, the key of the folder `path` is in (above).
std::string ShardKey(const std::filesystem::path& path, const std::filesystem::path& root,
                     bool wholeFolders = false);

// The shard (0 to count - 1) a key falls in; 0 for a count of 0 or 1.
uint32_t ShardOfKey(std::string_view key, uint32_t count);

}  // namespace tonmerle
