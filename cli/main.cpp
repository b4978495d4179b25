// tonmerle-cli: the batch front end. Turns the files and folders named on the command
// line into one conversion job, runs it through the conversion manager exactly as the
// window does, draws a progress line when stderr is a terminal, and ends with a summary
// and an exit status that scripts can rely on (summary.h). In steps: parse the options,
// build the job, run it, summarise.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "cli/run_job.h"
#include "cli/summary.h"
#include "engine/job.h"
#include "engine/job_builder.h"
#include "platform/random.h"

namespace tonmerle {
namespace {

constexpr const char* kProgram = "tonmerle-cli";

// The job of the named files and folders with the options' settings, built as the window
// builds its jobs. `passedOver` receives the count of files of other kinds in the walked
// folders and `inOtherShards` that of the items --shard leaves to other runs.
std::unique_ptr<ConversionJob> BuildJob(const CliOptions& options, uint32_t* passedOver,
                                        uint32_t* inOtherShards) {
  JobRequest request;
  request.paths.assign(options.inputs.begin(), options.inputs.end());
  if (!options.outputDir.empty()) request.outputFolder = options.outputDir;
  request.encodeOptions = options.encodeOptions;
  request.decodeOptions = options.decodeOptions;
  request.shard = options.shard;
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
  const CliOptions& options = parsed.options;

  JobRunner runner(stopSignals);
  uint32_t passedOver = 0;
  uint32_t inOtherShards = 0;
  std::unique_ptr<ConversionJob> job = BuildJob(options, &passedOver, &inOtherShards);
  const std::vector<LeftOutPath> leftOut = job->items.leftOut;

  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) == 1;
  JobRun run = runner.Run(job, showProgress, options.jobs);
  if (!run.started) {
    std::fprintf(stderr, "%s: cannot start the conversion\n", kProgram);
    return EXIT_FAILED;
  }

  const ConversionJob* ran =
      run.manager != nullptr ? ConversionManagerJob(run.manager.get()) : job.get();
  const JobSummary summary =
      SummariseJob(*ran, leftOut, run.signal, options.quiet, passedOver, inOtherShards);
  run.manager.reset();
  std::fputs(summary.text.c_str(), stdout);
  std::fflush(stdout);
  return summary.exitStatus;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Run(argc, argv); }
