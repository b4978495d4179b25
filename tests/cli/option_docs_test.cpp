// The option table against everything that repeats it outside the code: the --help of the
// real program, the manual page and the bash completion (run in a real bash). A row added
// to the table without its manual entry or its completion fails here, and so does a flag
// left in the manual or the completion after its row is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/option_table.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

const std::string kCli = TONMERLE_CLI_PATH;
const std::string kManual = TONMERLE_SOURCE_DIR "/packaging/tonmerle-cli.1";
const std::string kCompletion = TONMERLE_SOURCE_DIR "/packaging/tonmerle-cli.bash-completion";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string LongFlag(const OptionSpec& option) { return std::string("--") + option.name; }

// The flags ("-b", "--bitrate") a text names: words starting with '-' and a letter, cut at
// the first character that cannot be part of a flag.
std::set<std::string> FlagsIn(const std::string& text) {
  std::set<std::string> flags;
  for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ',' && text[at - 1] != '\n') continue;
    size_t end = at + 1;
    if (end < text.size() && text[end] == '-') ++end;
    const size_t start = end;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 (end > start && text[end] == '-'))) {
      ++end;
    }
    if (end > start) flags.insert(text.substr(at, end - at));
  }
  return flags;
}

// What the completion offers for the words typed so far (the last is being completed).
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string script = "source '" + kCompletion + "'; COMP_WORDS=(";
  for (const std::string& word : words) script += "'" + word + "' ";
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _tonmerle_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const test::CommandResult run = test::RunCommand({"bash", "--norc", "-c", script});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::vector<std::string> offered = Words(run.output);
  std::sort(offered.begin(), offered.end());
  return offered;
}

