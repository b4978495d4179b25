#include "engine/job.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audio/audio_source.h"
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
  if (lower == ".opus" || lower == ".oga") return KIND_DECODE;
  if (SourceKindOfExtension(lower) != SOURCE_NONE) return KIND_ENCODE;
  return std::nullopt;
}

// errno when it says that no file handle was left (the process's limit or the system's),
// else 0: a file that cannot be opened for that reason is not missing or unreadable.
int32_t HandlesError() { return errno == EMFILE || errno == ENFILE ? errno : 0; }

LeftOutReason ProbeOggOpusFile(const std::filesystem::path& path, uint32_t* length,
                               int32_t* error) {
  errno = 0;
  File file = File::OpenRead(path);
  if (!file.IsOpen()) {
    *error = HandlesError();
    return LEFT_OUT_CANNOT_OPEN;
  }
  unsigned char start[kOggProbeBytes];
  const int64_t got = file.Read(start, kOggProbeBytes);
  if (got < 0 || !ProbeOggOpus(start, static_cast<size_t>(got), nullptr)) return LEFT_OUT_NOT_OPUS;
  // The length of a decode is counted in bytes of the input file.
  *length = LowSize32(file);
  return LEFT_OUT_NONE;
}

// An encode's source (WAV, FLAC, AIFF, Wave64, CAF), opened as the encode will open it: by
// its content. One that cannot be read is named by its content, or where that is of no
// source kind by its name; a WAV file of a coding not read gives its format tag in `coding`.
LeftOutReason ProbeSourceFile(const std::filesystem::path& path, uint32_t* length, int32_t* error,
                              uint16_t* coding) {
  AudioSource source;
  errno = 0;
  const int32_t opened = OpenAudioSource(source, path);
  if (opened != SOURCE_OK) {
    if (opened == SOURCE_CANNOT_OPEN) {
      *error = HandlesError();
      return LEFT_OUT_CANNOT_OPEN;
    }
    if (opened == SOURCE_TRUNCATED) return LEFT_OUT_TRUNCATED;
    if (opened == SOURCE_BAD_RATE) return LEFT_OUT_SAMPLE_RATE;
    if (opened == SOURCE_CODING_NOT_READ) {
      *coding = source.wavCoding;
      return LEFT_OUT_CODING;
    }
    SourceKind kind = SourceKindOfContent(path);
    if (kind == SOURCE_NONE) kind = SourceKindOfExtension(path.extension().string());
    return kind == SOURCE_WAV ? LEFT_OUT_NOT_WAV : LEFT_OUT_NOT_AUDIO;
  }
  *length = SourceProgressLength(source);
  CloseAudioSource(source);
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

// The absolute form of a folder, with links resolved as far as it exists and without a
// trailing separator.
std::filesystem::path AbsoluteFolder(std::filesystem::path folder) {
  if (folder.empty()) folder = ".";
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = std::filesystem::absolute(folder, error).lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// What every path to one file shares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& other) const {
    return std::tie(device, inode) < std::tie(other.device, other.inode);
  }
  bool operator==(const FileId& other) const = default;
};

std::optional<FileId> Identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A name as a case-insensitive volume compares it: each character in upper case (exFAT
// and FAT keep an upper-case table), through the C.UTF-8 character tables where the
// system has them and for ASCII letters otherwise. Bytes that are not UTF-8 stay as they
// are.
std::u32string FoldCase(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::u32string folded;
  folded.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    const size_t length = lead < 0x80       ? 1
                          : lead >> 5 == 6  ? 2
                          : lead >> 4 == 14 ? 3
                          : lead >> 3 == 30 ? 4
                                            : 0;
    char32_t code = lead;
    bool valid = length != 0 && i + length <= name.size();
    if (valid && length > 1) {
      code = lead & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(name[i + k]);
        if ((next & 0xC0) != 0x80) valid = false;
        code = (code << 6) | (next & 0x3F);
      }
    }
    if (!valid) {
      folded += static_cast<char32_t>(0x110000 + lead);  // outside Unicode: never a letter
      ++i;
      continue;
    }
    if (utf8 != locale_t{}) {
      code = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), utf8));
    } else if (code >= 'a' && code <= 'z') {
      code = code - 'a' + 'A';
    }
    folded += code;
    i += length;
  }
  return folded;
}

// Where a case-insensitive volume files a name: its folder's identity and the folded name.
struct NameKey {
  FileId folder;
  std::u32string name;
  bool operator<(const NameKey& other) const {
    return std::tie(folder, name) < std::tie(other.folder, other.name);
  }
};

// The identities of the folders met so far, by the path they were met under: a job's
// files lie in few folders.
using FolderIds = std::unordered_map<std::string, std::optional<FileId>>;

