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
#include <string>
#include <system_error>
#include <vector>

#include "cli/options.h"
#include "cli/run_job.h"
#include "cli/summary.h"
#include "engine/folder_walk.h"
#include "engine/job.h"
#include "platform/random.h"

namespace fs = std::filesystem;

namespace tonmerle {
namespace {

constexpr const char* kProgram = "tonmerle-cli";

// The job of the named files and folders, with the options' settings. A folder that
// cannot be read (or not to the end) is left out as a path that cannot be opened; its
// files found so far are kept. `passedOver` receives the count of files of other kinds in
// the walked folders.
std::unique_ptr<ConversionJob> BuildJob(const CliOptions& options, uint32_t* passedOver) {
  auto job = std::make_unique<ConversionJob>();
  job->encodeOptions = options.encodeOptions;
  job->decodeOptions = options.decodeOptions;

  const fs::path outputDir = options.outputDir;
  const FolderWalk walk =
      WalkNamedPaths(std::vector<fs::path>(options.inputs.begin(), options.inputs.end()),
                     options.outputDir.empty() ? nullptr : &outputDir);
  *passedOver = walk.passedOver;
  std::string folder;
  if (!options.outputDir.empty()) {
    folder = options.outputDir;
    if (folder.back() != '/') folder += '/';
  }
  BuildConversionItems(&job->items, &walk.paths, options.outputDir.empty() ? nullptr : &folder,
                       options.encodeOptions.skipExisting != 0);
  LeaveOutWalkProblems(walk, &job->items);
  if (!options.outputDir.empty()) {
    for (const ConversionItem& item : job->items.items) {
      std::error_code ignored;  // a folder that cannot be made fails its items with a reason
      fs::create_directories(item.outputPath.parent_path(), ignored);
    }
  }
  return job;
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
  std::unique_ptr<ConversionJob> job = BuildJob(options, &passedOver);
  const std::vector<LeftOutPath> leftOut = job->items.leftOut;

  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) == 1;
  JobRun run = runner.Run(job, showProgress, options.jobs);
  if (!run.started) {
    std::fprintf(stderr, "%s: cannot start the conversion\n", kProgram);
    return EXIT_FAILED;
  }

  const ConversionJob* ran =
      run.manager != nullptr ? ConversionManagerJob(run.manager.get()) : job.get();
  const JobSummary summary = SummariseJob(*ran, leftOut, run.signal, options.quiet, passedOver);
  run.manager.reset();
  std::fputs(summary.text.c_str(), stdout);
  std::fflush(stdout);
  return summary.exitStatus;
}

}  // namespace
}  // namespace tonmerle

int main(int argc, char** argv) { return tonmerle::Run(argc, argv); }
