#include "engine/job_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "decode/ogg_opus_reader.h"
#include "engine/folder_walk.h"
#include "platform/standard_stream.h"

namespace fs = std::filesystem;

namespace tonmerle {
namespace {

// The last name of a named path as a user would see it: "music/" and "./music" give
// "music", "." the current folder's own name.
fs::path ShownBase(const fs::path& named) {
  fs::path normal = named.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  fs::path name = normal.filename();
  if (name.empty() || name == "." || name == "..") {
    std::error_code error;
    fs::path absolute = fs::absolute(named, error).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    name = absolute.filename();
  }
  return name;
}

// The place of `path` below `named`: empty when it is not below it, "." when it is the
// named path itself.
fs::path PlaceBelow(const fs::path& named, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(named.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return fs::path();
  return relative;
}

// Makes `folder` and the folders above it that are missing, one level at a time, so that
// the reason of the level that fails is the one given, and adds those it made to `made`:
// 0, or its errno value (a file where a folder should be: ENOTDIR).
int MakeFolders(const fs::path& folder, std::vector<fs::path>* made) {
  fs::path path;
  for (const fs::path& part : folder) {
    path /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(path.c_str(), 0777) == 0) {
      made->push_back(path);
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

// Points every item's output at standard output, where the request asks for it.
void ToStandardOutput(const JobRequest& request, ConversionItemList* items) {
  if (!request.standardOutput) return;
  for (ConversionItem& item : items->items) {
    item.outputPath = "-";
    item.toStandardOutput = true;
    item.outputRoot.clear();
    item.outputNameTaken = false;
  }
}

// Whether `output`'s extension fits what an item of `kind` writes: a WAV file for a
// decode, an Ogg Opus file (.opus, .oga) for an encode. A name with no extension, or with
// one of no kind converted, fits either.
bool NamesWhatIsWritten(const fs::path& output, ConversionKind kind) {
  const std::optional<ConversionKind> named = ClassifyExtension(output);
  if (!named) return true;
  if (kind == KIND_ENCODE) return *named == KIND_DECODE;
  std::string extension = output.extension().string();
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == ".wav";
}

// The one item of a job on standard input, or the reason it is left out.
void AddStandardInput(const JobRequest& request, ConversionItemList* items) {
  const fs::path dash = "-";
  unsigned char start[kOggProbeBytes];
  const int64_t got = PeekStandardInput(start, sizeof start);
  const auto size = static_cast<size_t>(got < 0 ? 0 : got);
  ConversionItem item;
  if (got == kStreamStopped) return;  // the job is being stopped: nothing to list
  if (got < 0) {
    items->leftOut.push_back({dash, LEFT_OUT_CANNOT_OPEN});
    return;
  }
  if (got == 0) {
    items->leftOut.push_back({dash, LEFT_OUT_EMPTY_STREAM});
    return;
  }
  if (size >= 12 && (std::memcmp(start, "RIFF", 4) == 0 || std::memcmp(start, "RF64", 4) == 0) &&
      std::memcmp(start + 8, "WAVE", 4) == 0) {
    item.kind = KIND_ENCODE;
  } else if (ProbeOggOpus(start, size, nullptr)) {
    item.kind = KIND_DECODE;
  } else {
    items->leftOut.push_back({dash, LEFT_OUT_STREAM_KIND});
    return;
  }
  if (!request.standardOutput && !NamesWhatIsWritten(request.outputFile, item.kind)) {
    items->leftOut.push_back({dash, LEFT_OUT_OUTPUT_KIND});
    return;
  }
  item.inputPath = dash;
  item.fromStandardInput = true;
  item.outputPath = request.outputFile;  // standard output is set for every item below
  item.length = 0;                       // unknown: progress counts the bytes read
  item.result = RESULT_UNFINISHED;
  items->items.push_back(std::move(item));
  items->count = 1;
}

// Keeps the items and left-out paths of the list that fall in the shard; the number of
// items that fall in other shards.
uint32_t KeepShard(const Shard& shard, const FolderWalk& walk, ConversionItemList* list) {
  // The key of every path of the walk, by the path as the items and left-out paths hold
  // it. A path met twice (named, and found in a named folder) keeps its first key: the
  // order of the walk, and so the key, is the same in every run with the same arguments.
  std::unordered_map<std::string, std::string> keys;
  keys.reserve(walk.paths.size() + walk.problems.size());
  for (const DroppedPath& dropped : walk.paths) {
    keys.try_emplace(dropped.path.native(), ShardKey(dropped.path, dropped.root));
  }
  for (const WalkProblem& problem : walk.problems) {
    keys.try_emplace(problem.folder.native(), ShardKey(problem.folder, problem.root));
  }
  const auto mine = [&](const fs::path& path) {
    const auto known = keys.find(path.native());
    const std::string key = known != keys.end() ? known->second : ShardKey(path, fs::path());
    return ShardOfKey(key, shard.count) == shard.index;
  };

  std::vector<ConversionItem> kept;
  kept.reserve(list->items.size());
  uint32_t others = 0;
  list->totalLength = 0;
  for (ConversionItem& item : list->items) {
    if (!mine(item.inputPath)) {
      ++others;
      continue;
    }
    list->totalLength += item.length;
    kept.push_back(std::move(item));
  }
  list->items = std::move(kept);
  list->count = static_cast<uint32_t>(list->items.size());
  std::erase_if(list->leftOut, [&](const LeftOutPath& left) { return !mine(left.path); });
  return others;
}

}  // namespace

int32_t BuildJobFromPaths(const JobRequest& request, BuiltJob* built) {
  if (built == nullptr) return 0;
  auto job = std::make_unique<ConversionJob>();
  job->encodeOptions = request.encodeOptions;
  job->decodeOptions = request.decodeOptions;

  std::string folder;
  if (request.outputFolder) {
    folder = *request.outputFolder;
    if (folder.empty() || folder.back() != '/') folder += '/';
  }
  const std::string* outputFolder = request.outputFolder ? &folder : nullptr;
  if (request.standardInput) {
    AddStandardInput(request, &job->items);
    ToStandardOutput(request, &job->items);
    built->job = std::move(job);
    built->passedOver = 0;
    return 1;
  }
  const fs::path walkedOutput = folder;
  const FolderWalk walk =
      WalkNamedPaths(request.paths, request.outputFolder ? &walkedOutput : nullptr, request.shard);
  const bool skipExisting =
      request.encodeOptions.skipExisting != 0 || request.decodeOptions.skipExisting != 0;
  BuildConversionItems(&job->items, &walk.paths, outputFolder, skipExisting,
                       request.standardOutput);
  LeaveOutWalkProblems(walk, &job->items);
  ToStandardOutput(request, &job->items);
  const uint32_t inOtherShards =
      request.shard.count > 1 ? KeepShard(request.shard, walk, &job->items) : 0;
  if (outputFolder != nullptr && request.makeOutputFolders && !request.standardOutput) {
    built->createdFolders = MakeOutputFolders(&job->items);
  }
  built->job = std::move(job);
  built->passedOver = walk.passedOver;
  built->inOtherShards = inOtherShards;
  return 1;
}

std::vector<fs::path> MakeOutputFolders(ConversionItemList* items) {
  std::vector<fs::path> made;
  if (items == nullptr) return made;
  std::unordered_map<std::string, int> tried;  // errno of each folder tried, 0 made
  std::vector<ConversionItem> kept;
  kept.reserve(items->items.size());
  for (ConversionItem& item : items->items) {
    if (item.toStandardOutput) {
      kept.push_back(std::move(item));
      continue;
    }
    const fs::path folder = item.outputPath.parent_path();
    auto known = tried.find(folder.native());
    if (known == tried.end())
      known = tried.emplace(folder.native(), MakeFolders(folder, &made)).first;
    if (known->second != 0) {
      items->leftOut.push_back({item.inputPath, LEFT_OUT_FOLDER_NOT_MADE, known->second});
      items->totalLength -= item.length;
      continue;
    }
    kept.push_back(std::move(item));
  }
  items->items = std::move(kept);
  items->count = static_cast<uint32_t>(items->items.size());
  return made;
}

void RemoveEmptyFolders(const std::vector<fs::path>& folders) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(*folder, error)) && fs::is_empty(*folder, error) &&
        !error) {
      fs::remove(*folder, error);
    }
  }
}

bool IsOtherKind(LeftOutReason reason) {
  return reason == LEFT_OUT_NO_EXTENSION || reason == LEFT_OUT_EXTENSION;
}

bool LeavesAudioOut(LeftOutReason reason) {
  return !IsOtherKind(reason) && reason != LEFT_OUT_LINK_TO_FOLDER && reason != LEFT_OUT_NONE;
}

std::string NameInRequest(const std::vector<fs::path>& named, const fs::path& path) {
  const fs::path* from = nullptr;
  fs::path place;
  for (const fs::path& candidate : named) {
    const fs::path below = PlaceBelow(candidate, path);
    if (below.empty()) continue;
    // The path itself, if it was named, else the deepest named folder above it.
    if (below == "." || from == nullptr ||
        (place != "." &&
         std::distance(below.begin(), below.end()) < std::distance(place.begin(), place.end()))) {
      from = &candidate;
      place = below;
    }
    if (place == ".") break;
  }
  if (from == nullptr) return path.string();
  const fs::path base = ShownBase(*from);
  return (place == "." ? base : base / place).string();
}

}  // namespace tonmerle
