// Stopping the command line by signal while it waits on a pipe that has stalled: standard
// input that never comes or stops coming, standard output that nobody reads, a list of
// paths that never arrives. The test holds the other ends of the pipes open for as long as
// the run lasts, so that only the signal can end the wait; each case waits for a state of
// the process (its signal thread started, a pipe drained or full, a signal taken), never
// for a time. Also: SIGHUP stops as SIGTERM does, SIGUSR1 changes nothing, and a SIGINT
// that was ignored when the program started stays ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kCli = TONMERLE_CLI_PATH;

// How long a run may take before the test gives up on it (a hang, not a measurement).
constexpr auto kDeadline = std::chrono::seconds(60);

// Bytes waiting in a pipe, read through a descriptor of either end.
int Pending(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Whether `signal` is in one of the process's signal sets (/proc/PID/status): "ShdPnd"
// (waiting to be taken) or "SigBlk" (blocked by its main thread).
bool InSignalSet(pid_t pid, const char* set, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string field = std::string(set) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) != 0) continue;
    const uint64_t mask = std::stoull(line.substr(field.size()), nullptr, 16);
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

bool SignalPending(pid_t pid, int signal) { return InSignalSet(pid, "ShdPnd", signal); }

// Polls `ready` until it holds or the deadline passes; false then.
bool Await(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The command line with its standard input and output on pipes the test holds.
class StalledRun {
 public:
  // `ignoreSigint`: started with SIGINT ignored, as a shell starts a background job.
  StalledRun(const std::vector<std::string>& arguments, const fs::path& folder, bool ignoreSigint) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);  // fills after one page
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      for (const int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
      }
      if (ignoreSigint) ::signal(SIGINT, SIG_IGN);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kCli.c_str()));
      for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The test keeps the read end of the input (to see it drained) and both ends of the
    // output (the write end too, so that it never reads as ended).
    input_ = in[1];
    inputRead_ = in[0];
    output_ = out[0];
    outputWrite_ = out[1];
  }
  ~StalledRun() {
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {input_, inputRead_, output_, outputWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  int inputRead() const { return inputRead_; }
  int output() const { return output_; }
  void CloseInput() {
    ::close(input_);
    ::close(inputRead_);
    input_ = inputRead_ = -1;
  }

  // The exit status (128 + signal when killed by one), or -1 when the run does not end
  // in time.
  int Wait() {
    int status = 0;
    const bool ended = Await([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int input_ = -1;
  int inputRead_ = -1;
  int output_ = -1;
  int outputWrite_ = -1;
  int status_ = kRunning;
};

// The first bytes of a WAV stream of a minute of audio, whose rest never comes.
std::vector<unsigned char> StreamStart() {
  const std::vector<unsigned char> wav =
      test::MakeWav(test::WavSpec{}, 48000 * 60, test::Sine(440, 48000));
  return std::vector<unsigned char>(wav.begin(), wav.begin() + 60000);
}

struct StallCase {
  const char* claim;
  std::vector<std::string> arguments;
  // Brings the run into its stall, true once it is there.
  std::function<bool(StalledRun&)> stall;
  std::vector<int> signals;  // sent in turn, each once the one before has been taken
  int status;
};

// The program has taken the stop signals into its own hands (they are blocked, to be
// waited for): from here on a stop signal is its to act on.
bool Started(StalledRun& run) {
  return Await([&] { return InSignalSet(run.pid(), "SigBlk", SIGTERM); });
}

bool InputDrained(StalledRun& run) {
  const std::vector<unsigned char> start = StreamStart();
  if (::write(run.input(), start.data(), start.size()) != static_cast<ssize_t>(start.size())) {
    return false;
  }
  return Await([&] { return Pending(run.inputRead()) == 0; });
}

// The run has begun to write standard output, which holds one page: its next write stalls.
bool OutputStalls(StalledRun& run) {
  return Await([&] { return Pending(run.output()) > 0; });
}

const std::vector<StallCase>& StallCases() {
  static const std::vector<StallCase> cases = {
      {"standard input that never begins", {"-", "-o", "x.opus"}, Started, {SIGINT}, 130},
      {"standard input that stops coming", {"-", "-o", "x.opus"}, InputDrained, {SIGTERM}, 143},
      {"standard output that nobody reads", {"long.opus", "-o", "-"}, OutputStalls, {SIGTERM}, 143},
      {"a list of paths that never comes", {"--files-from", "-"}, Started, {SIGINT}, 130},
      {"a terminal that is closed", {"-", "-o", "x.opus"}, InputDrained, {SIGHUP}, 129},
      {"SIGUSR1 first, which changes nothing",
       {"long.opus", "-o", "-"},
       OutputStalls,
       {SIGUSR1, SIGINT},
       130},
  };
  return cases;
}

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.claim; }

class StalledPipe : public testing::TestWithParam<StallCase> {};

// Each case ends with its signal's status and leaves nothing beside the inputs: no output,
// no temporary file.
TEST_P(StalledPipe, EndsOnTheSignal) {
  const StallCase& c = GetParam();
  TempDir dir;
  // Five seconds decode to far more than the one page standard output holds.
  ASSERT_TRUE(test::WriteWav(dir / "long.wav", test::WavSpec{}, 48000 * 5, test::Sine(440, 48000)));
  ASSERT_EQ(test::RunCommand({kCli, "-q", (dir / "long.wav").string()}).exitStatus, 0);
  fs::remove(dir / "long.wav");
  StalledRun run(c.arguments, dir.path(), false);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(c.stall(run)) << "the run never reached its stall";
  for (const int signal : c.signals) {
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    ASSERT_TRUE(Await([&] { return !SignalPending(run.pid(), signal); }));
  }
  EXPECT_EQ(run.Wait(), c.status);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"long.opus"});
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledPipe, testing::ValuesIn(StallCases()),
                         [](const testing::TestParamInfo<StallCase>& row) {
                           return "Case" + std::to_string(row.index);
                         });

// The empty folders below `root`, itself included.
std::vector<fs::path> EmptyFolders(const fs::path& root) {
  std::vector<fs::path> empty;
  if (fs::is_directory(root) && fs::is_empty(root)) empty.push_back(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && fs::is_empty(entry.path())) empty.push_back(entry.path());
  }
  return empty;
}

