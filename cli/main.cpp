// tonmerle-cli: the batch front end. Turns the files and folders named on the command
// line into one conversion job, runs it through the conversion manager exactly as the
// window does, draws a progress line when stderr is a terminal, and ends with a summary
// and an exit status that scripts can rely on (summary.h). In steps: parse the options,
// build the job, run it, summarise.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "cli/path_list.h"
#include "cli/report.h"
#include "cli/run_job.h"
#include "cli/summary.h"
#include "engine/job.h"
#include "engine/job_builder.h"
#include "engine/result_text.h"
#include "engine/shown_name.h"
#include "platform/random.h"

namespace tonmerle {
namespace {

constexpr const char* kProgram = "tonmerle-cli";

// The job of the named files and folders with the options' settings, built as the window
// builds its jobs, but for its output folders, which are made once the report is known to
// be safe to write. `passedOver` receives the count of files of other kinds in the walked
// folders and `inOtherShards` that of the items --shard leaves to other runs.
std::unique_ptr<ConversionJob> BuildJob(const CliOptions& options, uint32_t* passedOver,
                                        uint32_t* inOtherShards) {
  JobRequest request;
  request.paths.assign(options.inputs.begin(), options.inputs.end());
  if (!options.outputDir.empty()) request.outputFolder = options.outputDir;
  request.encodeOptions = options.encodeOptions;
  request.decodeOptions = options.decodeOptions;
  request.standardInput = options.standardInput;
  request.standardOutput = options.standardOutput;
  request.outputFile = options.outputFile;
  request.shard = options.shard;
  request.makeOutputFolders = false;
  BuiltJob built;
  BuildJobFromPaths(request, &built);
  *passedOver = built.passedOver;
  *inOtherShards = built.inOtherShards;
  return std::move(built.job);
}

int Run(int argc, char** argv) {
  SeedRandom(MillisecondTick());
  // Past a file size limit a write should fail (the item ends with a write error and its
  // partial output is removed) rather than the process being killed mid-job.
  std::signal(SIGXFSZ, SIG_IGN);
  // Likewise a reader of standard output that goes away: the write fails with EPIPE and
  // the item ends with that reason, rather than the process dying without a word.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stopSignals = BlockStopSignals();

  const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
  if (parsed.status == COMMAND_LINE_ANSWERED) {
    std::fputs(parsed.text.c_str(), stdout);
    return EXIT_ALL_DONE;
  }
  if (parsed.status != COMMAND_LINE_RUN) {
    std::fprintf(stderr, "%s: %s\n", kProgram, parsed.text.c_str());
    return EXIT_USAGE;
  }
  CliOptions options = parsed.options;
  // Audio on standard output leaves it to the audio alone: the summary goes to stderr.
  FILE* const summaryStream = options.standardOutput ? stderr : stdout;
  if (options.standardOutput && isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr, "%s: standard output is a terminal; -o - writes audio to a pipe or file\n",
                 kProgram);
    return EXIT_USAGE;
  }
  std::error_code notFolder;
  if (options.standardInput && !options.outputFile.empty() &&
      std::filesystem::is_directory(options.outputFile, notFolder)) {
    std::fprintf(stderr,
                 "%s: -o names the output file of - (standard input), and '%s' is a folder\n",
                 kProgram, ShownName(options.outputFile).c_str());
    return EXIT_USAGE;
  }
  // A report must never take the place of a file the user keeps: checked before anything
  // is read or opened for writing.
  if (!options.reportPath.empty()) {
    const std::string problem = ReportPathProblem(options.reportPath);
    if (!problem.empty()) {
      std::fprintf(stderr, "%s: --report %s\n", kProgram, problem.c_str());
      return EXIT_USAGE;
    }
  }

