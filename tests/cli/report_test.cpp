// The machine-readable report (--report) and the list of inputs (--files-from), run
// through the real command line: the report's lines are read back by Python's own JSON
// reader and by nlohmann-json and held to the summary the same run printed; a run killed
// mid-job leaves only whole lines.
#include "cli/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::CommandResult;
using test::RunCli;
using test::TempDir;

const std::string kCli = TONMERLE_CLI_PATH;

// A shell command line, for what needs pipes and redirections.
CommandResult Shell(const std::string& script) { return test::RunCommand({"bash", "-c", script}); }

std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool WriteSine(const fs::path& path, uint32_t frames = 48000) {
  return test::WriteWav(path, test::WavSpec{}, frames, test::Sine(440, 48000));
}

std::vector<Json> ReadLines(const fs::path& report) {
  std::vector<Json> lines;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// "converted X, skipped Y, failed Z" of the summary.
std::map<std::string, uint32_t> SummaryCounts(const std::string& output) {
  std::smatch match;
  std::map<std::string, uint32_t> counts;
  if (std::regex_search(output, match,
                        std::regex("converted (\\d+), skipped (\\d+), failed (\\d+)"))) {
    counts["converted"] = static_cast<uint32_t>(std::stoul(match[1]));
    counts["skipped"] = static_cast<uint32_t>(std::stoul(match[2]));
    counts["failed"] = static_cast<uint32_t>(std::stoul(match[3]));
  }
  return counts;
}

// A job with every kind of line: converted encodes and decodes, a skipped file, a failure,
// a left-out path and a path that is not UTF-8.
TEST(Report, LinesParseAndAgreeWithTheSummary) {
  TempDir dir;
  ASSERT_TRUE(WriteSine(dir / "a.wav"));
  ASSERT_TRUE(WriteSine(dir / "b.wav", 24000));
  ASSERT_TRUE(RunCli({"-q", "-o", (dir / "made").string(), (dir / "a.wav").string()}).exitStatus ==
              0);
  fs::rename(dir / "made/a.opus", dir / "c.opus");
  ASSERT_TRUE(WriteSine(dir / "kept.wav"));
  fs::create_directories(dir / "out");
  ASSERT_TRUE(test::WriteFileBytes(dir / "out/kept.opus", {'o', 'l', 'd'}));
  const fs::path strange = dir / std::string("caf\xE9-\xFF.wav");  // Latin-1, not UTF-8
  ASSERT_TRUE(WriteSine(strange));
  // A WAV without audio is taken, and fails.
  ASSERT_TRUE(test::WriteFileBytes(dir / "odd.wav",
                                   test::MakeWav(test::WavSpec{}, 0, test::Sine(440, 48000))));
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes.txt", {'x'}));

  const fs::path report = dir / "report.jsonl";
  const CommandResult run =
      RunCli({"--report", report.string(), "--skip-existing", "-j", "2", "-o",
              (dir / "out").string(), (dir / "a.wav").string(), (dir / "b.wav").string(),
              (dir / "c.opus").string(), (dir / "kept.wav").string(), strange.string(),
              (dir / "odd.wav").string(), (dir / "notes.txt").string()});
  SCOPED_TRACE(run.output);

  // Python's reader takes every line.
  const CommandResult python =
      Shell("python3 -m json.tool --json-lines < " + Quoted(report) + " > /dev/null");
  EXPECT_EQ(python.exitStatus, 0) << python.output;

  const std::vector<Json> lines = ReadLines(report);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, uint32_t> byResult;
  std::map<std::string, Json> items;  // by input name
  uint32_t leftOut = 0;
  double seconds = 0;
  uint64_t outputBytes = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const Json& line = lines[i];
    if (line["type"] == "left_out") {
      ++leftOut;
      EXPECT_EQ(items.size(), 0u) << "left-out lines come first";
      continue;
    }
    ASSERT_EQ(line["type"], "item");
    const int result = line["result"];
    byResult[result == 0 ? "converted" : result == 1 ? "skipped" : "failed"]++;
    items[fs::path(line["input"].get<std::string>()).filename().string()] = line;
    seconds += line["seconds"].get<double>();
    outputBytes += line["output_bytes"].get<uint64_t>();
  }
  const Json& job = lines.back();
  ASSERT_EQ(job["type"], "job");

  // The same counts as the summary, in the items and in the job line.
  const std::map<std::string, uint32_t> summary = SummaryCounts(run.output);
  ASSERT_EQ(summary.size(), 3u);
  for (const char* count : {"converted", "skipped", "failed"}) {
    EXPECT_EQ(byResult[count], summary.at(count)) << count;
    EXPECT_EQ(job[count].get<uint32_t>(), summary.at(count)) << count;
  }
  EXPECT_EQ(summary.at("converted"), 4u);
  EXPECT_EQ(summary.at("skipped"), 1u);
  EXPECT_EQ(summary.at("failed"), 1u);
  EXPECT_EQ(job["items"], 6);
  EXPECT_EQ(job["left_out"], 1);
  EXPECT_EQ(leftOut, 1u);
  EXPECT_EQ(job["exit_status"], run.exitStatus);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NEAR(job["seconds"].get<double>(), seconds, 1e-6);
  EXPECT_EQ(job["output_bytes"].get<uint64_t>(), outputBytes);

  // The facts of one file of each kind against the files themselves.
  const Json& encoded = items.at("b.wav");
  EXPECT_EQ(encoded["kind"], "encode");
  EXPECT_EQ(encoded["reason"], "converted");
  EXPECT_NEAR(encoded["seconds"].get<double>(), 0.5, 1e-9);
  EXPECT_EQ(encoded["channels"], 2);
  EXPECT_EQ(encoded["input_rate"], 48000);
  EXPECT_EQ(encoded["input_bytes"].get<uint64_t>(), fs::file_size(dir / "b.wav"));
  EXPECT_EQ(encoded["output_bytes"].get<uint64_t>(), fs::file_size(dir / "out/b.opus"));
  EXPECT_EQ(encoded["output"], (dir / "out/b.opus").string());
  EXPECT_GT(encoded["cpu_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(encoded["notes"].is_array());
  EXPECT_FALSE(encoded.contains("loudness_lufs"));  // not measured
  // When each converted file came to stand on the disk, in UTC; none for the others.
  for (const char* name : {"b.wav", "c.opus"}) {
    const std::string at = items.at(name)["committed_at"].get<std::string>();
    EXPECT_EQ(at.size(), 24u) << at;
    EXPECT_EQ(at.substr(0, 2), "20") << at;
    EXPECT_EQ(at.back(), 'Z') << at;
  }
  EXPECT_FALSE(items.at("kept.wav").contains("committed_at"));
  EXPECT_FALSE(items.at("odd.wav").contains("committed_at"));
  const Json& decoded = items.at("c.opus");
  EXPECT_EQ(decoded["kind"], "decode");
  EXPECT_EQ(decoded["input_bytes"].get<uint64_t>(), fs::file_size(dir / "c.opus"));
  EXPECT_EQ(decoded["output_bytes"].get<uint64_t>(), fs::file_size(dir / "out/c.wav"));
  EXPECT_GE(decoded["seconds"].get<double>(), 1.0);
  EXPECT_EQ(items.at("kept.wav")["result"], 1);
  EXPECT_EQ(items.at("kept.wav")["output_bytes"], 0);
  EXPECT_NE(items.at("odd.wav")["reason"].get<std::string>().find("no audio"), std::string::npos);

  // The path that is not UTF-8: readable text, and its exact bytes beside it.
  bool found = false;
  for (const auto& [name, line] : items) {
    if (!line.contains("input_base64")) continue;
    found = true;
    EXPECT_NE(line["input"].get<std::string>().find("caf\xEF\xBF\xBD-"), std::string::npos);
    EXPECT_EQ(line["input_base64"], Base64(strange.string()));
    EXPECT_TRUE(line.contains("output_base64"));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(items.at("a.wav").contains("input_base64"));
}

// The notes of a converted file as records beside their English lines, which are the
// summary's: an INFO chunk in CP1252, a bext chunk cut short and audio too short to
// measure.
TEST(Report, NotesGiveTheirRecordsBesideTheirText) {
  TempDir dir;
  std::vector<unsigned char> wav = test::MakeWav(test::WavSpec{}, 9600, test::Sine(440, 48000));
  const std::string chunks = std::string("LIST\x12\0\0\0INFOINAM\x05\0\0\0Caf\xE9\0\0", 26) +
                             std::string("bext\x0A\0\0\0short bext", 18);
  wav.insert(wav.end(), chunks.begin(), chunks.end());
  const auto riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
  ASSERT_TRUE(test::WriteFileBytes(dir / "short.wav", wav));

  const fs::path report = dir / "report.jsonl";
  const CommandResult run = RunCli({"--report", report.string(), "--loudness", "track", "-o",
                                    (dir / "out").string(), (dir / "short.wav").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<Json> lines = ReadLines(report);
  ASSERT_EQ(lines.size(), 2u);
  const Json& item = lines[0];
  ASSERT_EQ(item["notes"].size(), 3u) << item.dump();
  ASSERT_EQ(item["note_records"].size(), item["notes"].size()) << item.dump();

  const std::map<std::string, Json> expected = {
      {"INFO text read as CP1252 (it is not UTF-8)",
       {{"kind", "read_as_code_page"},
        {"happened", "read_as"},
        {"subject", "chunk_texts"},
        {"name", "INFO"},
        {"code_page", "CP1252"}}},
      {"bext chunk not carried: shorter than its fixed fields",
       {{"kind", "shorter_than_fixed_fields"},
        {"happened", "not_carried"},
        {"subject", "chunk"},
        {"name", "bext"}}},
      {"loudness not measured: the audio is shorter than 0.4 s or silent",
       {{"kind", "audio_not_measurable"}, {"happened", "not_measured"}, {"subject", "loudness"}}},
  };
  for (size_t i = 0; i < item["notes"].size(); ++i) {
    const std::string text = item["notes"][i];
    SCOPED_TRACE(text);
    EXPECT_NE(run.output.find("note: " + (dir / "short.wav").string() + ": " + text + "\n"),
              std::string::npos)
        << run.output;
    ASSERT_EQ(expected.count(text), 1u);
    EXPECT_EQ(item["note_records"][i], expected.at(text));
  }
}

TEST(Report, Base64IsTheStandardOne) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe", "//4="}};
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(Base64(bytes), text) << text;
}

// A run killed at any moment leaves lines that each parse, and no job line.
TEST(Report, AKilledRunLeavesOnlyWholeLines) {
  TempDir dir;
  std::vector<std::string> arguments = {
      kCli, "-j", "1", "-c", "10", "--report", (dir / "report.jsonl").string()};
  for (int i = 0; i < 40; ++i) {
    const fs::path wav = dir / ("take" + std::to_string(i) + ".wav");
    ASSERT_TRUE(WriteSine(wav, 96000));
    arguments.push_back(wav.string());
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Killed once a few lines stand, while items are being converted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::ifstream in(dir / "report.jsonl");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::count(text.begin(), text.end(), '\n') >= 3 ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<unsigned char> bytes = test::ReadFileBytes(dir / "report.jsonl");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  const std::vector<Json> lines = ReadLines(dir / "report.jsonl");
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), 41u);
  for (const Json& line : lines) EXPECT_EQ(line["type"], "item");
  EXPECT_EQ(
      Shell("python3 -m json.tool --json-lines < " + Quoted(dir / "report.jsonl") + " > /dev/null")
          .exitStatus,
      0);
}

TEST(Report, AFileThatCannotBeWrittenStopsTheRunFirst) {
  TempDir dir;
  ASSERT_TRUE(WriteSine(dir / "a.wav"));
  const CommandResult run =
      RunCli({"--report", (dir / "missing/report.jsonl").string(), (dir / "a.wav").string()});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_NE(run.output.find("--report cannot write"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(dir / "a.opus"));
}

// A report never takes the place of a file the user keeps: a name of an audio kind (what
// the shell gives `--report *.wav`), a file that is not a report, an input of the run under
// another name. Each is refused before anything is read or written: the file keeps its
// bytes, and no output or output folder appears. A report of an earlier run, an empty
// file and a device may be written.
TEST(Report, NeverWritesOverAFileTheUserKeeps) {
  TempDir dir;
  ASSERT_TRUE(WriteSine(dir / "a.wav", 4800));
  ASSERT_TRUE(test::WriteFileBytes(dir / "notes.txt", {'k', 'e', 'e', 'p', '\n'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "empty.wav", {}));  // an input the content rule misses
  fs::create_symlink("empty.wav", dir / "input.log");
  fs::create_symlink("a.wav", dir / "audio.jsonl");
  ASSERT_TRUE(test::WriteFileBytes(dir / "old.jsonl", {'{', '"', 't', 'y', 'p', 'e', '"', ':', '"',
                                                       'j', 'o', 'b', '"', '}', '\n'}));
  ASSERT_TRUE(test::WriteFileBytes(dir / "blank.log", {}));
  const struct {
    const char* report;
    std::vector<const char*> inputs;
    int status;
    const char* says;
  } cases[] = {
      {"a.wav", {"a.wav"}, 2, "--report takes a file name that no audio file has"},
      {"b.opus", {"a.wav"}, 2, "b.opus'"},
      {"notes.txt", {"a.wav"}, 2, "--report would write over"},
      {"audio.jsonl", {"a.wav"}, 2, "is not empty and is not a report"},
      {"input.log", {"a.wav", "empty.wav"}, 2, "--report names"},
      {"old.jsonl", {"a.wav"}, 0, "converted 1"},
      {"blank.log", {"a.wav"}, 0, "converted 1"},
      {"/dev/null", {"a.wav"}, 0, "converted 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    fs::remove(dir / "a.opus");
    const auto before = test::ReadFileBytes(dir / "notes.txt");
    const auto wav = test::ReadFileBytes(dir / "a.wav");
    std::vector<std::string> arguments = {
        "--report", c.report[0] == '/' ? std::string(c.report) : (dir / c.report).string(), "-o",
        (dir / "out").string()};
    for (const char* input : c.inputs) arguments.push_back((dir / input).string());
    const CommandResult run = RunCli(arguments);
    EXPECT_EQ(run.exitStatus, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(test::ReadFileBytes(dir / "notes.txt"), before);
    EXPECT_EQ(test::ReadFileBytes(dir / "a.wav"), wav);
    EXPECT_EQ(fs::file_size(dir / "empty.wav"), 0u);
    EXPECT_EQ(fs::exists(dir / "out"), c.status == 0) << "made before the refusal";
    fs::remove_all(dir / "out");
  }
}

// With --loudness album, an item's line holds what its album's gain noted, however the
// workers share the albums out: ten folders of four files too short to measure, each
// noted so. (Under ThreadSanitizer this is also the run where a note for one item and the
// line of another met.)
TEST(Report, EveryLineOfAnAlbumHoldsItsAlbumsNote) {
  TempDir dir;
  for (int folder = 0; folder < 10; ++folder) {
    const fs::path album = dir / "lib" / ("f" + std::to_string(folder));
    fs::create_directories(album);
    for (int track = 0; track < 4; ++track) {
      ASSERT_TRUE(WriteSine(album / ("t" + std::to_string(track) + ".wav"), 14400));
    }
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir / "out");
    const CommandResult run =
        RunCli({"-q", "-j", "5", "--loudness", "album", "--report", (dir / "r.jsonl").string(),
                "-o", (dir / "out").string(), (dir / "lib").string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    size_t items = 0;
    for (const Json& line : ReadLines(dir / "r.jsonl")) {
      if (line["type"] != "item") continue;
      ++items;
      const std::vector<std::string> notes = line["notes"];
      EXPECT_NE(std::find(notes.begin(), notes.end(),
                          "album gain not written: the album's audio is too short or silent to "
                          "measure"),
                notes.end())
          << line.dump();
    }
    EXPECT_EQ(items, 40u);
  }
}

// --files-from adds the list's paths after the named ones, in the list's order, from a
// file or standard input, one a line or NUL-separated.
TEST(FilesFrom, AddsTheListedPathsInOrder) {
  TempDir dir;
  for (const char* name : {"named.wav", "b.wav", "a.wav", "with space.wav", "new\nline.wav"}) {
    ASSERT_TRUE(WriteSine(dir / name, 4800));
  }
  const std::string base = dir.path().string() + "/";
  const struct {
    const char* claim;
    std::string list;
    std::vector<std::string> flags;
    bool fromStandardInput;
    std::vector<std::string> order;  // input names as the report lists them
  } cases[] = {
      {"lines",
       base + "b.wav\n\n" + base + "with space.wav\n" + base + "a.wav",
       {"--files-from"},
       false,
       {"named.wav", "b.wav", "with space.wav", "a.wav"}},
      {"NUL-separated, a line end inside a name",
       base + "a.wav" + std::string(1, '\0') + base + "new\nline.wav" + std::string(1, '\0'),
       {"--null", "--files-from"},
       false,
       {"named.wav", "a.wav", "new\nline.wav"}},
      {"standard input", base + "b.wav\n", {"--files-from"}, true, {"named.wav", "b.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    const fs::path list = dir / "list";
    ASSERT_TRUE(test::WriteFileBytes(list, {c.list.begin(), c.list.end()}));
    const fs::path out = dir / "out";
    fs::remove_all(out);
    std::string command = Quoted(kCli) + " -q -j 1 --report " + Quoted(dir / "r.jsonl") + " -o " +
                          Quoted(out) + " " + Quoted(dir / "named.wav");
    for (const std::string& flag : c.flags) command += " " + flag;
    command += c.fromStandardInput ? " - < " + Quoted(list) : " " + Quoted(list);
    const CommandResult run = Shell(command);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::string> order;
    for (const Json& line : ReadLines(dir / "r.jsonl")) {
      if (line["type"] == "item") {
        order.push_back(fs::path(line["input"].get<std::string>()).filename().string());
      }
    }
    EXPECT_EQ(order, c.order);
  }
  // A list that cannot be read converts nothing.
  const CommandResult missing =
      RunCli({"--files-from", (dir / "nothing").string(), (dir / "named.wav").string()});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_FALSE(fs::exists(dir / "named.opus"));
}

}  // namespace
}  // namespace tonmerle
