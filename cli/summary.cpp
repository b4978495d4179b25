#include "cli/summary.h"

#include <cstdint>
#include <cstdio>

#include "engine/result_text.h"

namespace tonmerle {

JobSummary SummariseJob(const ConversionJob& job, const std::vector<LeftOutPath>& leftOut,
                        int signal, bool quiet) {
  uint32_t converted = 0, skipped = 0, failed = 0, stopped = 0, notStarted = 0;
  std::string lines;
  for (const ConversionItem& item : job.items.items) {
    switch (item.result) {
      case RESULT_CONVERTED:
        ++converted;
        break;
      case RESULT_SKIPPED:
        ++skipped;
        break;
      case RESULT_UNFINISHED:
        ++notStarted;
        break;
      case RESULT_STOPPED:
        if (signal != 0) {
          ++stopped;
          lines += "stopped: " + item.inputPath.string() + "\n";
          break;
        }
        [[fallthrough]];
      default:
        ++failed;
        lines += "failed: " + item.inputPath.string() + ": " +
                 ResultTextEnglish(item.result, item.kind) + "\n";
        break;
    }
  }
  for (const LeftOutPath& path : leftOut) {
    lines += "left out: " + path.path.string() + ": " + LeftOutTextEnglish(path.reason) + "\n";
  }

  JobSummary summary;
  char line[96];
  if (!quiet) {
    std::snprintf(line, sizeof line, "converted %u, skipped %u, failed %u\n", converted, skipped,
                  failed);
    summary.text += line;
  }
  summary.text += lines;
  if (job.items.count == 0 && signal == 0) summary.text += "nothing to convert\n";
  if (signal != 0) {
    std::snprintf(line, sizeof line, "interrupted: %u stopped, %u not started\n", stopped,
                  notStarted);
    summary.text += line;
  }

  if (signal != 0) {
    summary.exitStatus = 128 + signal;
  } else if (job.items.count == 0 || failed != 0) {
    summary.exitStatus = EXIT_FAILED;
  }
  return summary;
}

}  // namespace tonmerle
