/*
 * Builds the text printed after a job and the exit status from the items' final results. The tally
 * supplies the counts, while separate passes over the items and the left-out paths collect the
 * detail lines. Those are held back in their own string so that the count lines, known only partly
 * before the passes, can come first. The signal decides both how stopped items are counted and
 * which exit status wins.
 */
#include "cli/summary.h"

#include <cstdint>
#include <cstdio>

#include "engine/job_builder.h"
#include "engine/note_text.h"
#include "engine/result_text.h"
#include "engine/shown_name.h"
#include "engine/tally.h"

namespace tonmerle {

JobSummary SummariseJob(const ConversionJob& job, const std::vector<LeftOutPath>& leftOut,
                        int signal, bool quiet, uint32_t passedOver, uint32_t inOtherShards) {
  const JobTally tally = TallyJob(&job);
  // A stopped item failed unless a signal stopped the job.
  const uint32_t stopped = signal != 0 ? tally.stopped : 0;
  // With 2 failed and 1 stopped item, no signal gives failed 3 and stopped 0; a signal gives
  // failed 2 and stopped 1. Each stopped item is thus counted once.
  const uint32_t failed = tally.failed + (tally.stopped - stopped);
  std::string lines;
  for (const ConversionItem& item : job.items.items) {
    if (item.result == RESULT_CONVERTED || item.result == RESULT_SKIPPED ||
        item.result == RESULT_UNFINISHED) {
      continue;
    }
    if (item.result == RESULT_STOPPED && signal != 0) {
      lines += "stopped: " + ShownName(item.inputPath.string()) + "\n";
    } else {
      lines += "failed: " + ShownName(item.inputPath.string()) + ": " +
               FailureTextEnglish(item.result, item.kind, item.detail) + "\n";
    }
  }
  uint32_t updated = 0;  // kept outputs whose album gain was brought up to date
  for (const ConversionItem& item : job.items.items) {
    updated += item.facts.albumGainUpdated ? 1 : 0;
    // A kept output's notes are its album's; what its source's reading said stays unsaid.
    if (item.result != RESULT_CONVERTED && item.result != RESULT_SKIPPED) continue;
    for (const Note& note : item.facts.notes) {
      if (item.result == RESULT_SKIPPED && note.subject.about != ABOUT_ALBUM_GAIN) continue;
      // The note's text is escaped as well as the path, so that control characters in it cannot
      // break the one line a note gets.
      lines += "note: " + ShownName(item.inputPath.string()) + ": " +
               ShownName(NoteTextEnglish(note)) + "\n";
    }
  }
  uint32_t audioLeftOut = 0;
  for (const LeftOutPath& path : leftOut) {
    lines +=
        "left out: " + ShownName(path.path.string()) + ": " + LeftOutReasonEnglish(path) + "\n";
    // Counted apart from the lines because only left-out audio affects the exit status; other
    // left-out paths are just listed.
    if (LeavesAudioOut(path.reason)) ++audioLeftOut;
  }

  JobSummary summary;
  summary.converted = tally.converted;
  summary.skipped = tally.skipped;
  summary.failed = failed;
  summary.stopped = stopped;
  summary.notStarted = tally.notStarted;
  char line[96];
  // Quiet drops only the counts; failures, notes and left-out paths are still appended below.
  if (!quiet) {
    std::snprintf(line, sizeof line, "converted %u, skipped %u, failed %u\n", tally.converted,
                  tally.skipped, failed);
    summary.text += line;
    if (updated != 0) {
      std::snprintf(line, sizeof line, "album gain updated in %u kept %s\n", updated,
                    updated == 1 ? "file" : "files");
      summary.text += line;
    }
    if (passedOver != 0) {
      std::snprintf(line, sizeof line, "passed over %u other %s\n", passedOver,
                    passedOver == 1 ? "file" : "files");
      summary.text += line;
    }
    if (inOtherShards != 0) {
      std::snprintf(line, sizeof line, "%u %s to other shards\n", inOtherShards,
                    inOtherShards == 1 ? "file belongs" : "files belong");
      summary.text += line;
    }
  }
  summary.text += lines;
  // An empty job whose files all went to other shards is a success, not a job with nothing to
  // convert.
  const bool nothing = job.items.count == 0 && inOtherShards == 0;
  if (nothing && signal == 0) summary.text += "nothing to convert\n";
  if (signal != 0) {
    std::snprintf(line, sizeof line, "interrupted: %u stopped, %u not started\n", stopped,
                  tally.notStarted);
    summary.text += line;
  }

  // The signal outranks failures: a job with failed items that SIGINT (2) stopped exits with 130,
  // not 1. If neither branch applies, the status keeps its default, EXIT_ALL_DONE.
  if (signal != 0) {
    summary.exitStatus = 128 + signal;
  } else if (nothing || failed != 0 || audioLeftOut != 0) {
    summary.exitStatus = EXIT_FAILED;
  }
  return summary;
}

}  // namespace tonmerle
