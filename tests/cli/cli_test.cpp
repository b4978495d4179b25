// The command line as scripts and people at a terminal see it: exit statuses, the
// summary, the progress line (only on a terminal, checked through a pseudo-terminal) and
// Ctrl-C, which must leave no partial output behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/result_text.h"
#include "platform/byte_order.h"
#include "tests/support/cli_run.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::FilesBelow;
using test::Lines;
using test::RunCli;
using test::TempDir;

void MakeWav(const fs::path& path, uint32_t frames) {
  fs::create_directories(path.parent_path());
  test::WavSpec spec;
  ASSERT_TRUE(test::WriteWav(path, spec, frames, test::Sine(440, 48000)));
}

// Runs the command line on a pseudo-terminal (stdout and stderr both on it). `watch` sees
// the output so far and may return true once to have `signal` sent. A run that does not end
// in time is killed and reported with status -1.
CommandResult RunOnTerminal(std::vector<std::string> arguments,
                            const std::function<bool(const std::string&)>& watch = nullptr,
                            int signal = SIGINT) {
  arguments.insert(arguments.begin(), test::CliPath());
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
      {{"-b", "5", "a.wav"}, "--bitrate takes whole kbit/s from 6 to 512"},
      {{"--bitrate", "513", "a.wav"}, "--bitrate"},
      {{"-b", "6.5", "a.wav"}, "--bitrate"},
      {{"-b", "64k", "a.wav"}, "--bitrate"},
      {{"-c", "-1", "a.wav"}, "--complexity takes 0 to 10, not '-1'"},
      {{"--complexity", "11", "a.wav"}, "--complexity takes 0 to 10"},
      {{"--vbr", "variable", "a.wav"}, "--vbr takes on, off or constrained, not 'variable'"},
      {{"--bandwidth", "44100", "a.wav"}, "--bandwidth takes 48000, 24000, 16000, 12000 or 8000"},
      {{"--frame", "3", "a.wav"}, "--frame takes 2.5, 5, 10, 20, 40 or 60"},
      {{"-f", "int12", "a.opus"}, "--format takes int8, int16, int24, int32, float32 or float64"},
      {{"--frame"}, "--frame"},
      {{"--jobs", "0", "a.wav"}, "--jobs takes 1 to 256"},
      {{"-j", "257", "a.wav"}, "--jobs takes 1 to 256"},
      {{"-j", "two", "a.wav"}, "--jobs takes 1 to 256"},
      {{"--tag", "TITLE", "a.wav"}, "--tag takes NAME=VALUE"},
      {{"--tag", "=x", "a.wav"}, "--tag takes NAME=VALUE"},
      {{"--tag", "T\xFF=x", "a.wav"}, "--tag"},
      // A refused value is shown as the progress line shows names: one line, no escapes.
      {{"--tag", "T\nX=1", "a.wav"}, "--tag takes NAME=VALUE"},
      {{"-b", "5\x1B[2J", "a.wav"}, "not '5\\x1B[2J'"},
      {{"--vbr", "a\tb", "a.wav"}, "not 'a\\tb'"},
      {{"--lou\x1B[2Jder", "a.wav"}, "--lou\\x1B[2Jder"},
      // A picture must be the base64 text of a whole picture block.
      {{"--tag", "METADATA_BLOCK_PICTURE=not base64!", "a.wav"}, "--tag takes NAME=VALUE"},
      {{"--tag", "metadata_block_picture=AAAAAw==", "a.wav"}, "--tag takes NAME=VALUE"},
      {{"--tag", "R128_TRACK_GAIN=abc", "a.wav"},
       "--tag takes for R128_TRACK_GAIN a whole number of 1/256 dB from -32768 to 32767 (the "
       "gain in dB times 256), not 'abc'"},
      {{"--tag", "r128_album_gain=40000", "a.wav"},
       "--tag takes for R128_ALBUM_GAIN a whole number of 1/256 dB"},
      {{"--tag", "R128_TRACK_GAIN=-3.5 dB", "a.wav"}, "not '-3.5 dB'"},
      {{"--tag-charset", "NO-SUCH-PAGE", "a.wav"}, "--tag-charset takes auto or a code page"},
      {{"--shard", "4/4", "a.wav"},
       "--shard takes K/N: whole numbers, N from 1 to 2147483647 and K from 0 to N-1, not "
       "'4/4'"},
      {{"--shard", "0/2147483648", "a.wav"}, "N from 1 to 2147483647"},
      // The gain goes into the header once all the audio is measured: a stream cannot.
      {{"--loudness", "track", "-o", "-", "a.wav"},
       "--loudness cannot be used with -o - (--stdout): the gain goes into the header"},
      {{"--loudness", "album", "--stdout", "a.wav"}, "--loudness cannot be used with -o -"},
      {{"--shard", "0/0", "a.wav"}, "--shard takes K/N"},
      {{"--shard", "-1/4", "a.wav"}, "--shard takes K/N"},
      {{"--shard", "1", "a.wav"}, "--shard takes K/N"},
      {{"--shard", "1/2/3", "a.wav"}, "--shard takes K/N"},
      {{"--louder", "a.wav"}, "--louder"},
      {{}, "no input files or folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const CommandResult run = RunCli(c.arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(Lines(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
  const CommandResult version = RunCli({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "Tonmerle 0.02\n");
  const CommandResult help = RunCli({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* flag : {"--bitrate", "--complexity", "--bandwidth", "--frame", "--vbr",
                           "--format", "--trim", "--skip-existing", "--output-dir", "--quiet",
                           "--jobs", "--shard", "--no-tags", "--tag", "--tag-charset", "--gain"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
}

// The comment header packet of an Ogg Opus file we wrote: the second page holds it alone.
std::string CommentHeader(const fs::path& opus) {
  const std::vector<unsigned char> bytes = test::ReadFileBytes(opus);
  size_t at = 0;
  for (int page = 0; page < 2; ++page) {
    if (at + 27 > bytes.size()) return {};
    size_t body = 0;
    for (size_t i = 0; i < bytes[at + 26]; ++i) body += bytes[at + 27 + i];
    if (page == 1) {
      const size_t start = at + 27 + bytes[at + 26];
      return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(start + body));
    }
    at += 27 + bytes[at + 26] + body;
  }
  return {};
}

// Tags travel both ways unless --no-tags is given; --tag sets comments either way; any
// whole bit rate from 6 to 512 kbit/s is taken.
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = 0;
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      text += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

TEST(CommandLine, TagsTravelUnlessNoTagsAndTagSetsThem) {
  TempDir dir;
  MakeWav(dir / "a.wav", 4800);
  const std::string wav = (dir / "a.wav").string();
  const std::string opus = (dir / "a.opus").string();

  // An untagged WAV gives the vendor-only header with tags carried or not.
  for (const char* bitRate : {"6", "512"}) {
    SCOPED_TRACE(bitRate);
    fs::remove(opus);  // an output beside its source pairs with it and is never replaced
    ASSERT_EQ(RunCli({"-q", "-b", bitRate, wav}).exitStatus, 0);
    EXPECT_EQ(CommentHeader(opus), std::string("OpusTags\x0D\0\0\0Tonmerle 0.02\0\0\0\0", 29));
  }
  fs::remove(opus);
  ASSERT_EQ(RunCli({"-q", "--tag", "title=Merle", "--tag", "ARTIST=A", "--tag", "ARTIST=B", wav})
                .exitStatus,
            0);
  const std::string tagged = CommentHeader(opus);
  EXPECT_NE(tagged.find("TITLE=Merle"), std::string::npos);
  EXPECT_NE(tagged.find("ARTIST=A"), std::string::npos);
  EXPECT_NE(tagged.find("ARTIST=B"), std::string::npos);

  // Decoded with its tags: they follow the data chunk, the header stays 44 bytes.
  ASSERT_EQ(RunCli({"-q", "-o", (dir / "tags").string(), opus}).exitStatus, 0);
  const std::vector<unsigned char> withTags = test::ReadFileBytes(dir / "tags/a.wav");
  ASSERT_GT(withTags.size(), 44u);
  EXPECT_EQ(std::string(withTags.begin() + 36, withTags.begin() + 40), "data");
  const size_t dataEnd = 44 + GetLe32(withTags.data() + 40);  // 16-bit stereo: even
  ASSERT_LT(dataEnd + 8, withTags.size());
  EXPECT_EQ(std::string(withTags.begin() + static_cast<std::ptrdiff_t>(dataEnd),
                        withTags.begin() + static_cast<std::ptrdiff_t>(dataEnd + 4)),
            "LIST");
  // And without: the file ends with its data chunk.
  ASSERT_EQ(RunCli({"-q", "--no-tags", "-o", (dir / "bare").string(), opus}).exitStatus, 0);
  const std::vector<unsigned char> bare = test::ReadFileBytes(dir / "bare/a.wav");
  ASSERT_GT(bare.size(), 44u);
  EXPECT_EQ(bare.size(), dataEnd);
  EXPECT_TRUE(std::equal(bare.begin() + 8, bare.end(), withTags.begin() + 8));

  // The tagged WAV encodes with its tags, or with none under --no-tags (each time into a
  // folder of its own: an output beside its source is never replaced).
  const std::string again = (dir / "tags/a.wav").string();
  int run = 0;
  const auto encoded = [&](std::vector<std::string> arguments) {
    const fs::path out = dir / ("again" + std::to_string(run++));
    arguments.insert(arguments.begin(), {"-q", "-o", out.string()});
    arguments.push_back(again);
    EXPECT_EQ(RunCli(arguments).exitStatus, 0);
    return CommentHeader(out / "a.opus");
  };
  EXPECT_NE(encoded({}).find("TITLE=Merle"), std::string::npos);
  EXPECT_EQ(encoded({"--no-tags"}).size(), 29u);
  const std::string own = encoded({"--no-tags", "--tag", "TITLE=Own"});
  EXPECT_NE(own.find("TITLE=Own"), std::string::npos);
  EXPECT_EQ(own.find("ARTIST"), std::string::npos);

  // NAME= removes the name (both artists here); the other tags stay.
  const std::string removed = encoded({"--tag", "artist="});
  EXPECT_NE(removed.find("TITLE=Merle"), std::string::npos);
  EXPECT_EQ(removed.find("ARTIST"), std::string::npos);
  // A valid picture block is taken.
  const std::string block(
      "\0\0\0\3\0\0\0\x09image/png\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0\x18\0\0\0\0\0\0\0\2PN", 43);
  EXPECT_NE(encoded({"--tag", "METADATA_BLOCK_PICTURE=" + Base64(block)})
                .find("METADATA_BLOCK_PICTURE=" + Base64(block)),
            std::string::npos);
}

// A tag over its cap is left out with a note after the summary; the file is converted
// and the exit status stays 0.
TEST(CommandLine, TagsLeftOutAreNotedAndTheFileConverts) {
  TempDir dir;
  test::WavSpec spec;
  std::vector<unsigned char> wav = test::MakeWav(spec, 4800, test::Sine(440, 48000));
  const std::string comment(1u << 21, 'c');
  // LIST/INFO with one ICMT field: the text, its terminator and a pad byte.
  std::vector<unsigned char> chunk(20 + comment.size() + 2, 0);
  std::memcpy(chunk.data(), "LIST", 4);
  std::memcpy(chunk.data() + 8, "INFOICMT", 8);
  PutLe32(chunk.data() + 16, static_cast<uint32_t>(comment.size() + 1));
  std::memcpy(chunk.data() + 20, comment.data(), comment.size());
  PutLe32(chunk.data() + 4, static_cast<uint32_t>(chunk.size() - 8));
  wav.insert(wav.end(), chunk.begin(), chunk.end());
  PutLe32(wav.data() + 4, static_cast<uint32_t>(wav.size() - 8));
  ASSERT_TRUE(test::WriteFileBytes(dir / "long.wav", wav));
  const CommandResult run = RunCli({(dir / "long.wav").string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "converted 1, skipped 0, failed 0"), lines.end())
      << run.output;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "note: " + (dir / "long.wav").string() +
                          ": INFO field ICMT not carried: 2.1 MiB, over the limit of 1 MiB"),
            lines.end())
      << run.output;
  EXPECT_TRUE(fs::exists(dir / "long.opus"));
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

  // bad.wav, an audio file that is not converted, makes the exit status 1.
  CommandResult run = RunCli({"-o", out, music, "-f", "float32"});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{
                "converted 3, skipped 0, failed 0", "passed over 2 other files",
                "left out: " + music + "bad.wav: " + LeftOutTextEnglish(LEFT_OUT_NOT_WAV)}));
  EXPECT_EQ(FilesBelow(dir / "out"),
            (std::set<std::string>{"music/REC01.opus", "music/artist/album/track.opus",
                                   "music/x/y.wav"}));
  const test::DecodedWav decoded = test::ReadWav(dir / "out/music/x/y.wav");
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.format, 5);

  // Again, leaving what exists alone.
  const auto written = fs::last_write_time(dir / "out/music/x/y.wav");
  run = RunCli({"--skip-existing", "-o", out, music});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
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

  CommandResult run = RunCli({empty, (dir / "good.wav").string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{
                "converted 1, skipped 0, failed 1",
                "failed: " + empty + ": " + std::string("the file holds no audio")}));
  EXPECT_FALSE(fs::exists(dir / "empty.opus"));

  // Quiet: only what went wrong.
  run = RunCli({"-q", empty});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Lines(run.output).front(),
            "failed: " + empty + ": " + std::string("the file holds no audio"));

  run = RunCli({notes});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("left out: " + notes), std::string::npos);
  EXPECT_NE(run.output.find("nothing to convert"), std::string::npos);

  // Each would overwrite the other's source: both are left out and both survive.
  const auto before = test::ReadFileBytes(dir / "a.opus");
  run = RunCli({(dir / "a.wav").string(), (dir / "a.opus").string()});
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
  const CommandResult run = RunCli({"-q", input.string()});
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

  const CommandResult piped = RunCli({input});
  EXPECT_EQ(piped.exitStatus, 0) << piped.output;
  EXPECT_EQ(piped.output.find('\r'), std::string::npos);
  EXPECT_EQ(piped.output.find('\x1b'), std::string::npos);

  // Each run without the output beside its source, which would pair with it.
  fs::remove(dir / "long.opus");
  const CommandResult terminal = RunOnTerminal({input});
  EXPECT_EQ(terminal.exitStatus, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r\x1b[Kfile "), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find(" job "), std::string::npos);
  EXPECT_NE(terminal.output.find(input), std::string::npos);
  EXPECT_NE(terminal.output.find("converted 1, skipped 0, failed 0"), std::string::npos);

  fs::remove(dir / "long.opus");
  const CommandResult quiet = RunOnTerminal({"-q", input});
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_EQ(quiet.output.find('\r'), std::string::npos) << quiet.output;
}

// Several files at once: every one converted once, and the summary names the failures in
// the order of the inputs, whatever order the workers finish them in.
TEST(CommandLine, JobsConvertSeveralFilesAtOnceAndReportInInputOrder) {
  TempDir dir;
  std::vector<std::string> inputs;
  std::vector<std::string> expected = {"converted 6, skipped 0, failed 2"};
  for (int i = 0; i < 8; ++i) {
    const fs::path path = dir / ("take" + std::to_string(i) + ".wav");
    // Two inputs with no sample data fail at once while longer ones are still running.
    const bool failing = i == 3 || i == 6;
    MakeWav(path, failing ? 0 : 48000 * (8 - i));
    inputs.push_back(path.string());
    if (failing) {
      expected.push_back("failed: " + path.string() + ": " +
                         std::string("the file holds no audio"));
    }
  }
  for (const std::string jobs : {"2", "4"}) {
    SCOPED_TRACE(jobs);
    for (int i = 0; i < 8; ++i) fs::remove(dir / ("take" + std::to_string(i) + ".opus"));
    std::vector<std::string> arguments = {"--jobs", jobs};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const CommandResult run = RunCli(arguments);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_EQ(Lines(run.output), expected);
    for (int i = 0; i < 8; ++i) {
      const fs::path output = dir / ("take" + std::to_string(i) + ".opus");
      EXPECT_EQ(fs::exists(output), i != 3 && i != 6) << output;
    }
  }
}

// Running the same command again over what the first run wrote: the outputs are not taken
// as inputs, and with skipping chosen every existing output is reported as skipped.
TEST(CommandLine, ReRunsOverConvertedFoldersAreSafe) {
  TempDir dir;
  MakeWav(dir / "music/a.wav", 2400);
  MakeWav(dir / "music/sub/b.wav", 2400);
  const std::string music = (dir / "music").string();

  // The output folder inside the walked folder is never walked, however often.
  const std::string out = (dir / "music/out").string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const CommandResult result = RunCli({"-o", out, music});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(Lines(result.output), (std::vector<std::string>{"converted 2, skipped 0, failed 0"}));
    EXPECT_EQ(
        FilesBelow(dir / "music"),
        (std::set<std::string>{"a.wav", "out/music/a.opus", "out/music/sub/b.opus", "sub/b.wav"}));
  }
  // The output folder is the walked folder itself: its place for this folder's outputs
  // (out2/out2) is not walked either.
  MakeWav(dir / "out2/c.wav", 2400);
  const std::string out2 = (dir / "out2").string();
  for (int run = 0; run < 2; ++run) {
    const CommandResult result = RunCli({"-o", out2, out2});
    EXPECT_EQ(Lines(result.output), (std::vector<std::string>{"converted 1, skipped 0, failed 0"}));
  }
  EXPECT_EQ(FilesBelow(dir / "out2"), (std::set<std::string>{"c.wav", "out2/c.opus"}));

  // Converted in place, then again with skipping: each file of every pair is skipped.
  fs::remove_all(dir / "music/out");
  CommandResult result = RunCli({music});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::set<std::string> converted = FilesBelow(dir / "music");
  result = RunCli({"--skip-existing", music});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(Lines(result.output), (std::vector<std::string>{"converted 0, skipped 4, failed 0"}));
  EXPECT_EQ(FilesBelow(dir / "music"), converted);
  // Overwriting keeps the pairs apart: both files of a pair are left out.
  result = RunCli({"--jobs", "1", music});
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  EXPECT_NE(result.output.find("left out: " + music +
                               "/a.opus: " + LeftOutTextEnglish(LEFT_OUT_INPUT_OF_OTHER)),
            std::string::npos)
      << result.output;
}

