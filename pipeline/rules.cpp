#include "pipeline/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/file.h"

namespace tonmerle {

bool IsCodingSampleRate(uint32_t rate) {
  return std::find(std::begin(kCodingSampleRates), std::end(kCodingSampleRates), rate) !=
         std::end(kCodingSampleRates);
}

bool IsFrameSize(uint32_t size) {
  return std::find(std::begin(kFrameSizes), std::end(kFrameSizes), size) != std::end(kFrameSizes);
}

int64_t ChannelsForRequest(int64_t available, int32_t request) {
  int64_t channels = available;
  if (request > 0) channels = std::min<int64_t>(request, available);
  if (request < 0) channels = -static_cast<int64_t>(request);
  if ((channels > available && channels > 2) || channels < 1) return 0;
  return channels;
}

namespace {

// `path` made absolute, with links, "." and ".." resolved as far as it exists.
std::filesystem::path Resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  return resolved;
}

// Whether `path` lies inside the folder `root` (both resolved).
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

ResultCode Refuse(int32_t reason, int32_t* detail) {
  if (detail != nullptr) *detail = reason;
  return RESULT_OUTPUT_CREATE;
}

}  // namespace

ResultCode CheckOutputPath(const ConversionItem& item, bool skipExisting, int32_t* detail) {
  const std::filesystem::path& output = item.outputPath;
  if (skipExisting && (item.outputNameTaken || PathExists(output))) return RESULT_SKIPPED;
  if (item.outputNameTaken) return Refuse(DETAIL_NONE, detail);

  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0) return RESULT_CONVERTED;
  if (S_ISLNK(st.st_mode)) {
    std::filesystem::path target;
    if (!ResolveLinks(output, &target)) return Refuse(errno, detail);
    std::filesystem::path root = item.outputRoot;
    if (root.empty()) root = output.parent_path();
    if (root.empty()) root = ".";
    // The target's folder is resolved too: a link to "sub/x" where sub leads elsewhere
    // leaves the root as surely as a link to "../x".
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    if (!IsInside((Resolved(folder) / target.filename()).lexically_normal(), Resolved(root))) {
      return Refuse(DETAIL_LINK_OUTSIDE, detail);
    }
    // A link whose target is missing makes that file, inside the root.
    if (::stat(target.c_str(), &st) != 0) return RESULT_CONVERTED;
  }
  if (S_ISDIR(st.st_mode)) return Refuse(DETAIL_NONE, detail);
  if (!S_ISREG(st.st_mode)) return Refuse(DETAIL_NOT_A_FILE, detail);
  return RESULT_CONVERTED;
}

int32_t OutputDetail(OutputFile& output) {
  return output.error() != 0 ? output.error() : output.file().writeError();
}

}  // namespace tonmerle