// A stop leaves no output folder that the job made and never wrote into (nor does the
// window's); a folder that stood before the job stays, empty or not. The job has twenty
// items, each in a folder of its own, converted one at a time: the stop comes as soon as
// the folders are made, while the first item is converted.
TEST(Signals, AStopRemovesTheOutputFoldersTheJobMadeAndLeftEmpty) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    constexpr int kFolders = 20;
    for (int i = 0; i < kFolders; ++i) {
      const fs::path input = dir / "music" / ("f" + std::to_string(i)) / "x.wav";
      fs::create_directories(input.parent_path());
      ASSERT_TRUE(test::WriteWav(input, test::WavSpec{}, 48000 * 10, test::Sine(440, 48000)));
    }
    fs::create_directories(dir / "out");  // stood before the job
    StalledRun run({"-j", "1", "music", "-o", "out/new"}, dir.path(), false);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(Await([&] {
      return fs::exists(dir / "out/new/music" / ("f" + std::to_string(kFolders - 1)));
    })) << "the run never made its folders";
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    EXPECT_EQ(run.Wait(), c.status);
    uint32_t outputs = 0;
    if (fs::exists(dir / "out/new")) {
      for (const auto& entry : fs::recursive_directory_iterator(dir / "out/new")) {
        if (entry.is_regular_file()) ++outputs;
      }
      EXPECT_EQ(EmptyFolders(dir / "out/new"), std::vector<fs::path>());
    }
    EXPECT_LT(outputs, static_cast<uint32_t>(kFolders));  // the stop came within the job
    EXPECT_TRUE(fs::is_directory(dir / "out"));
  }
}

// A background job of a shell starts with SIGINT ignored, and a Ctrl-C at the terminal
// must not stop it: the stream ends as it would have without the signal.
TEST(Signals, ASigintIgnoredAtStartStaysIgnored) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer answers a query of a signal's action from a table of its own, which
  // knows nothing of an action inherited across exec: the program cannot see the SIG_IGN.
  // The other builds run this test.
  GTEST_SKIP() << "ThreadSanitizer hides a signal action inherited across exec";
#endif
  TempDir dir;
  StalledRun run({"-", "-o", "x.opus"}, dir.path(), true);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(Started(run));
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  ASSERT_TRUE(Await([&] { return !SignalPending(run.pid(), SIGINT); }));
  run.CloseInput();
  EXPECT_EQ(run.Wait(), 1);  // an empty stream, not an interruption
}

}  // namespace
}  // namespace tonmerle