// Every file below a folder, by its place, with its bytes.
std::map<std::string, std::vector<unsigned char>> Snapshot(const fs::path& folder) {
  std::map<std::string, std::vector<unsigned char>> files;
  for (const std::string& name : FilesBelow(folder)) {
    files[name] = test::ReadFileBytes(folder / name);
  }
  return files;
}

// A tree as recorders and Windows tools leave it (".WAV", ".Opus"), converted in place and
// then again: the second run leaves every source and output as it was, and with skipping
// every item is skipped. B.WAV is a 44.1 kHz recording; no decode may take its name.
void ReRunChangesNothing(const fs::path& music) {
  fs::create_directories(music);
  test::WavSpec recorder;
  recorder.rate = 44100;
  ASSERT_TRUE(test::WriteWav(music / "B.WAV", recorder, 44100, test::Sine(440, 44100)));
  MakeWav(music / "a.wav", 2400);
  ASSERT_TRUE(test::MakeOpusFile(music / "c.opus", 2400));
  ASSERT_TRUE(test::MakeOpusFile(music / "sub/D.Opus", 2400));
  const std::vector<unsigned char> recording = test::ReadFileBytes(music / "B.WAV");

  CommandResult run = RunCli({music.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"converted 4, skipped 0, failed 0"}));
  const auto converted = Snapshot(music);
  EXPECT_EQ(converted.size(), 8u);

  run = RunCli({music.string()});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_EQ(lines.front(), "converted 0, skipped 0, failed 0") << run.output;
  const std::string why = std::string(": ") + LeftOutTextEnglish(LEFT_OUT_INPUT_OF_OTHER);
  for (const auto& [name, bytes] : converted) {
    EXPECT_NE(run.output.find("left out: " + (music / name).string() + why), std::string::npos)
        << name << "\n"
        << run.output;
  }
  EXPECT_TRUE(Snapshot(music) == converted) << "a source or an output changed";

  run = RunCli({"--skip-existing", music.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"converted 0, skipped 8, failed 0"}));
  EXPECT_TRUE(Snapshot(music) == converted) << "a source or an output changed";
  EXPECT_TRUE(test::ReadFileBytes(music / "B.WAV") == recording) << "the recording changed";
}

