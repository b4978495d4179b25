#include "engine/job.h"

#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "audio/wav_file.h"
#include "decode/ogg_opus_reader.h"
#include "platform/file.h"

namespace tonmerle {
namespace {

// The positions of the last '.' and the last separator; the path has an extension only
// when that dot comes after the separator. Both separators count, so that a name built
// elsewhere with backslashes is split the same way.
struct NameParts {
  size_t lastDot = std::string::npos;
  size_t lastSeparator = std::string::npos;
  bool HasExtension() const {
    return lastDot != std::string::npos &&
           (lastSeparator == std::string::npos || lastDot > lastSeparator);
  }
};

NameParts SplitName(std::string_view path) {
  NameParts parts;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.') parts.lastDot = i;
    if (path[i] == '/' || path[i] == '\\') parts.lastSeparator = i;
  }
  return parts;
}

// Compared without regard to case: recorders and Windows tools write ".WAV" and ".Opus".
// The output always gets the lower-case extension (NameOutput).
std::optional<ConversionKind> KindOfExtension(std::string_view extension) {
  if (extension.size() > 5) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == ".wav") return KIND_ENCODE;
  if (lower == ".opus" || lower == ".oga") return KIND_DECODE;
  return std::nullopt;
}

LeftOutReason ProbeOggOpusFile(const std::filesystem::path& path, uint32_t* length) {
  File file = File::OpenRead(path);
  if (!file.IsOpen()) return LEFT_OUT_CANNOT_OPEN;
  unsigned char start[kOggProbeBytes];
  const int64_t got = file.Read(start, kOggProbeBytes);
  if (got < 0 || !ProbeOggOpus(start, static_cast<size_t>(got), nullptr)) return LEFT_OUT_NOT_OPUS;
  // The length of a decode is counted in bytes of the input file.
  *length = LowSize32(file);
  return LEFT_OUT_NONE;
}

LeftOutReason ProbeWavFile(const std::filesystem::path& path, uint32_t* length) {
  WavFile wav;
  const int32_t opened = OpenWavFile(wav, path, 0);
  if (opened != WAV_OK) {
    if (opened == WAV_CANNOT_OPEN) return LEFT_OUT_CANNOT_OPEN;
    return opened == WAV_TRUNCATED ? LEFT_OUT_TRUNCATED : LEFT_OUT_NOT_WAV;
  }
  *length = WavProgressLength(wav);
  CloseWavFile(wav);
  return LEFT_OUT_NONE;
}

// The item's output: next to the input, or the folder prefix (used as given), the
// subfolder and the input's file name, with the extension replaced.
std::string NameOutput(const std::string& input, const NameParts& parts, ConversionKind kind,
                       const std::string* outputFolder, const std::string& subfolder) {
  const char* extension = kind == KIND_ENCODE ? ".opus" : ".wav";
  std::string output;
  if (outputFolder == nullptr) {
    output.reserve(parts.lastDot + 6);
    output.append(input, 0, parts.lastDot);
  } else {
    const size_t nameStart = parts.lastSeparator == std::string::npos ? 0 : parts.lastSeparator + 1;
    output.reserve(outputFolder->size() + subfolder.size() + 1 + parts.lastDot - nameStart + 6);
    output = *outputFolder;
    if (!subfolder.empty()) {
      output += subfolder;
      if (subfolder.back() != '/') output += '/';
    }
    output.append(input, nameStart, parts.lastDot - nameStart);
  }
  output += extension;
  return output;
}

// The form in which two paths are compared: absolute, with links, "." and ".." resolved
// as far as the path exists. A path that cannot be resolved is compared as written.
std::string ComparablePath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return path.lexically_normal().string();
  return resolved.string();
}

struct Probed {
  ConversionItem item;
  std::string comparableInput;
  std::string comparableOutput;
};

}  // namespace

std::optional<ConversionKind> ClassifyExtension(const std::filesystem::path& path) {
  const std::string text = path.string();
  const NameParts parts = SplitName(text);
  if (text.empty() || !parts.HasExtension()) return std::nullopt;
  return KindOfExtension(std::string_view(text).substr(parts.lastDot));
}

