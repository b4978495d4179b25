// The one way a job is made from what a user names, for both front ends: the named files
// and folders and the chosen settings go in; a job comes out with its items, the paths it
// left out with their reasons, and the folders its outputs go into made. In steps: walk
// the folders (folder_walk.h), build the items (job.h), add the folders that could not be
// read to the paths left out, keep the request's shard (shard.h), make the output folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/shard.h"

namespace tonmerle {

struct JobRequest {
  std::vector<std::filesystem::path> paths;  // files and folders, in the order named
  // Where the outputs go: none, next to their inputs; otherwise this folder, with a '/'
  // added when it does not end in one (so an empty text names the root folder). The
  // folder and the places below it that a walked folder's files keep are made when
  // missing (MakeOutputFolders).
  std::optional<std::string> outputFolder;
  EncodeOptions encodeOptions;
  // With skipExisting set in either record, an item whose output exists is taken to be
  // skipped, whatever the pairing rules say (BuildConversionItems).
  DecodeOptions decodeOptions;
  // False: the output folders are left to MakeOutputFolders, for a job that is first shown
  // to the user and may never run.
  bool makeOutputFolders = true;
  // The command line's pipes. With standardInput the job is the one stream on standard
  // input ("-"; `paths` are not used): its first bytes tell a WAV ("RIFF" or "RF64" and
  // "WAVE") from an Ogg Opus stream, and its output is `outputFile`, or standard output.
  // An empty stream, one of neither kind, or one whose `outputFile` is named as a file
  // of another kind than it gives (an Ogg Opus stream decodes to WAV: not x.opus; a WAV
  // stream encodes to Ogg Opus: not x.wav or x.flac) is left out with its reason; a stop
  // (StopStandardStreams) while the first bytes are awaited leaves the job empty. With
  // standardOutput every item writes standard output in place of a file (its output path
  // reads "-"); the front end allows that for one item only.
  bool standardInput = false;
  bool standardOutput = false;
  std::filesystem::path outputFile;
  // Only the items and left-out paths whose key (shard.h) falls in this shard are kept,
  // once the pairing rules have been applied to the whole job; output folders are made
  // for those items only. The default keeps everything.
  Shard shard;
};

struct BuiltJob {
  // The job with the request's settings, its items in the order named and in
  // job->items.leftOut the paths not taken: first those the item building left out, then
  // what the folder walk could not take (folders that could not be read, links), then
  // the items whose output folder could not be made. Null only for an absent
  // request. The front end adds its display and end notice.
  std::unique_ptr<ConversionJob> job;
  // Files of other kinds inside the walked folders (covers, playlists): neither items nor
  // left out. With a shard, those whose key falls in it.
  uint32_t passedOver = 0;
  // Items of the whole job that fall in other shards than the request's: neither items
  // nor left out.
  uint32_t inOtherShards = 0;
  // The folders the build made for the outputs, each before those below it.
  std::vector<std::filesystem::path> createdFolders;
};

// 1, or 0 (and *built untouched) when built is absent.
int32_t BuildJobFromPaths(const JobRequest& request, BuiltJob* built);

// Makes the folders the items' outputs go into where they are missing, one level at a
// time. The items of a folder that cannot be made are moved to the paths left out
// (LEFT_OUT_FOLDER_NOT_MADE, with the errno value of the level that failed). Returns the
// folders it made, each before those below it.
std::vector<std::filesystem::path> MakeOutputFolders(ConversionItemList* items);

// Removes those of the folders (as MakeOutputFolders returned them) that are empty, the
// deepest first; a folder that holds anything, or is no longer a folder, stays.
void RemoveEmptyFolders(const std::vector<std::filesystem::path>& folders);

// Whether a path was left out only for not being of a kind converted (no extension, or
// another one): a front end may count those instead of listing them.
bool IsOtherKind(LeftOutReason reason);

// Whether a left-out path is an audio file that the job neither converted nor skipped, which
// keeps a run from having done all it was asked: every reason but a file of another kind and
// a link to a folder.
bool LeavesAudioOut(LeftOutReason reason);

// How a path of a job is named to the user: by its place below the named path it came
// from, with that path's own last name first ("music/sub/c.opus" for music/sub/c.opus
// found in the named folder music, "c.opus" for a file named on its own). A path found
// under none of the named paths keeps its full text.
std::string NameInRequest(const std::vector<std::filesystem::path>& named,
                          const std::filesystem::path& path);

}  // namespace tonmerle