TEST(CommandLine, ReRunsOfAMixedCaseTreeChangeNothing) {
  TempDir dir;
  ReRunChangesNothing(dir / "music");
}

// The same on a case-insensitive volume, where B.opus decodes to a name the card takes
// for B.WAV.
TEST(CommandLine, ReRunsOnAnExfatCardKeepTheRecording) {
  test::ExfatVolume card;
  if (!card.mounted()) GTEST_SKIP() << "no exFAT volume to test on: " << card.why();
  ReRunChangesNothing(card.path());
}

// An output that is a link leading out of the folder being converted, or a FIFO, fails
// with a reason and is never written through; a link inside it is followed. A dangling
// link that makes two outputs one file leaves both items out.
TEST(CommandLine, PlantedLinksAndSpecialFilesAreNeverWrittenThrough) {
  TempDir dir;
  const std::vector<unsigned char> precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'};
  fs::create_directories(dir / "victim");
  ASSERT_TRUE(test::WriteFileBytes(dir / "victim/precious.txt", precious));
  MakeWav(dir / "evil/song.wav", 2400);
  fs::create_symlink("../victim/precious.txt", dir / "evil/song.opus");
  const std::string song = (dir / "evil/song.wav").string();
  // The folder named, and the file named on its own: the link beside song.wav takes its
  // output's name, and pairs with it.
  for (const std::string& named : {(dir / "evil").string(), song}) {
    const CommandResult run = RunCli({named});
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_EQ(Lines(run.output).front(), "converted 0, skipped 0, failed 0") << run.output;
    EXPECT_NE(run.output.find("left out: " + song + ": " + LeftOutTextEnglish(LEFT_OUT_PAIRED)),
              std::string::npos)
        << run.output;
    EXPECT_EQ(test::ReadFileBytes(dir / "victim/precious.txt"), precious);
  }

  // With an output folder, the link is judged against that folder.
  MakeWav(dir / "clean/song.wav", 2400);
  fs::create_directories(dir / "out/clean");
  fs::create_symlink("../../victim/precious.txt", dir / "out/clean/song.opus");
  CommandResult run = RunCli({"-o", (dir / "out").string(), (dir / "clean").string()});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("failed: " + (dir / "clean/song.wav").string() +
                            ": cannot create the output file: the output is a link to a place "
                            "outside the folder being converted"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(test::ReadFileBytes(dir / "victim/precious.txt"), precious);
  EXPECT_EQ(Snapshot(dir / "victim").size(), 1u);

  // A link that stays inside is followed, dangling or not; the link stays. (The walk names
  // the dangling link it found, an audio file it could not take.)
  MakeWav(dir / "inside/song.wav", 2400);
  fs::create_directories(dir / "inside/store");
  fs::create_symlink("store/song.opus", dir / "inside/song.opus");
  run = RunCli({(dir / "inside").string()});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(Lines(run.output).front(), "converted 1, skipped 0, failed 0") << run.output;
  EXPECT_TRUE(fs::is_symlink(dir / "inside/song.opus"));
  EXPECT_GT(fs::file_size(dir / "inside/store/song.opus"), 0u);

  // a.opus leads to c.opus: a.wav and c.wav would both write it.
  MakeWav(dir / "pair/a.wav", 2400);
  MakeWav(dir / "pair/c.wav", 4800);
  fs::create_symlink("c.opus", dir / "pair/a.opus");
  run = RunCli({(dir / "pair").string()});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  const std::string same = std::string(": ") + LeftOutTextEnglish(LEFT_OUT_SAME_OUTPUT);
  for (const char* name : {"pair/a.wav", "pair/c.wav"}) {
    EXPECT_NE(run.output.find("left out: " + (dir / name).string() + same), std::string::npos)
        << run.output;
  }
  EXPECT_FALSE(fs::exists(dir / "pair/c.opus"));

  // A FIFO under the output's name stays a FIFO.
  MakeWav(dir / "pipe/d.wav", 2400);
  ASSERT_EQ(::mkfifo((dir / "pipe/d.opus").c_str(), 0644), 0);
  run = RunCli({(dir / "pipe").string()});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("failed: " + (dir / "pipe/d.wav").string() +
                            ": cannot create the output file: a device, FIFO or socket has the "
                            "output's name, and is never replaced"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(fs::status(dir / "pipe/d.opus").type(), fs::file_type::fifo);
}

// A folder the walk may not open is named as left out; the rest of the walk goes on.
TEST(CommandLine, AFolderThatCannotBeOpenedIsLeftOut) {
  TempDir dir;
  MakeWav(dir / "music/a.wav", 2400);
  MakeWav(dir / "music/locked/b.wav", 2400);
  // The run must not have the power to read any folder (as root has): it runs as nobody,
  // who may write next to the inputs.
  std::vector<std::string> arguments;
  if (geteuid() == 0) {
    arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 test::CliPath()};
  } else {
    arguments = {test::CliPath()};
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "music").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "music/locked").c_str(), 0), 0);
  const std::string music = (dir / "music").string();
  arguments.push_back(music);
  const CommandResult run = test::RunCommand(arguments);
  chmod((dir / "music/locked").c_str(), 0755);
  EXPECT_EQ(run.exitStatus, 1) << run.output;  // the folder's files were not converted
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{
                "converted 1, skipped 0, failed 0",
                "left out: " + music + "/locked: " + LeftOutTextEnglish(LEFT_OUT_CANNOT_OPEN)}));
  EXPECT_TRUE(fs::exists(dir / "music/a.opus"));
}

