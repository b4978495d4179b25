#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option_table.h"
#include "engine/shown_name.h"
#include "tags/code_page.h"
#include "tags/gain_tags.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {
namespace {

constexpr const char* kVersion = "Tonmerle 0.02";

// An option's rule, worded for the usage error: CLI11 reports a refused value as
// "<flag>: <words>", and the words here read on from the flag ("takes 0 to 10, not '11'"),
// which is how every usage error of this program names the flag and what it takes. An
// empty value leaves the setting at its default, as leaving the flag out does.
CLI::Validator Rule(const std::function<bool(const std::string&)>& check,
                    const std::string& takes) {
  return CLI::Validator(
      [check, takes](std::string& value) -> std::string {
        if (value.empty() || check(value)) return std::string();
        return "takes " + takes + ", not '" + ShownName(value) + "'";
      },
      "");
}

// "-b,--bitrate" for CLI11.
std::string Flags(const OptionSpec& option) {
  std::string flags;
  if (option.shortFlag != 0) flags = std::string("-") + option.shortFlag + ",";
  return flags + "--" + option.name;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A --tag of an R128 gain takes a Q7.8 gain only, as Ogg Opus players read it; worded
// apart from the rest of --tag's rule, which says nothing of gains.
CLI::Validator GainRule() {
  return CLI::Validator(
      [](std::string& assignment) -> std::string {
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals + 1 == assignment.size()) return std::string();
        const std::string name = UpperTagName(assignment.substr(0, equals));
        const std::string value = assignment.substr(equals + 1);
        if (!IsR128GainName(name) || IsQ78Gain(value)) return std::string();
        return "takes for " + name +
               " a whole number of 1/256 dB from -32768 to 32767 (the gain in dB times 256), "
               "not '" +
               ShownName(value) + "'";
      },
      "");
}

// The words with each flag of a row that has a bare choice, given without a value of the
// row, spelled "--flag=choice": such a flag once was a switch, and the word after it (an
// input, another flag) is not its value. Words after "--" are inputs and stay as they are.
std::vector<std::string> WithBareChoices(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    for (const OptionSpec& option : kOptions) {
      if (option.bareChoice == nullptr || words[i] != std::string("--") + option.name) continue;
      int32_t value = 0;
      if (i + 1 < words.size() && ReadOptionValue(option, words[i + 1], &value) == 1) {
        ++i;  // the flag's value
      } else {
        words[i] += std::string("=") + option.bareChoice;
      }
      break;
    }
  }
  return words;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  CliOptions& options = parsed.options;
  CLI::App app{"Converts WAV files to Ogg Opus (.opus) and Ogg Opus files (.opus, .oga) to WAV.",
               "tonmerle-cli"};
  app.set_version_flag("--version", kVersion);
  ApplyOptionDefaults(&options.encodeOptions, &options.decodeOptions);
  std::vector<std::string> tagAssignments;
  for (const OptionSpec& option : kOptions) {
    const std::string flags = Flags(option);
    const std::string help = OptionHelp(option);
    const std::string_view name = option.name;
    if (option.kind == OPTION_SWITCH) {
      app.add_flag_callback(
          flags,
          [&options, &option, name] {
            if (option.apply != nullptr) {
              option.apply(1, &options.encodeOptions, &options.decodeOptions);
            } else if (name == "quiet") {
              options.quiet = true;
            } else if (name == "stdout") {
              options.standardOutput = true;
            } else if (name == "null") {
              options.nullSeparated = true;
            }
          },
          help);
    } else if (name == "output-dir") {
      app.add_option(flags, options.outputDir, help)
          ->type_name(option.valueName)
          ->check(
              [takes = OptionTakes(option)](const std::string& folder) {
                return folder.empty() ? "takes " + takes + ", not an empty name" : std::string();
              },
              "");
    } else if (name == "files-from" || name == "report") {
      app.add_option(flags, name == "report" ? options.reportPath : options.filesFrom, help)
          ->type_name(option.valueName)
          ->check(
              [takes = OptionTakes(option)](const std::string& file) {
                return file.empty() ? "takes " + takes + ", not an empty name" : std::string();
              },
              "");
    } else if (name == "shard") {
      app.add_option_function<std::string>(
             flags, [&options](const std::string& text) { ReadShard(text, &options.shard); }, help)
          ->type_name(option.valueName)
          ->check(Rule(
              [](const std::string& text) {
                Shard scratch;
                return ReadShard(text, &scratch) == 1;
              },
              OptionTakes(option)));
    } else if (name == "tag") {
      app.add_option(flags, tagAssignments, help)
          ->type_name(option.valueName)
          ->allow_extra_args(false)
          ->check(GainRule())
          ->check(Rule(option.acceptsText, OptionTakes(option)));
    } else if (name == "tag-charset") {
      app.add_option_function<std::string>(
             flags,
             [&options](const std::string& charset) {
               options.encodeOptions.tagCharset = charset == "auto" ? std::string() : charset;
             },
             help)
          ->type_name(option.valueName)
          ->check(Rule(
              [](const std::string& charset) {
                return charset == "auto" || IsKnownCodePage(charset);
              },
              OptionTakes(option)));
    } else {
      app.add_option_function<std::string>(
             flags,
             [&options, &option, name](const std::string& text) {
               int32_t value = 0;
               if (ReadOptionValue(option, text, &value) == 0) return;  // empty: the default
               if (option.apply != nullptr) {
                 option.apply(value, &options.encodeOptions, &options.decodeOptions);
               } else if (name == "jobs") {
                 options.jobs = static_cast<uint32_t>(value);
               }
             },
             help)
          ->type_name(option.valueName)
          ->transform(Rule(
              [&option](const std::string& text) {
                int32_t value = 0;
                return ReadOptionValue(option, text, &value) == 1;
              },
              OptionTakes(option)));
    }
  }
  app.add_option("inputs", options.inputs,
                 "WAV, FLAC, AIFF, Wave64, CAF, Opus and OGA files, folders to search, or - for "
                 "standard input")
      ->type_name("PATH");

