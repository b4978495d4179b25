// A conversion job: the items of one drop (or one command line), the front end it reports
// to, and the encode and decode settings of every item. BuildConversionItems turns a list
// of paths into items: it keeps the known extensions, classifies each as encode or
// decode, names its output and probes its length in progress units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode_options.h"
#include "encode/encode_options.h"
#include "pipeline/item.h"

namespace tonmerle {

// Why a path was left out of a job. Both front ends list them (the files of other kinds
// only counted).
enum LeftOutReason : int32_t {
  LEFT_OUT_NONE = 0,              // not left out (never stored in a list)
  LEFT_OUT_NO_EXTENSION = 1,      // no extension, or an empty path
  LEFT_OUT_EXTENSION = 2,         // an extension of no kind converted (ClassifyExtension)
  LEFT_OUT_NOT_WAV = 3,           // not a WAV file the reader accepts
  LEFT_OUT_NOT_OPUS = 4,          // no Ogg Opus identification header at the start
  LEFT_OUT_INPUT_OF_OTHER = 5,    // its output is the input of another item of the job
  LEFT_OUT_SAME_OUTPUT = 6,       // an earlier item already writes the same output
  LEFT_OUT_CANNOT_OPEN = 7,       // cannot be opened for reading (missing, no access, a folder)
  LEFT_OUT_TRUNCATED = 8,         // a source file that ends before its header says
  LEFT_OUT_NOT_AUDIO = 9,         // a FLAC, AIFF, Wave64 or CAF file that cannot be read
  LEFT_OUT_EMPTY_STREAM = 10,     // standard input ("-") ended before its first byte
  LEFT_OUT_STREAM_KIND = 11,      // standard input begins with neither a WAV nor an Ogg Opus stream
  LEFT_OUT_PAIRED = 12,           // beside it stands its source or its output under the same name
  LEFT_OUT_LINK_TO_FOLDER = 13,   // a link to a folder inside a searched folder: not followed
  LEFT_OUT_DANGLING_LINK = 14,    // a link inside a searched folder whose target does not exist
  LEFT_OUT_OUTPUT_KIND = 15,      // standard input's output is named as a file of another kind
  LEFT_OUT_FOLDER_NOT_MADE = 16,  // the folder its output goes into could not be made
  LEFT_OUT_SAMPLE_RATE = 17,      // a source whose sample rate is outside the accepted rates
  LEFT_OUT_CODING = 18,           // a WAV file of a coding no reader here decodes (`coding`)
};

struct LeftOutPath {
  std::filesystem::path path;
  LeftOutReason reason;
  // The errno value behind the reason, where the system gave one that says more (why a
  // folder could not be made; that no file handle was left); 0 otherwise.
  int32_t error = 0;
  uint16_t coding = 0;  // LEFT_OUT_CODING: the WAV format tag of the coding (coded_wav.h)
};

struct ConversionItemList {
  std::vector<ConversionItem> items;  // accepted items in drop order
  uint32_t count = 0;                 // == items.size()
  uint64_t totalLength = 0;           // sum of the items' lengths
  std::vector<LeftOutPath> leftOut;   // paths not taken, with the reason
};

// What the manager shows while the job runs. Called from the dispatcher thread (but for
// ItemEnded); an implementation must return without waiting for the window thread.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // The input path of the item being converted (the window's control 1041).
  virtual void ShowCurrentFile(const std::filesystem::path& input) = 0;
  // A fraction 0..1 moves the bar and shows the percentage; a negative fraction or NaN
  // (0 of 0) blanks the label and disables the bar.
  virtual void ShowFileProgress(double fraction) = 0;
  virtual void ShowJobProgress(double fraction) = 0;
  // For items whose length nobody knows (standard input): the bytes read of them so far,
  // shown while the file fraction stays blank. Most displays show nothing of it.
  virtual void ShowBytesRead(uint64_t bytes) { (void)bytes; }
  // An item has ended: its result, detail and facts are final (a converted file stands
  // committed under its name). Called from the worker that converted it or from the
  // thread that committed its output, holding no lock of the manager, once per item that
  // was taken up (items a stop kept from starting are never reported); with several
  // workers, from several threads at once. A converted item of an album (LOUDNESS_ALBUM) is
  // reported once its album has ended, by the worker that ended it (its album gain's notes
  // are then among its facts), or, for an album a stop kept from ending, by the stop. Does
  // nothing unless a front end wants it (a report).
  virtual void ItemEnded(const ConversionItem& item) { (void)item; }
};