// A newline, a tab or an escape in a name is shown escaped on the progress line and in
// the summary: one file stays one line, and a name cannot redraw the terminal.
TEST(CommandLine, NamesWithControlCharactersStayOnOneLine) {
  TempDir dir;
  // Long enough to be shown; one file at a time, so the line shows it first.
  MakeWav(dir / "take\n2\tfinal.wav", 48000 * 20);
  MakeWav(dir / "empty\x1b[2J.wav", 0);  // fails: no sample data
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes\r.txt", {'h', 'i'}));
  const std::string base = dir.path().string() + "/";

  const CommandResult run = RunOnTerminal({"--jobs", "1", base + "take\n2\tfinal.wav",
                                           base + "empty\x1b[2J.wav", base + "notes\r.txt"});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("  " + base + "take\\n2\\tfinal.wav"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("failed: " + base +
                            "empty\\x1B[2J.wav: " + std::string("the file holds no audio")),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("left out: " + base + "notes\\r.txt: "), std::string::npos);
  for (const char* raw : {"take\n", "2\tfinal", "empty\x1b", "notes\r"}) {
    EXPECT_EQ(run.output.find(raw), std::string::npos) << raw;
  }
  EXPECT_TRUE(fs::exists(dir / "take\n2\tfinal.opus"));
}