// None when the path's folder does not exist (no input can be in it).
std::optional<NameKey> KeyOfName(const std::filesystem::path& path, FolderIds* folders) {
  const std::filesystem::path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  auto known = folders->find(folder);
  if (known == folders->end()) known = folders->emplace(folder, Identify(folder)).first;
  if (!known->second) return std::nullopt;
  return NameKey{*known->second, FoldCase(path.filename().string())};
}

// The names of the files in one folder that the pairing rules look for, as a
// case-insensitive volume compares them: regular files (or links to them) with an
// extension of a kind converted, and the names without extension of the sources among
// them.
struct FolderNames {
  std::set<std::u32string> files;
  std::set<std::u32string> sourceStems;
};

FolderNames ListFolderNames(const std::filesystem::path& folder) {
  FolderNames names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const NameParts parts = SplitName(name);
    if (!parts.HasExtension()) continue;
    const std::string_view extension = std::string_view(name).substr(parts.lastDot);
    const std::optional<ConversionKind> kind = KindOfExtension(extension);
    std::error_code typeError;
    if (!kind || !entry->is_regular_file(typeError)) continue;
    names.files.insert(FoldCase(name));
    if (*kind == KIND_ENCODE) names.sourceStems.insert(FoldCase(name.substr(0, parts.lastDot)));
  }
  return names;
}

// Whether a file beside the input (in the folder `folder` names) pairs with it: takes its
// output's name, or, for a .opus input, is a source of the same name, whose output it is.
bool PairsOnDisk(const ConversionItem& item, const FileId& folder,
                 std::map<FileId, FolderNames>* listed) {
  auto known = listed->find(folder);
  if (known == listed->end()) {
    const std::filesystem::path parent = item.inputPath.parent_path();
    known = listed->emplace(folder, ListFolderNames(parent.empty() ? "." : parent)).first;
  }
  const FolderNames& names = known->second;
  if (names.files.count(FoldCase(item.outputPath.filename().string())) != 0) return true;
  if (item.kind != KIND_DECODE) return false;
  const std::string name = item.inputPath.filename().string();
  const NameParts parts = SplitName(name);
  return FoldCase(std::string_view(name).substr(parts.lastDot)) == FoldCase(".opus") &&
         names.sourceStems.count(FoldCase(std::string_view(name).substr(0, parts.lastDot))) != 0;
}

struct Probed {
  ConversionItem item;
  std::string comparableInput;
  std::string comparableOutput;  // of the file the output leads to through any links
  bool outputIsLink = false;
  bool outputIsInput = false;  // the output is an input of the job, or takes one's name
  bool paired = false;         // a file beside it on disk pairs with it (PairsOnDisk)
};

}  // namespace

std::optional<ConversionKind> ClassifyExtension(const std::filesystem::path& path) {
  const std::string text = path.string();
  const NameParts parts = SplitName(text);
  if (text.empty() || !parts.HasExtension()) return std::nullopt;
  return KindOfExtension(std::string_view(text).substr(parts.lastDot));
}

