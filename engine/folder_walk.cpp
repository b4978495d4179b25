#include "engine/folder_walk.h"

#include <algorithm>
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

}  // namespace

FolderWalk WalkNamedPaths(const std::vector<fs::path>& named) {
  FolderWalk walk;
  for (const fs::path& path : named) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      walk.paths.push_back({path, std::string()});
      continue;
    }
    const std::string base = FolderName(path);
    std::vector<fs::path> found;
    fs::recursive_directory_iterator entry(path, fs::directory_options::skip_permission_denied,
                                           error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      std::error_code typeError;
      if (!entry->is_regular_file(typeError)) continue;
      if (ClassifyExtension(entry->path()).has_value()) {
        found.push_back(entry->path());
      } else {
        ++walk.passedOver;
      }
    }
    if (error) walk.problems.push_back({path, error});
    std::sort(found.begin(), found.end());
    for (const fs::path& file : found) {
      fs::path subfolder = fs::path(base) / file.lexically_relative(path).parent_path();
      std::string text = subfolder.lexically_normal().generic_string();
      if (text == ".") text.clear();
      walk.paths.push_back({file, text});
    }
  }
  return walk;
}

}  // namespace tonmerle