// A source and its output stand beside each other under one name: once a library has been
// converted in place, naming any of its files again (alone, in its folder, or in a list)
// converts nothing into the other and makes nothing new, whatever the kind of source;
// skipping existing outputs, every file is skipped.
TEST(CommandLine, ASourceAndItsOutputBesideItAreNeverConvertedIntoEachOther) {
  TempDir dir;
  const fs::path music = dir / "music";
  MakeWav(dir / "tone.wav", 4800);
  fs::create_directories(music);
  for (const char* source : {"a.wav", "b.flac", "c.aif", "d.aiff", "e.aifc", "f.w64", "g.caf"}) {
    ASSERT_EQ(
        test::RunCommand({"sox", "-V1", (dir / "tone.wav").string(), (music / source).string()})
            .exitStatus,
        0)
        << source;
  }
  ASSERT_TRUE(test::MakeOpusFile(music / "h.opus", 4800));
  ASSERT_EQ(RunCli({"-q", music.string()}).exitStatus, 0);
  const auto converted = Snapshot(music);
  ASSERT_EQ(converted.size(), 16u);

  std::vector<std::string> everyFile;
  std::string list;
  for (const auto& [name, bytes] : converted) {
    everyFile.push_back((music / name).string());
    list += everyFile.back() + "\n";
  }
  ASSERT_TRUE(
      test::WriteFileBytes(dir / "list", std::vector<unsigned char>(list.begin(), list.end())));
  std::vector<std::vector<std::string>> namings = {{music.string()},
                                                   {"--files-from", (dir / "list").string()}};
  for (const std::string& file : everyFile) namings.push_back({file});
  for (const std::vector<std::string>& named : namings) {
    SCOPED_TRACE(named.back());
    CommandResult run = RunCli(named);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_EQ(Lines(run.output).front(), "converted 0, skipped 0, failed 0") << run.output;
    for (const std::string& line : Lines(run.output)) {
      if (line.rfind("left out: ", 0) != 0) continue;
      EXPECT_TRUE(line.ends_with(LeftOutTextEnglish(LEFT_OUT_PAIRED)) ||
                  line.ends_with(LeftOutTextEnglish(LEFT_OUT_INPUT_OF_OTHER)))
          << line;
    }
    std::vector<std::string> skipping = named;
    skipping.insert(skipping.begin(), "--skip-existing");
    run = RunCli(skipping);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const size_t files = named.size() == 1 && named[0] != music.string() ? 1 : converted.size();
    EXPECT_EQ(Lines(run.output).front(),
              "converted 0, skipped " + std::to_string(files) + ", failed 0")
        << run.output;
    EXPECT_TRUE(Snapshot(music) == converted) << "a file changed, or a new one was made";
  }
}