int32_t BuildConversionItems(ConversionItemList* list, const std::vector<DroppedPath>* drop,
                             const std::string* outputFolder, bool skipExisting) {
  if (list == nullptr || drop == nullptr) return 0;
  FreeConversionItems(list);

  // Every path that is a usable input, in drop order; the pairing rules below need all
  // of them before any is accepted.
  std::vector<Probed> probed;
  probed.reserve(drop->size());
  for (const DroppedPath& dropped : *drop) {
    const std::string input = dropped.path.string();
    const NameParts parts = SplitName(input);
    if (input.empty() || !parts.HasExtension()) {
      list->leftOut.push_back({dropped.path, LEFT_OUT_NO_EXTENSION});
      continue;
    }
    const std::optional<ConversionKind> kind =
        KindOfExtension(std::string_view(input).substr(parts.lastDot));
    if (!kind) {
      list->leftOut.push_back({dropped.path, LEFT_OUT_EXTENSION});
      continue;
    }
    Probed entry;
    entry.item.kind = *kind;
    const LeftOutReason reason = *kind == KIND_ENCODE
                                     ? ProbeWavFile(dropped.path, &entry.item.length)
                                     : ProbeOggOpusFile(dropped.path, &entry.item.length);
    if (reason != LEFT_OUT_NONE) {
      list->leftOut.push_back({dropped.path, reason});
      continue;
    }
    entry.item.inputPath = dropped.path;
    entry.item.outputPath =
        NameOutput(input, parts, entry.item.kind, outputFolder, dropped.subfolder);
    entry.item.result = RESULT_UNFINISHED;
    probed.push_back(std::move(entry));
  }

  // An item must not write over the input of another item of the same job (a.wav and
  // a.opus would otherwise overwrite each other in turn, destroying both originals), nor
  // over what an earlier item writes (song.opus and song.oga both give song.wav).
  std::unordered_set<std::string> inputs;
  inputs.reserve(probed.size());
  for (Probed& entry : probed) {
    entry.comparableInput = ComparablePath(entry.item.inputPath);
    entry.comparableOutput = ComparablePath(entry.item.outputPath);
    inputs.insert(entry.comparableInput);
  }
  std::unordered_set<std::string> outputs;
  outputs.reserve(probed.size());
  list->items.reserve(probed.size());
  for (Probed& entry : probed) {
    // An output that exists now is only ever skipped; one that does not yet exist may
    // still be written twice by two items running at once, so that rule stays.
    std::error_code existsError;
    if (skipExisting && std::filesystem::exists(entry.item.outputPath, existsError)) {
      outputs.insert(entry.comparableOutput);
      list->totalLength += entry.item.length;
      list->items.push_back(std::move(entry.item));
      continue;
    }
    if (inputs.count(entry.comparableOutput) != 0) {
      list->leftOut.push_back({entry.item.inputPath, LEFT_OUT_INPUT_OF_OTHER});
      continue;
    }
    if (!outputs.insert(entry.comparableOutput).second) {
      list->leftOut.push_back({entry.item.inputPath, LEFT_OUT_SAME_OUTPUT});
      continue;
    }
    list->totalLength += entry.item.length;
    list->items.push_back(std::move(entry.item));
  }
  list->count = static_cast<uint32_t>(list->items.size());
  return 1;
}

int32_t BuildConversionItems(ConversionItemList* list,
                             const std::vector<std::filesystem::path>* drop,
                             const std::string* outputFolder, bool skipExisting) {
  if (list == nullptr || drop == nullptr) return 0;
  std::vector<DroppedPath> dropped;
  dropped.reserve(drop->size());
  for (const std::filesystem::path& path : *drop) dropped.push_back({path, std::string()});
  return BuildConversionItems(list, &dropped, outputFolder, skipExisting);
}

int32_t FreeConversionItems(ConversionItemList* list) {
  if (list == nullptr) return 0;
  list->items.clear();
  list->items.shrink_to_fit();
  list->count = 0;
  list->totalLength = 0;
  list->leftOut.clear();
  return 1;
}

}  // namespace tonmerle
