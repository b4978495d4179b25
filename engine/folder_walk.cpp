#include "engine/folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace fs = std::filesystem;

namespace tonmerle {
namespace {

// The name under which a walked folder's files are placed in the output folder: the
// folder's own name as the user would see it ("music/" and "./music" both give "music").
std::string FolderName(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) resolved = fs::absolute(folder, error).lexically_normal();
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  return resolved.filename().string();
}

// Why the folder cannot be listed, if it cannot. Asked before a folder is entered, since
// the directory iterators pass over a folder they may not read without a word.
std::error_code OpenError(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator probe(folder, error);
  return error;
}

// Whether `folder` is one of the existing folders in `trees` (compared by identity, so
// that links and spellings of the same folder match).
bool IsOneOf(const fs::path& folder, const std::vector<fs::path>& trees) {
  for (const fs::path& tree : trees) {
    std::error_code error;
    if (fs::equivalent(folder, tree, error)) return true;
  }
  return false;
}

// Why a link met in a walked folder is not taken: it leads to a folder, or it is of a kind
// converted and leads nowhere; LEFT_OUT_NONE for a link to a file (taken as the file) and
// for one of another kind (passed over as the file would be).
LeftOutReason LinkProblem(const fs::directory_entry& link) {
  std::error_code error;
  const fs::file_status target = fs::status(link.path(), error);
  if (fs::is_directory(target)) return LEFT_OUT_LINK_TO_FOLDER;
  if (fs::exists(target) || !ClassifyExtension(link.path()).has_value()) return LEFT_OUT_NONE;
  return LEFT_OUT_DANGLING_LINK;
}

// The error's errno value when it says that no file handle was left; 0 otherwise.
int32_t HandlesErrno(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return 0;
  }
  return error.value() == EMFILE || error.value() == ENFILE ? error.value() : 0;
}

}  // namespace

FolderWalk WalkNamedPaths(const std::vector<fs::path>& named, const fs::path* outputFolder,
                          const Shard& shard) {
  FolderWalk walk;
  for (const fs::path& path : named) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      walk.paths.push_back({path, std::string(), fs::path()});
      continue;
    }
    if (const std::error_code openError = OpenError(path)) {
      walk.problems.push_back({path, openError});
      continue;
    }
    const std::string base = FolderName(path);
    // Where outputs of this walk go: the output folder, and this folder's place in it
    // (which lies inside the folder itself when the two are the same folder).
    std::vector<fs::path> outputTrees;
    if (outputFolder != nullptr) {
      outputTrees = {*outputFolder, *outputFolder / base};
    }
    std::vector<fs::path> found;
    std::vector<WalkProblem> links;
    fs::recursive_directory_iterator entry(path, fs::directory_options::skip_permission_denied,
                                           error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      std::error_code typeError;
      if (entry->is_symlink(typeError)) {
        const LeftOutReason reason = LinkProblem(*entry);
        if (reason != LEFT_OUT_NONE) {
          links.push_back({entry->path(), std::error_code(), path, reason});
          continue;
        }
      }
      if (entry->is_directory(typeError) && !entry->is_symlink(typeError)) {
        if (IsOneOf(entry->path(), outputTrees)) {
          entry.disable_recursion_pending();
        } else if (const std::error_code openError = OpenError(entry->path())) {
          walk.problems.push_back({entry->path(), openError, path});
          entry.disable_recursion_pending();
        }
        continue;
      }
      if (!entry->is_regular_file(typeError)) continue;
      if (ClassifyExtension(entry->path()).has_value()) {
        found.push_back(entry->path());
      } else if (shard.count <= 1 ||
                 ShardOfKey(ShardKey(entry->path(), path), shard.count) == shard.index) {
        ++walk.passedOver;
      }
    }
    if (error) walk.problems.push_back({path, error});
    std::sort(found.begin(), found.end());
    std::sort(links.begin(), links.end(),
              [](const WalkProblem& a, const WalkProblem& b) { return a.folder < b.folder; });
    walk.problems.insert(walk.problems.end(), links.begin(), links.end());
    for (const fs::path& file : found) {
      fs::path subfolder = fs::path(base) / file.lexically_relative(path).parent_path();
      std::string text = subfolder.lexically_normal().generic_string();
      if (text == ".") text.clear();
      walk.paths.push_back({file, text, path});
    }
  }
  return walk;
}

void LeaveOutWalkProblems(const FolderWalk& walk, ConversionItemList* list) {
  if (list == nullptr) return;
  for (const WalkProblem& problem : walk.problems) {
    list->leftOut.push_back({problem.folder, problem.reason, HandlesErrno(problem.error)});
  }
}

}  // namespace tonmerle
