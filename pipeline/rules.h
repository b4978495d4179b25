// The rules the encode and decode pipelines share, each written once: the coding rates
// and frame sizes libopus works with, the channel-request rule, the check of the output
// path before anything is written, the progress reports of one item, and how one item
// runs at a pipeline's edge (its buffers and what it throws). The front ends use the same
// tables to say which values they take.
//
// Units: rates in Hz, frame sizes in samples at 48 kHz, progress in the item's units
// (see pipeline/item.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>

#include "pipeline/item.h"
#include "platform/file.h"

namespace tonmerle {

// The sample rates libopus codes and decodes at, highest first. Any other rate is
// resampled on the way in (encode) or decoded at 48 kHz and resampled (decode).
inline constexpr uint32_t kCodingSampleRates[] = {48000, 24000, 16000, 12000, 8000};
// The encoder's frame sizes: 2.5, 5, 10, 20, 40 and 60 ms.
inline constexpr uint32_t kFrameSizes[] = {120, 240, 480, 960, 1920, 2880};

bool IsCodingSampleRate(uint32_t rate);
bool IsFrameSize(uint32_t size);

// The channel count an item produces from `available` channels (the WAV's, or the Opus
// stream's) for a channel request: 0 keeps them all; n > 0 asks for at most n; n < 0
// asks for exactly -n. Only up to 2 channels may be made from fewer (mono to stereo).
// Returns the count, or 0 when the request is refused (more channels than available and
// more than 2, or none at all).
[[nodiscard]] int64_t ChannelsForRequest(int64_t available, int32_t request);

// Decides, before anything is written, whether an item may write its output. Nothing is
// touched. An output that is a symbolic link (or a chain of them) is judged by the path
// it finally leads to, whose folder must lie inside the item's output root
// (FindOutputPlace); a link whose target is missing makes that target. Creating the
// output (OutputFile::Create with the same root) checks this again where it is used, and
// checks the output's own folder too.
// \retval RESULT_CONVERTED     clear to go on; `detail` is left alone
// \retval RESULT_SKIPPED       skipExisting is set and something exists under the path,
//                              or the builder found the name taken (outputNameTaken)
// \retval RESULT_OUTPUT_CREATE the output may not be written, with `detail` (may be null)
//                              telling why: DETAIL_LINK_OUTSIDE for a link that leads out
//                              of the output root,
//                              DETAIL_NOT_A_FILE for a device node, FIFO or socket under the name
//                              (or at the link's end), ELOOP for links in a loop, DETAIL_NONE for a
//                              name the builder found taken and for a folder, which the finished
//                              file could never replace (so the item fails now rather than at the
//                              end of the whole conversion)
[[nodiscard]] ResultCode CheckOutputPath(const ConversionItem& item, bool skipExisting,
                                         int32_t* detail);

// The detail (pipeline/item.h) of an output that could not be created, written or moved
// into place: DETAIL_LINK_OUTSIDE where it would have left its root, else the system's
// error of the failed create or commit, else that of the write the device refused; 0 when
// neither failed.
[[nodiscard]] int32_t OutputDetail(OutputFile& output);

// The progress reports of one item: (done, total, context) to the request's callback,
// `done` cut to the total, so that no report passes the total even when the input is
// longer than its stated size. Without a callback nothing is reported and nothing stops.
class ProgressReporter {
 public:
  ProgressReporter(ProgressCallback callback, void* context)
      : callback_(callback), context_(context) {}

  // Fixed before the first report; the same in every report of the item.
  void SetTotal(uint32_t total) { total_ = total; }
  uint32_t total() const { return total_; }
  // For an input whose length nobody knows (a stream): every report then says a total
  // of 0 and, as done, the KiB read so far (`done` is given in bytes), so that progress
  // is counted in what has been read. The last report repeats the last count.
  void SetUnknownTotal() {
    unknownTotal_ = true;
    total_ = 0;
  }
  bool unknownTotal() const { return unknownTotal_; }

  // False when the callback asks to stop.
  [[nodiscard]] bool Report(uint64_t done) const {
    if (callback_ == nullptr) return true;
    if (unknownTotal_) {
      const uint64_t kib = std::min<uint64_t>(done >> 10, 0xFFFFFFFFu);
      lastKib_ = std::max(lastKib_, static_cast<uint32_t>(kib));
      return callback_(lastKib_, 0, context_) != 0;
    }
    const uint32_t shown = done < total_ ? static_cast<uint32_t>(done) : total_;
    return callback_(shown, total_, context_) != 0;
  }
  // The item's last report, (total, total), made whatever the result. An item that would
  // have been converted ends as stopped when the callback asks to stop here.
  [[nodiscard]] ResultCode Finish(ResultCode result) const {
    const bool goOn = unknownTotal_ ? Report(uint64_t{lastKib_} << 10) : Report(total_);
    if (!goOn && result == RESULT_CONVERTED) return RESULT_STOPPED;
    return result;
  }

 private:
  ProgressCallback callback_;
  void* context_;
  uint32_t total_ = 0;
  bool unknownTotal_ = false;
  mutable uint32_t lastKib_ = 0;  // unknownTotal_: the count last reported
};

// A pipeline's buffer of `count` values, or an empty pointer when memory runs out (the
// step that asked ends the item with RESULT_CONVERT).
template <typename T>
std::unique_ptr<T[]> TryAllocate(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// One item through a pipeline, called at the pipeline's edge, where nothing may leave as
// an exception. `Run` is the pipeline's run of one item, made from the request:
//   ResultCode Steps();               open the input, set up, convert: the item's result
//   ResultCode ReportEnd(ResultCode)  the item's last report, where one is due
//   ResultCode Finish(ResultCode)     the output committed (only for RESULT_CONVERTED) or
//                                     discarded, everything released; throws nothing
// Whatever Steps or the last report throws (a failed allocation below, or anything else)
// ends the item with RESULT_CONVERT; the last report and Finish still follow, so that
// no partial output remains.
template <typename Run, typename Request>
[[nodiscard]] ResultCode RunItem(const Request& request) {
  Run run(request);
  const auto atEdge = [](auto&& step) -> ResultCode {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      return RESULT_CONVERT;
    } catch (...) {
      return RESULT_CONVERT;
    }
  };
  ResultCode result = atEdge([&run] { return run.Steps(); });
  result = atEdge([&run, result] { return run.ReportEnd(result); });
  return run.Finish(result);
}

}  // namespace tonmerle