  // From here on a stop signal ends every wait on a stalled pipe.
  JobRunner runner(stopSignals);
  if (!options.filesFrom.empty()) {
    const int failure = ReadPathList(options.filesFrom, options.nullSeparated, &options.inputs);
    if (failure == ECANCELED) {
      options.inputs.clear();  // stopped before the list was read: nothing is converted
    } else if (failure != 0) {
      std::fprintf(stderr, "%s: --files-from cannot read '%s': %s\n", kProgram,
                   ShownName(options.filesFrom).c_str(), std::strerror(failure));
      return EXIT_USAGE;
    }
  }
  uint32_t passedOver = 0;
  uint32_t inOtherShards = 0;
  std::unique_ptr<ConversionJob> job = BuildJob(options, &passedOver, &inOtherShards);
  // Standard input's output named as a file of another kind than its stream gives: the
  // command asks for what cannot be, so nothing is written.
  for (const LeftOutPath& path : job->items.leftOut) {
    if (path.reason != LEFT_OUT_OUTPUT_KIND) continue;
    std::fprintf(stderr, "%s: -o '%s': %s\n", kProgram, ShownName(options.outputFile).c_str(),
                 LeftOutReasonEnglish(path).c_str());
    return EXIT_USAGE;
  }
  if (options.standardOutput && job->items.count > 1) {
    std::fprintf(stderr, "%s: -o - writes one file to standard output, but %u were named\n",
                 kProgram, job->items.count);
    return EXIT_USAGE;
  }
  if (!options.reportPath.empty() && IsInputOfJob(options.reportPath, *job)) {
    std::fprintf(stderr, "%s: --report names '%s', an input of this run\n", kProgram,
                 ShownName(options.reportPath).c_str());
    return EXIT_USAGE;
  }
  // Opened before anything is converted, so that a report that cannot be written stops
  // the run rather than leaving it unrecorded.
  JobReport report;
  if (!options.reportPath.empty() && !report.Open(options.reportPath)) {
    std::fprintf(stderr, "%s: --report cannot write '%s': %s\n", kProgram,
                 ShownName(options.reportPath).c_str(), std::strerror(errno));
    return EXIT_USAGE;
  }
  std::vector<std::filesystem::path> createdFolders;
  if (!options.outputDir.empty() && !options.standardOutput) {
    createdFolders = MakeOutputFolders(&job->items);
  }
  const std::vector<LeftOutPath> leftOut = job->items.leftOut;
  if (report.IsOpen()) {
    for (const LeftOutPath& path : leftOut) report.WriteLeftOut(path);
  }

  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) == 1;
  std::function<void(const ConversionItem&)> itemEnded;
  if (report.IsOpen()) {
    itemEnded = [&report](const ConversionItem& item) { report.WriteItem(item); };
  }
  JobRun run = runner.Run(job, showProgress, options.jobs, std::move(itemEnded));
  // A stopped job leaves no folder it made for outputs it never wrote, as in the window.
  if (run.signal != 0) RemoveEmptyFolders(createdFolders);
  if (!run.started) {
    std::fprintf(stderr, "%s: cannot start the conversion\n", kProgram);
    return EXIT_FAILED;
  }

  const ConversionJob* ran =
      run.manager != nullptr ? ConversionManagerJob(run.manager.get()) : job.get();
  JobSummary summary =
      SummariseJob(*ran, leftOut, run.signal, options.quiet, passedOver, inOtherShards);
  if (report.IsOpen()) {
    ReportEnd end;
    end.converted = summary.converted;
    end.skipped = summary.skipped;
    end.failed = summary.failed;
    end.stopped = summary.stopped;
    end.notStarted = summary.notStarted;
    end.signal = run.signal;
    end.exitStatus = summary.exitStatus;
    report.WriteJob(*ran, static_cast<uint32_t>(leftOut.size()), end);
    if (!report.ok()) {
      summary.text +=
          std::string("report not written whole: ") + std::strerror(report.writeError()) + "\n";
      if (summary.exitStatus == EXIT_ALL_DONE) summary.exitStatus = EXIT_FAILED;
    }
  }
  run.manager.reset();
  std::fputs(summary.text.c_str(), summaryStream);
  std::fflush(summaryStream);
  return summary.exitStatus;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Run(argc, argv); }