// The exit status is 0 only when every audio file of the run was converted or skipped: a
// file of another kind does not count, wherever it was met, nor does a link to a folder
// (which is named, as is a link whose target is missing).
TEST(CommandLine, ExitStatusCountsEveryAudioFileNotConverted) {
  struct Case {
    const char* claim;
    std::function<void(const fs::path&)> make;  // in the folder given
    std::vector<std::string> named;             // below that folder
    int status;
    std::vector<std::string> lines;  // after the count line, with "<dir>" for the folder
  };
  const std::vector<Case> cases = {
      {"a WAV cut off, named",
       [](const fs::path& d) {
         std::vector<unsigned char> wav =
             test::MakeWav(test::WavSpec{}, 4800, test::Sine(440, 48000));
         wav.resize(wav.size() - 100);
         ASSERT_TRUE(test::WriteFileBytes(d / "cut.wav", wav));
       },
       {"a.wav", "cut.wav"},
       1,
       {"left out: <dir>/cut.wav: " + std::string(LeftOutTextEnglish(LEFT_OUT_TRUNCATED))}},
      {"a file of another kind, named",
       [](const fs::path& d) { ASSERT_TRUE(test::WriteFileBytes(d / "notes.txt", {'x'})); },
       {"a.wav", "notes.txt"},
       0,
       {"left out: <dir>/notes.txt: " + std::string(LeftOutTextEnglish(LEFT_OUT_EXTENSION))}},
      {"a link to a folder in a searched folder",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "link");
       },
       {"."},
       0,
       {"left out: <dir>/./link: " + std::string(LeftOutTextEnglish(LEFT_OUT_LINK_TO_FOLDER))}},
      {"a link of an audio file that leads nowhere, in a searched folder",
       [](const fs::path& d) { fs::create_symlink("gone.wav", d / "song.wav"); },
       {"."},
       1,
       {"left out: <dir>/./song.wav: " + std::string(LeftOutTextEnglish(LEFT_OUT_DANGLING_LINK))}},
      {"an output folder that cannot be made",
       [](const fs::path& d) { ASSERT_TRUE(test::WriteFileBytes(d / "file", {'x'})); },
       {"-o", "file/out", "a.wav"},
       1,
       {"left out: <dir>/a.wav: the folder of its output could not be made: a file stands where "
        "a folder of its path should be"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    TempDir dir;
    MakeWav(dir / "a.wav", 2400);
    c.make(dir.path());
    std::vector<std::string> arguments;  // the paths below the folder, the flags as given
    for (const std::string& word : c.named) {
      arguments.push_back(word[0] == '-' ? word : (dir / word).string());
    }
    const CommandResult run = RunCli(arguments);
    EXPECT_EQ(run.exitStatus, c.status) << run.output;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                 return line.rfind("passed over", 0) == 0 ||
                                        line == "nothing to convert";
                               }),
                lines.end());
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      line.replace(line.find("<dir>"), 5, dir.path().string());
      expected.push_back(line);
    }
    EXPECT_EQ(lines, expected) << run.output;
  }
}