int32_t BuildConversionItems(ConversionItemList* list, const std::vector<DroppedPath>* drop,
                             const std::string* outputFolder, bool skipExisting,
                             bool toStandardOutput) {
  if (list == nullptr || drop == nullptr) return 0;
  FreeConversionItems(list);

  // Every path that is a usable input, in drop order; the pairing rules below need all
  // of them before any is accepted.
  std::vector<Probed> probed;
  probed.reserve(drop->size());
  std::map<std::filesystem::path, std::filesystem::path> roots;  // as named, and absolute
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
    int32_t error = 0;
    uint16_t coding = 0;
    const LeftOutReason reason =
        *kind == KIND_ENCODE ? ProbeSourceFile(dropped.path, &entry.item.length, &error, &coding)
                             : ProbeOggOpusFile(dropped.path, &entry.item.length, &error);
    if (reason != LEFT_OUT_NONE) {
      list->leftOut.push_back({dropped.path, reason, error, coding});
      continue;
    }
    entry.item.inputPath = dropped.path;
    entry.item.outputPath =
        NameOutput(input, parts, entry.item.kind, outputFolder, dropped.subfolder);
    const std::filesystem::path root = outputFolder != nullptr
                                           ? std::filesystem::path(*outputFolder)
                                       : !dropped.root.empty() ? dropped.root
                                                               : dropped.path.parent_path();
    auto known = roots.find(root);
    if (known == roots.end()) known = roots.emplace(root, AbsoluteFolder(root)).first;
    entry.item.outputRoot = known->second;
    entry.item.result = RESULT_UNFINISHED;
    probed.push_back(std::move(entry));
  }

  // An item must not write over an input of the same job (a.wav and a.opus would
  // otherwise overwrite each other in turn, destroying both originals; on a recorder's
  // exFAT card Take1.opus decodes to Take1.wav, which is Take1.WAV), nor over what an
  // earlier item writes (song.opus and song.oga both give song.wav).
  std::unordered_set<std::string> inputs;
  std::set<FileId> inputFiles;
  std::set<NameKey> inputNames;
  FolderIds folders;
  inputs.reserve(probed.size());
  for (Probed& entry : probed) {
    entry.comparableInput = ComparablePath(entry.item.inputPath);
    inputs.insert(entry.comparableInput);
    if (const std::optional<FileId> id = Identify(entry.item.inputPath)) inputFiles.insert(*id);
    if (std::optional<NameKey> key = KeyOfName(entry.item.inputPath, &folders)) {
      inputNames.insert(std::move(*key));
    }
  }
  // How many items write each output, and whether a link leads any of them there.
  std::map<std::string, std::pair<uint32_t, bool>> writers;
  // The kinds of source (extensions) beside each other in one folder that would be encoded
  // to the same output: song.flac and song.wav are two recordings, neither of which owns
  // song.opus.
  std::map<std::string, std::set<std::string>> sourceKinds;
  std::map<FileId, FolderNames> listedFolders;
  for (Probed& entry : probed) {
    // A link at the output, dangling or not, is seen as the file it leads to.
    std::filesystem::path target;
    if (!ResolveLinks(entry.item.outputPath, &target)) target = entry.item.outputPath;
    entry.outputIsLink = target != entry.item.outputPath;
    entry.comparableOutput = ComparablePath(target);
    const std::optional<FileId> id = Identify(target);
    const auto takesInputName = [&](const std::filesystem::path& path) {
      const std::optional<NameKey> key = KeyOfName(path, &folders);
      return key && inputNames.count(*key) != 0;
    };
    const bool nameTaken =
        takesInputName(entry.item.outputPath) || (entry.outputIsLink && takesInputName(target));
    entry.outputIsInput = nameTaken || inputs.count(entry.comparableOutput) != 0 ||
                          (id && inputFiles.count(*id) != 0);
    // Where the output goes beside its input, the files there may pair with it.
    if (!toStandardOutput) {
      const std::optional<NameKey> inputKey = KeyOfName(entry.item.inputPath, &folders);
      const std::optional<NameKey> outputKey = KeyOfName(entry.item.outputPath, &folders);
      entry.paired = inputKey && outputKey && inputKey->folder == outputKey->folder &&
                     PairsOnDisk(entry.item, inputKey->folder, &listedFolders);
    }
    entry.item.outputNameTaken = nameTaken || entry.paired;
    auto& [count, anyLink] = writers[entry.comparableOutput];
    ++count;
    anyLink = anyLink || entry.outputIsLink;
    if (entry.item.kind == KIND_ENCODE) {
      std::string extension = entry.item.inputPath.extension().string();
      for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      sourceKinds[entry.comparableOutput + '\n' +
                  ComparablePath(entry.item.inputPath.parent_path())]
          .insert(extension);
    }
  }

  std::unordered_set<std::string> outputs;
  outputs.reserve(probed.size());
  list->items.reserve(probed.size());
  for (Probed& entry : probed) {
    // An output that exists now is only ever skipped; one that does not yet exist may
    // still be written twice by two items running at once, so that rule stays.
    std::error_code existsError;
    if (skipExisting && (entry.item.outputNameTaken ||
                         std::filesystem::exists(entry.item.outputPath, existsError))) {
      outputs.insert(entry.comparableOutput);
      list->totalLength += entry.item.length;
      list->items.push_back(std::move(entry.item));
      continue;
    }
    if (entry.outputIsInput) {
      list->leftOut.push_back({entry.item.inputPath, LEFT_OUT_INPUT_OF_OTHER});
      continue;
    }
    if (entry.paired) {
      list->leftOut.push_back({entry.item.inputPath, LEFT_OUT_PAIRED});
      continue;
    }
    // Where a link makes two outputs one file, neither name owns it: all are left out.
    const auto& [count, anyLink] = writers[entry.comparableOutput];
    const bool kindsMeet = entry.item.kind == KIND_ENCODE &&
                           sourceKinds[entry.comparableOutput + '\n' +
                                       ComparablePath(entry.item.inputPath.parent_path())]
                                   .size() > 1;
    if ((anyLink && count > 1) || kindsMeet || !outputs.insert(entry.comparableOutput).second) {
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
  for (const std::filesystem::path& path : *drop) dropped.push_back({path, std::string(), {}});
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
