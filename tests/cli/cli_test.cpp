// The command line as scripts and people at a terminal see it: exit statuses, the
// summary, the progress line (only on a terminal, checked through a pseudo-terminal) and
// Ctrl-C, which must leave no partial output behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/result_text.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::TempDir;

const std::string kCli = TONMERLE_CLI_PATH;

CommandResult Cli(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kCli);
  return test::RunCommand(arguments);
}

void MakeWav(const fs::path& path, uint32_t frames) {
  fs::create_directories(path.parent_path());
  test::WavSpec spec;
  ASSERT_TRUE(test::WriteWav(path, spec, frames, test::Sine(440, 48000)));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the command line on a pseudo-terminal (stdout and stderr both on it). `watch` sees
// the output so far and may return true once to have `signal` sent. A run that does not end
// in time is killed and reported with status -1.
CommandResult RunOnTerminal(std::vector<std::string> arguments,
                            const std::function<bool(const std::string&)>& watch = nullptr,
                            int signal = SIGINT) {
  arguments.insert(arguments.begin(), kCli);
  CommandResult result;
  int master = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 24;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return result;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool interrupted = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd descriptor{master, POLLIN, 0};
    if (poll(&descriptor, 1, 100) < 0 && errno != EINTR) break;
    if (descriptor.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child has closed the terminal
      result.output.append(buffer, static_cast<size_t>(n));
    }
    if (!interrupted && watch && watch(result.output)) {
      interrupted = true;
      kill(pid, signal);
    }
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (std::chrono::steady_clock::now() > deadline) return result;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

TEST(CommandLine, UsageErrorsNameTheFlagAndWhatItTakes) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;  // part of the one-line message
  };
  const std::vector<Case> cases = {
      {{"-b", "17", "a.wav"}, "--bitrate takes kbit/s from 16 to 192 in steps of 8"},
      {{"--bitrate", "200", "a.wav"}, "--bitrate"},
      {{"-b", "64k", "a.wav"}, "--bitrate"},
      {{"-c", "0", "a.wav"}, "--complexity takes 1 to 10"},
      {{"--complexity", "11", "a.wav"}, "--complexity"},
      {{"--bandwidth", "44100", "a.wav"}, "--bandwidth takes 48000, 24000, 16000, 12000 or 8000"},
      {{"--frame", "3", "a.wav"}, "--frame takes 2.5, 5, 10, 20, 40 or 60"},
      {{"-f", "int12", "a.opus"}, "--format takes int8, int16, int24, int32, float32 or float64"},
      {{"--frame"}, "--frame"},
      {{"--louder", "a.wav"}, "--louder"},
      {{}, "no input files or folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const CommandResult run = Cli(c.arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(Lines(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
  const CommandResult version = Cli({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "Tonmerle 0.02\n");
  const CommandResult help = Cli({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* flag : {"--bitrate", "--complexity", "--bandwidth", "--frame", "--format",
                           "--trim", "--skip-existing", "--output-dir", "--quiet"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
}

TEST(CommandLine, ConvertsAFolderIntoTheOutputFolderKeepingItsPlaces) {
  TempDir dir;
  MakeWav(dir / "music/artist/album/track.wav", 4800);
  ASSERT_TRUE(test::MakeOpusFile(dir / "music/x/y.opus", 4800));
  MakeWav(dir / "music/REC01.WAV", 2400);  // a recorder's name
  ASSERT_TRUE(test::WriteFileBytes(dir / "music/notes.txt", {'h', 'i'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "music/x/cover.jpg", {'h', 'i'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "music/bad.wav", {'h', 'i'}));
  const std::string out = (dir / "out").string();
  const std::string music = (dir / "music").string() + "/";

  CommandResult run = Cli({"-o", out, music, "-f", "float32"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{
                "converted 3, skipped 0, failed 0", "passed over 2 other files",
                "left out: " + music + "bad.wav: " + LeftOutTextEnglish(LEFT_OUT_NOT_WAV)}));
  EXPECT_EQ(FilesBelow(dir / "out"),
            (std::vector<std::string>{"music/REC01.opus", "music/artist/album/track.opus",
                                      "music/x/y.wav"}));
  const test::DecodedWav decoded = test::ReadWav(dir / "out/music/x/y.wav");
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.format, 5);

  // Again, leaving what exists alone.
  const auto written = fs::last_write_time(dir / "out/music/x/y.wav");
  run = Cli({"--skip-existing", "-o", out, music});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(Lines(run.output).front(), "converted 0, skipped 3, failed 0");
  EXPECT_EQ(fs::last_write_time(dir / "out/music/x/y.wav"), written);
}

TEST(CommandLine, FailuresAndEmptyJobsExitWithOne) {
  TempDir dir;
  MakeWav(dir / "empty.wav", 0);  // taken, then fails: no sample data
  MakeWav(dir / "good.wav", 2400);
  MakeWav(dir / "a.wav", 2400);
  ASSERT_TRUE(test::MakeOpusFile(dir / "a.opus", 2400));
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes.txt", {'h', 'i'}));
  const std::string empty = (dir / "empty.wav").string();
  const std::string notes = (dir / "notes.txt").string();

  CommandResult run = Cli({empty, (dir / "good.wav").string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{
                "converted 1, skipped 0, failed 1",
                "failed: " + empty + ": " + ResultTextEnglish(RESULT_CONVERT, KIND_ENCODE)}));
  EXPECT_FALSE(fs::exists(dir / "empty.opus"));

  // Quiet: only what went wrong.
  run = Cli({"-q", empty});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Lines(run.output).front(),
            "failed: " + empty + ": " + ResultTextEnglish(RESULT_CONVERT, KIND_ENCODE));

  run = Cli({notes});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("left out: " + notes), std::string::npos);
  EXPECT_NE(run.output.find("nothing to convert"), std::string::npos);

  // Each would overwrite the other's source: both are left out and both survive.
  const auto before = test::ReadFileBytes(dir / "a.opus");
  run = Cli({(dir / "a.wav").string(), (dir / "a.opus").string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find(LeftOutTextEnglish(LEFT_OUT_INPUT_OF_OTHER)), std::string::npos);
  EXPECT_EQ(test::ReadFileBytes(dir / "a.opus"), before);
  EXPECT_TRUE(test::ReadWav(dir / "a.wav").ok);
}

// A failure to create the output names its reason on the failure line.
TEST(CommandLine, FailureLinesSayWhyTheOutputCouldNotBeMade) {
  TempDir dir;
  const fs::path input = dir / (std::string(251, 'n') + ".wav");  // its output's name: 256
  MakeWav(input, 2400);
  const CommandResult run = Cli({"-q", input.string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Lines(run.output),
            std::vector<std::string>{"failed: " + input.string() +
                                     ": cannot create the output file: the name is too long "
                                     "for the file system"});
}

TEST(CommandLine, DrawsTheProgressLineOnlyOnATerminal) {
  TempDir dir;
  MakeWav(dir / "long.wav", 48000 * 20);
  const std::string input = (dir / "long.wav").string();

  const CommandResult piped = Cli({input});
  EXPECT_EQ(piped.exitStatus, 0) << piped.output;
  EXPECT_EQ(piped.output.find('\r'), std::string::npos);
  EXPECT_EQ(piped.output.find('\x1b'), std::string::npos);

  const CommandResult terminal = RunOnTerminal({input});
  EXPECT_EQ(terminal.exitStatus, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r\x1b[Kfile "), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find(" job "), std::string::npos);
  EXPECT_NE(terminal.output.find(input), std::string::npos);
  EXPECT_NE(terminal.output.find("converted 1, skipped 0, failed 0"), std::string::npos);

  const CommandResult quiet = RunOnTerminal({"-q", input});
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_EQ(quiet.output.find('\r'), std::string::npos) << quiet.output;
}

// A newline, a tab or an escape in a name is shown escaped on the progress line and in
// the summary: one file stays one line, and a name cannot redraw the terminal.
TEST(CommandLine, NamesWithControlCharactersStayOnOneLine) {
  TempDir dir;
  MakeWav(dir / "take\n2\tfinal.wav", 48000 * 20);  // long enough to be shown
  MakeWav(dir / "empty\x1b[2J.wav", 0);             // fails: no sample data
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes\r.txt", {'h', 'i'}));
  const std::string base = dir.path().string() + "/";

  const CommandResult run =
      RunOnTerminal({base + "take\n2\tfinal.wav", base + "empty\x1b[2J.wav", base + "notes\r.txt"});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("  " + base + "take\\n2\\tfinal.wav"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("failed: " + base +
                            "empty\\x1B[2J.wav: " + ResultTextEnglish(RESULT_CONVERT, KIND_ENCODE)),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("left out: " + base + "notes\\r.txt: "), std::string::npos);
  for (const char* raw : {"take\n", "2\tfinal", "empty\x1b", "notes\r"}) {
    EXPECT_EQ(run.output.find(raw), std::string::npos) << raw;
  }
  EXPECT_TRUE(fs::exists(dir / "take\n2\tfinal.opus"));
}

// Ctrl-C (and a plain kill) stop the job through the manager: the item being converted
// loses its partial output, the ones before it keep theirs, the ones after never start.
TEST(CommandLine, CtrlCStopsTheJobAndLeavesNoPartialOutput) {
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    MakeWav(dir / "first.wav", 2400);
    MakeWav(dir / "long.wav", 48000 * 60);
    MakeWav(dir / "later.wav", 2400);
    const std::string first = (dir / "first.wav").string();
    const std::string longer = (dir / "long.wav").string();
    const std::vector<std::string> before = FilesBelow(dir.path());

    // Interrupt once the long item is being converted.
    const CommandResult run = RunOnTerminal(
        {first, longer, (dir / "later.wav").string()},
        [&](const std::string& output) { return output.find(longer) != std::string::npos; },
        signal);
    EXPECT_EQ(run.exitStatus, status) << run.output;
    EXPECT_NE(run.output.find("interrupted: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("converted 1, skipped 0, failed 0"), std::string::npos);
    std::vector<std::string> expected = before;
    expected.push_back("first.opus");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(dir.path()), expected);
  }
}

}  // namespace
}  // namespace tonmerle