  const std::vector<std::string> words = WithBareChoices(argc, argv);
  std::vector<const char*> wordPointers;
  for (const std::string& word : words) wordPointers.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(wordPointers.size()), wordPointers.data());
  } catch (const CLI::CallForHelp&) {
    parsed.status = COMMAND_LINE_ANSWERED;
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.status = COMMAND_LINE_ANSWERED;
    parsed.text = std::string(kVersion) + "\n";
    return parsed;
  } catch (const CLI::ValidationError& error) {
    // "<flag>: <the rule's words>" read as one sentence.
    parsed.text = ShownName(FirstLine(error.what()));
    const size_t colon = parsed.text.find(": ");
    if (colon != std::string::npos) parsed.text.erase(colon, 1);
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.text = ShownName(FirstLine(error.what())) + " (see --help)";
    return parsed;
  }

  // "-" is standard input, converted on its own; -o names its output file then.
  const auto dash = std::find(options.inputs.begin(), options.inputs.end(), "-");
  if (dash != options.inputs.end()) {
    options.inputs.erase(dash);
    options.standardInput = true;
  }
  if (options.outputDir == "-") {
    options.outputDir.clear();
    options.standardOutput = true;
  } else if (options.standardOutput && !options.outputDir.empty()) {
    parsed.text = "--stdout and --output-dir name two places for the output (see --help)";
    return parsed;
  }
  if (options.standardInput) {
    if (!options.inputs.empty() || !options.filesFrom.empty()) {
      parsed.text = "- (standard input) is converted on its own, without other inputs";
      return parsed;
    }
    if (!options.standardOutput && options.outputDir.empty()) {
      parsed.text = "- (standard input) needs -o FILE, or -o - for standard output";
      return parsed;
    }
    options.outputFile = options.outputDir;
    options.outputDir.clear();
  }
  if (options.inputs.empty() && options.filesFrom.empty() && !options.standardInput) {
    parsed.text = "no input files or folders given (see --help)";
    return parsed;
  }
  // The gains are written into the comment header once the audio has been measured,
  // which a stream already written cannot take back.
  if (options.standardOutput && options.encodeOptions.loudness != LOUDNESS_OFF) {
    parsed.text =
        "--loudness cannot be used with -o - (--stdout): the gain goes into the header at the "
        "start of the file once all the audio has been measured, and a stream cannot go back";
    return parsed;
  }
  // A shard holds only some files of a folder: an album gain over them would be wrong.
  if (options.encodeOptions.loudness == LOUDNESS_ALBUM && options.shard.count > 1) {
    parsed.text =
        "--loudness album cannot be used with --shard: an album's files may fall in "
        "different shards";
    return parsed;
  }
  for (const std::string& assignment : tagAssignments) {
    AddTagAssignment(assignment, &options.encodeOptions.extraTags);
  }
  parsed.status = COMMAND_LINE_RUN;
  return parsed;
}

}  // namespace tonmerle
