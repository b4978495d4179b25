// Turns the paths a user names (files and folders) into the paths of a job: a file stays
// as it is, a folder gives the files below it whose kind is converted (ClassifyExtension). Used by
// the command line and by folder drops on the window; it prints nothing and leaves the wording of
// problems to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/job.h"
#include "engine/shard.h"

namespace tonmerle {

// What the walk could not take: a folder that could not be read (or not to the end; the
// files found before the error are kept), or a link inside a walked folder that is not
// followed: one to a folder, or one whose target does not exist.
struct WalkProblem {
  std::filesystem::path folder;  // the folder or the link, as it was named or found
  std::error_code error;
  std::filesystem::path root{};  // the named folder it was found in; empty for a named one
  LeftOutReason reason = LEFT_OUT_CANNOT_OPEN;
};

struct FolderWalk {
  // In the order named; a folder's files sorted by path, each with its subfolder for an
  // output folder (the folder's own name followed by the file's place below it) and the
  // named folder as its root.
  std::vector<DroppedPath> paths;
  std::vector<WalkProblem> problems;
  // Files inside the walked folders that are not of a kind converted (covers, playlists);
  // with a shard, only those whose key (shard.h) falls in it.
  uint32_t passedOver = 0;
};

// Walks the named paths. Anything that is not a folder (a file, a missing path) is passed
// on unchanged for BuildConversionItems to take or leave out with a reason; inside a
// folder, files with other extensions are passed over and counted, and a folder that
// cannot be opened is a problem. So is a link to a folder (LEFT_OUT_LINK_TO_FOLDER: links
// are not followed into other trees, nor round in loops) and a link of a kind converted
// whose target does not exist (LEFT_OUT_DANGLING_LINK); a link to a file is taken as the
// file. A folder's link problems follow its files' sorted order. When the outputs go to
// `outputFolder` (null: next to their inputs), no folder below a named one that holds outputs of
// this walk is entered: neither the output folder itself nor the place a named folder's outputs go,
// so that a re-run does not take the last run's outputs as inputs.
FolderWalk WalkNamedPaths(const std::vector<std::filesystem::path>& named,
                          const std::filesystem::path* outputFolder = nullptr,
                          const Shard& shard = Shard{});

// Adds the walk's problems to the list's left-out paths with their reasons, after those
// BuildConversionItems left out.
void LeaveOutWalkProblems(const FolderWalk& walk, ConversionItemList* list);

}  // namespace tonmerle
