#include "pipeline/rules.h"

#include <sys/stat.h>

#include <algorithm>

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

ResultCode Refuse(int32_t reason, int32_t* detail) {
  if (detail != nullptr) *detail = reason;
  return RESULT_OUTPUT_CREATE;
}

}  // namespace

ResultCode CheckOutputPath(const ConversionItem& item, bool skipExisting, int32_t* detail) {
  const std::filesystem::path& output = item.outputPath;
  if (skipExisting && (item.outputNameTaken || PathExists(output))) return RESULT_SKIPPED;
  if (item.outputNameTaken) return Refuse(DETAIL_NONE, detail);

  // Creating the output checks its folder and any link at it, where it counts; a link is
  // followed here as well, so that one leading to a folder or a device fails with its
  // reason before the work.
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0) return RESULT_CONVERTED;
  mode_t mode = st.st_mode;
  if (S_ISLNK(mode)) {
    OutputPlace place;
    const int found = FindOutputPlace(output, item.outputRoot, &place);
    if (found == kLeadsOutsideRoot) return Refuse(DETAIL_LINK_OUTSIDE, detail);
    if (found != 0) return Refuse(found, detail);
    if (!place.exists) return RESULT_CONVERTED;  // a link whose target is still to be made
    mode = place.mode;
  }
  if (S_ISDIR(mode)) return Refuse(DETAIL_NONE, detail);
  if (!S_ISREG(mode)) return Refuse(DETAIL_NOT_A_FILE, detail);
  return RESULT_CONVERTED;
}

int32_t OutputDetail(OutputFile& output) {
  if (output.error() == kLeadsOutsideRoot) return DETAIL_LINK_OUTSIDE;
  return output.error() != 0 ? output.error() : output.file().writeError();
}

}  // namespace tonmerle