std::vector<std::string> SortedNames(const OptionSpec& option, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (const OptionChoice& choice : option.choices) names.push_back(prefix + choice.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OptionTable, RowsAreWholeAndAgreeWithThePipelines) {
  for (const OptionSpec& option : kOptions) {
    SCOPED_TRACE(option.name);
    EXPECT_EQ(FindOption(option.name), &option);
    EXPECT_NE(option.help, nullptr);
    EXPECT_EQ(option.valueName == nullptr, option.kind == OPTION_SWITCH);
    int32_t value = 0;
    for (const OptionChoice& choice : option.choices) {
      ASSERT_EQ(ReadOptionValue(option, choice.name, &value), 1) << choice.name;
      EXPECT_EQ(value, choice.value);
    }
    if (option.kind == OPTION_CHOICE) {
      ASSERT_FALSE(option.choices.empty());
      const OptionChoice* fallback = ChoiceOfValue(option, option.defaultValue);
      ASSERT_NE(fallback, nullptr);
      EXPECT_STREQ(fallback->name, option.defaultText);
    }
    if (option.kind == OPTION_NUMBER && option.apply != nullptr) {
      EXPECT_GE(option.defaultValue, option.minimum);
      EXPECT_LE(option.defaultValue, option.maximum);
      EXPECT_EQ(std::to_string(option.defaultValue), option.defaultText);
    }
    if (option.windowStep != 0) {
      EXPECT_GE(option.windowMinimum, option.minimum);
      EXPECT_LE(option.windowMaximum, option.maximum);
      EXPECT_EQ(option.defaultValue % option.windowStep, 0);
      EXPECT_GE(option.defaultValue, option.windowMinimum);
      EXPECT_LE(option.defaultValue, option.windowMaximum);
    }
    // The window: a row it remembers is shown on the main window or in the settings
    // dialog, and a row it shows is remembered; the dialog words every choice, takes the
    // default of a text, and names a number's default only where the range lacks it.
    const bool shown = option.windowControl != 0 || option.windowLabel != nullptr;
    EXPECT_EQ(option.settingsKey != nullptr, shown);
    if (option.windowStep != 0) {
      EXPECT_NE(option.windowControl, 0);
    }
    if (option.windowLabel != nullptr) {
      for (const OptionChoice& choice : option.choices) {
        EXPECT_NE(choice.label, nullptr);
      }
    }
    if (shown && option.kind == OPTION_TEXT) {
      ASSERT_NE(option.applyText, nullptr);
      ASSERT_NE(option.acceptsText, nullptr);
      if (option.defaultText != nullptr) {
        EXPECT_TRUE(option.acceptsText(option.defaultText));
      }
      EXPECT_FALSE(option.acceptsText(""));
    }
    if (shown && option.kind != OPTION_TEXT && option.apply == nullptr) {
      EXPECT_STREQ(option.name, "jobs");  // the one the window hands the manager itself
    }
    EXPECT_EQ(option.windowDefaultLabel != nullptr,
              option.kind == OPTION_NUMBER && shown &&
                  (option.defaultValue < option.minimum || option.defaultValue > option.maximum));
  }
  for (const OptionChoice& rate : FindOption("bandwidth")->choices) {
    EXPECT_TRUE(IsCodingSampleRate(static_cast<uint32_t>(rate.value))) << rate.name;
  }
  for (const OptionChoice& frame : FindOption("frame")->choices) {
    EXPECT_TRUE(IsFrameSize(static_cast<uint32_t>(frame.value))) << frame.name;
    EXPECT_EQ(std::stod(frame.name) * 48, frame.value);
  }

  // The defaults a front end fills in are the ones the pipelines take for a 0 field.
  EncodeOptions filled;
  DecodeOptions decodeFilled;
  ApplyOptionDefaults(&filled, &decodeFilled);
  EncodeOptions zero;
  zero.bitRate = 0;
  ASSERT_EQ(ApplyEncodeDefaults(&zero), 1);
  EXPECT_EQ(filled.bitRate, zero.bitRate);
  EXPECT_EQ(filled.codingSampleRate, zero.codingSampleRate);
  EXPECT_EQ(filled.frameSize, zero.frameSize);
  EXPECT_EQ(filled.complexity, zero.complexity);
  EXPECT_EQ(decodeFilled.outputFormat, SAMPLE_INT16);  // what 0 means to the decoder
  EXPECT_EQ(filled.carryTags, 1);
  EXPECT_EQ(decodeFilled.carryTags, 1);
}

// The added tags the window takes one a line: each line is checked as --tag is, and the
// lines it takes become the job's added tags in order, names upper-case, blank lines and
// "\r" line ends left out.
TEST(OptionTable, AddedTagsAreCheckedAndTakenLineByLine) {
  const OptionSpec& tag = *FindOption("tag");
  ASSERT_TRUE(tag.windowLines);
  const struct {
    const char* line;
    bool taken;
  } lines[] = {
      {"TITLE=Merle", true},
      {"title=Amsel=Merle", true},  // the value runs on past a second '='
      {"COMMENT=", true},           // removes the name
      {"ARTIST=クロウタドリ", true},
      {" TITLE=x", true},  // a space is a name character
      {"TITLE", false},
      {"=Merle", false},
      {"KÜNSTLER=Amsel", false},
      {"TITLE=\xFF", false},
      {"METADATA_BLOCK_PICTURE=bWVybGU=", false},  // base64, not of a picture block
      {"METADATA_BLOCK_PICTURE=", true},
      {"R128_TRACK_GAIN=-512", true},
      {"r128_album_gain=abc", false},  // a gain is a whole number of 1/256 dB
      {"R128_TRACK_GAIN=40000", false},
      {"R128_TRACK_GAIN=", true},
  };
  for (const auto& line : lines) {
    EXPECT_EQ(tag.acceptsText(line.line), line.taken) << line.line;
  }

  EncodeOptions encode;
  DecodeOptions decode;
  tag.applyText("title=Merle\r\n\n \t\nARTIST=A=B\nARTIST=C\nCOMMENT=", &encode, &decode);
  const std::vector<std::string> expected = {"TITLE=Merle", "ARTIST=A=B", "ARTIST=C", "COMMENT="};
  std::vector<std::string> added;
  for (const TagEntry& entry : encode.extraTags.entries) {
    added.push_back(entry.name + "=" + entry.value);
  }
  EXPECT_EQ(added, expected);
  const std::vector<TextLine> numbered = TextLines("A=1\n\nB=2\r\n  \nC=3");
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[1].number, 3);
  EXPECT_EQ(numbered[1].text, "B=2");
  EXPECT_EQ(numbered[2].number, 5);
  EXPECT_TRUE(TextLines("").empty());
}