// The progress indicator on the program's launcher/taskbar entry.
enum TaskbarState : int32_t { TASKBAR_NOPROGRESS = 0, TASKBAR_NORMAL = 2 };

class TaskbarProgress {
 public:
  virtual ~TaskbarProgress() = default;
  virtual void SetProgressState(TaskbarState state) = 0;
  virtual void SetProgressValue(uint64_t completed, uint64_t total) = 0;
};

struct ConversionJob {
  // Stand-ins for the window: where progress is shown and where the end is posted (a
  // JobEnd of manager.h). Both may be empty.
  ProgressDisplay* display = nullptr;
  std::function<void(int32_t outcome)> postJobDone;
  ConversionItemList items;
  EncodeOptions encodeOptions;
  DecodeOptions decodeOptions;
};

// One path of a drop. `subfolder` is appended to the output folder for this path (the
// command line keeps a walked folder's structure with it), followed by a '/' when it does
// not end in one; it is not used when there is no output folder. Empty for the window.
// `root` is the folder the user named that the path was found in (the walk sets it);
// empty for a path named on its own.
struct DroppedPath {
  std::filesystem::path path;
  std::string subfolder;
  std::filesystem::path root{};
};

// The kind of item a path's extension calls for: ".wav", ".flac", ".aif", ".aiff",
// ".aifc", ".w64" and ".caf" are encoded, ".opus" and ".oga" are decoded; none for any
// other extension and for a path without one. The extension
// is what follows the last '.' behind the last slash or backslash; its case does not
// matter (".WAV" and ".Opus" are taken too). The job builder takes only these paths.
std::optional<ConversionKind> ClassifyExtension(const std::filesystem::path& path);

// Builds the list from the dropped paths. outputFolder is null (outputs go next to their
// inputs) or a prefix used unchanged, ending in a separator. 1, or 0 when the list or the
// drop is absent. A drop with no usable file gives 1 and an empty list.
//
// The pairing rules leave out an item whose output would be an input of the job: the
// same path, the same file under another path (a hard link, a link, another mount: its
// device and inode), or a name in the input's folder that differs only in case, which a
// case-insensitive volume (exFAT, FAT) takes for the input itself. They leave out an item
// whose output an earlier item writes; where a link makes two outputs one file, every item
// writing it is left out, and so is every source of a folder whose output another kind of
// source beside it also gives (song.flac and song.wav). Links at an output, dangling ones too, are
// seen as the file they lead to.
//
// They look at the files on disk as well as at the job, wherever an output would go into its
// input's own folder: a source and its output stand beside each other under one name (up to
// case), and neither is converted into the other again. An input whose output's name is
// taken by a file there (song.wav beside song.opus, either named) is left out
// (LEFT_OUT_PAIRED, or LEFT_OUT_INPUT_OF_OTHER when that file is an input of the job too),
// and so is a .opus file beside a source of any kind of the same name (song.opus beside
// song.flac), which is that source's output. Outputs to standard output (toStandardOutput)
// stand beside nothing.
//
// With skipExisting (the job will leave existing outputs alone), an item whose output exists
// now, or whose output's name is taken as above (outputNameTaken), is taken, to be skipped,
// even where the pairing rules would leave it out: nothing it could overwrite will be
// written.
//
// Each item's outputRoot is the output folder, else the folder the path was found in
// (DroppedPath::root), else the input's own folder.
int32_t BuildConversionItems(ConversionItemList* list, const std::vector<DroppedPath>* drop,
                             const std::string* outputFolder, bool skipExisting = false,
                             bool toStandardOutput = false);
int32_t BuildConversionItems(ConversionItemList* list,
                             const std::vector<std::filesystem::path>* drop,
                             const std::string* outputFolder, bool skipExisting = false);
// Empties the list. 1, or 0 for an absent list.
int32_t FreeConversionItems(ConversionItemList* list);

}  // namespace tonmerle
