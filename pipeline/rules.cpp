#include "pipeline/rules.h"

#include <algorithm>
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

ResultCode CheckOutputPath(const std::filesystem::path& output, bool skipExisting) {
  if (skipExisting && PathExists(output)) return RESULT_SKIPPED;
  std::error_code notFolder;
  if (std::filesystem::is_directory(output, notFolder)) return RESULT_OUTPUT_CREATE;
  return RESULT_CONVERTED;
}

int32_t OutputDetail(OutputFile& output) {
  return output.error() != 0 ? output.error() : output.file().writeError();
}

}  // namespace tonmerle