// Every row is in --help with its short flag, its value name and its default, and
// --help has no flag the table lacks.
TEST(OptionTable, HelpShowsEveryRowAndItsDefault) {
  const test::CommandResult help = test::RunCommand({kCli, "--help"});
  ASSERT_EQ(help.exitStatus, 0);
  std::set<std::string> expected = {"-h", "--help", "--version"};
  for (const OptionSpec& option : kOptions) {
    SCOPED_TRACE(option.name);
    const size_t at = help.output.find(LongFlag(option) + " ");
    ASSERT_NE(at, std::string::npos);
    const size_t start = help.output.rfind('\n', at) + 1;
    const std::string line = help.output.substr(start, help.output.find('\n', at) - start);
    expected.insert(LongFlag(option));
    if (option.shortFlag != 0) {
      expected.insert(std::string("-") + option.shortFlag);
      EXPECT_NE(line.find(std::string("-") + option.shortFlag + ","), std::string::npos) << line;
    }
    if (option.valueName != nullptr) {
      EXPECT_NE(line.find(option.valueName), std::string::npos);
    }
    if (option.defaultText != nullptr) {
      EXPECT_NE(line.find(std::string("default: ") + option.defaultText), std::string::npos)
          << line;
    }
    for (const OptionChoice& choice : option.choices) {
      EXPECT_NE(line.find(choice.name), std::string::npos) << choice.name;
    }
  }
  const std::string options = help.output.substr(help.output.find("Options:"));
  EXPECT_EQ(FlagsIn(options), expected);
}

// The manual's OPTIONS section has an entry for every row, naming its short flag, its
// values and its default, and no entry for a flag the program does not take.
TEST(OptionTable, ManualPageDescribesEveryRow) {
  const std::string manual = ReadText(kManual);
  const size_t begin = manual.find(".SH OPTIONS");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = manual.substr(begin, manual.find(".SH", begin + 1) - begin);
  // The entries: each ".TP", its tag line (the flags) and its text.
  struct Entry {
    std::set<std::string> flags;
    std::string text;
  };
  std::vector<Entry> entries;
  std::istringstream lines(section);
  bool tagNext = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == ".TP") {
      tagNext = true;
      entries.emplace_back();
      continue;
    }
    if (entries.empty()) continue;
    std::string plain;  // without the escapes of roff
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;
      if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') {
        ++i;
        ++i;
        continue;
      }
      plain += line[i] == '"' ? ' ' : line[i];
    }
    if (tagNext) {
      entries.back().flags = FlagsIn(plain.substr(plain.find(' ') + 1));
      tagNext = false;
    }
    entries.back().text += plain + "\n";
  }

  std::set<std::string> described;
  for (const OptionSpec& option : kOptions) {
    SCOPED_TRACE(option.name);
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.flags.count(LongFlag(option)) == 1;
    });
    ASSERT_NE(entry, entries.end());
    std::set<std::string> flags = {LongFlag(option)};
    if (option.shortFlag != 0) flags.insert(std::string("-") + option.shortFlag);
    EXPECT_EQ(entry->flags, flags);
    if (option.defaultText != nullptr) {
      EXPECT_NE(entry->text.find(std::string("The default is ") + option.defaultText + "."),
                std::string::npos)
          << entry->text;
    }
    for (const OptionChoice& choice : option.choices) {
      EXPECT_NE(entry->text.find(choice.name), std::string::npos) << choice.name;
    }
    if (option.kind == OPTION_NUMBER) {
      EXPECT_NE(entry->text.find(std::to_string(option.minimum)), std::string::npos);
      EXPECT_NE(entry->text.find(std::to_string(option.maximum)), std::string::npos);
    }
    described.insert(flags.begin(), flags.end());
  }
  for (const Entry& entry : entries) {
    for (const std::string& flag : entry.flags) {
      if (flag == "--version" || flag == "--help" || flag == "-h") continue;
      EXPECT_EQ(described.count(flag), 1u) << flag << " is in the manual but not in the table";
    }
  }
}