// A text from a file that goes into a note (here a FLAC comment's name) has its control
// characters shown escaped: it can neither retitle nor clear the terminal.
TEST(CommandLine, NotesShowControlCharactersEscaped) {
  TempDir dir;
  MakeWav(dir / "a.wav", 4800);
  ASSERT_EQ(test::RunCommand({"ffmpeg", "-v", "error", "-i", (dir / "a.wav").string(), "-metadata",
                              "T\x1B]0;owned\x07\x1B[2J\xC2\x9B=v", (dir / "b.flac").string()})
                .exitStatus,
            0);
  const CommandResult run = RunCli({(dir / "b.flac").string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("note: " + (dir / "b.flac").string() +
                            ": tag T\\x1B]0;OWNED\\x07\\x1B[2J\\u009B not carried: not a valid "
                            "comment"),
            std::string::npos)
      << run.output;
  for (const char* raw : {"\x1B", "\x07", "\xC2\x9B"}) {
    EXPECT_EQ(run.output.find(raw), std::string::npos) << run.output;
  }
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
    const std::set<std::string> before = FilesBelow(dir.path());

    // Interrupt once the long item is being converted.
    const CommandResult run = RunOnTerminal(
        {"--jobs", "1", first, longer, (dir / "later.wav").string()},
        [&](const std::string& output) { return output.find(longer) != std::string::npos; },
        signal);
    EXPECT_EQ(run.exitStatus, status) << run.output;
    EXPECT_NE(run.output.find("interrupted: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("converted 1, skipped 0, failed 0"), std::string::npos);
    std::set<std::string> expected = before;
    expected.insert("first.opus");
    EXPECT_EQ(FilesBelow(dir.path()), expected);
  }
}

}  // namespace
}  // namespace tonmerle