// The completion offers every flag of --help, and for each option with values exactly the
// table's values (or, for a number, values the option takes), after "--flag", after
// "--flag=" as bash splits it, and after "--flag=" kept whole.
TEST(OptionTable, CompletionOffersEveryFlagAndItsValues) {
  const test::CommandResult help = test::RunCommand({kCli, "--help"});
  ASSERT_EQ(help.exitStatus, 0);
  const std::set<std::string> helpFlags = FlagsIn(help.output.substr(help.output.find("Options:")));
  const std::vector<std::string> offered = Complete({"tonmerle-cli", "-"});
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), helpFlags);

  for (const OptionSpec& option : kOptions) {
    if (option.kind != OPTION_CHOICE && option.kind != OPTION_NUMBER) continue;
    SCOPED_TRACE(option.name);
    const std::string flag = LongFlag(option);
    const std::vector<std::string> values = Complete({"tonmerle-cli", flag, ""});
    if (option.kind == OPTION_CHOICE) {
      EXPECT_EQ(values, SortedNames(option));
    } else {
      ASSERT_FALSE(values.empty());
      for (const std::string& value : values) {
        int32_t read = 0;
        EXPECT_EQ(ReadOptionValue(option, value, &read), 1) << value;
      }
      const std::string lowest = std::to_string(option.minimum);
      EXPECT_NE(std::find(values.begin(), values.end(), lowest), values.end());
    }
    if (option.shortFlag != 0) {
      EXPECT_EQ(Complete({"tonmerle-cli", std::string("-") + option.shortFlag, ""}), values);
    }
    EXPECT_EQ(Complete({"tonmerle-cli", flag, "="}), values);
    std::vector<std::string> whole;
    for (const std::string& value : values) whole.push_back(flag + "=" + value);
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(Complete({"tonmerle-cli", flag + "="}), whole);
    // A value begun after "=": only the values it starts.
    const std::string begun = values.front().substr(0, 1);
    const std::vector<std::string> narrowed = Complete({"tonmerle-cli", flag, "=", begun});
    ASSERT_FALSE(narrowed.empty());
    for (const std::string& value : narrowed) EXPECT_EQ(value.rfind(begun, 0), 0u) << value;
  }
  // The folder of --output-dir, in both forms.
  test::TempDir dir;
  std::filesystem::create_directories(dir / "outputs");
  const std::string folder = (dir / "out").string();
  EXPECT_EQ(Complete({"tonmerle-cli", "--output-dir", folder}),
            std::vector<std::string>{folder + "puts"});
  EXPECT_EQ(Complete({"tonmerle-cli", "--output-dir=" + folder}),
            std::vector<std::string>{"--output-dir=" + folder + "puts"});
}

// The completion offers folders and the files of every kind a job converts, in any case,
// and no other file: the same kinds --help names.
TEST(OptionTable, CompletionOffersTheFilesAJobConverts) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  const char* names[] = {"a.wav", "b.WAV",  "c.flac", "d.aif", "e.AIFF", "f.aifc", "g.w64",
                         "h.caf", "i.opus", "j.Oga",  "k.ogg", "l.txt",  "m.mp3",  "wav"};
  std::vector<std::string> expected = {(dir / "folder").string()};
  for (const char* name : names) {
    ASSERT_TRUE(test::WriteFileBytes(dir / name, {'x'}));
    if (ClassifyExtension(name)) expected.push_back((dir / name).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Complete({"tonmerle-cli", (dir / "").string()}), expected);
  const test::CommandResult help = test::RunCommand({kCli, "--help"});
  EXPECT_NE(help.output.find("WAV, FLAC, AIFF, Wave64, CAF, Opus and OGA files"),
            std::string::npos);
}

}  // namespace
}  // namespace tonmerle
