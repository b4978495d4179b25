#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "audio/sample_format.h"
#include "engine/manager.h"
#include "pipeline/rules.h"
#include "tags/tag_list.h"

namespace tonmerle {
namespace {

constexpr const char* kVersion = "Tonmerle 0.02";

// Takes a whole number in decimal only and hands it on in plain form ("016" as 16):
// CLI11's own reading would take "016" as octal and "0x10" as hexadecimal.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
      int64_t number = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, number);
      if (text.empty() || error != std::errc() || stop != end) return "not a decimal number";
      text = std::to_string(number);
      return std::string();
    },
    "");

// An option's rule, worded for the usage error: CLI11 reports a refused value as
// "<flag>: <words>", and the words here read on from the flag ("takes 1 to 10, not '0'"),
// which is how every usage error of this program names the flag and what it takes. An
// empty value leaves the setting at its default, as leaving the flag out does.
CLI::Validator Rule(const CLI::Validator& check, const std::string& takes) {
  return CLI::Validator(
      [check, takes](std::string& value) -> std::string {
        if (value.empty()) return std::string();
        const std::string given = value;
        bool taken = false;
        try {
          taken = check(value).empty();
        } catch (const CLI::ValidationError&) {
          // CLI::IsMember throws for a value it cannot read as the set's type.
        }
        return taken ? std::string() : "takes " + takes + ", not '" + given + "'";
      },
      "");
}

std::vector<int32_t> CodingRates() {
  return std::vector<int32_t>(std::begin(kCodingSampleRates), std::end(kCodingSampleRates));
}

// The encoder's frame sizes in ms (2.5 ... 60).
std::vector<double> FrameDurations() {
  std::vector<double> durations;
  for (uint32_t size : kFrameSizes) durations.push_back(size / 48.0);
  return durations;
}

const std::pair<const char*, int32_t> kFormats[] = {
    {"int8", SAMPLE_INT8},   {"int16", SAMPLE_INT16},     {"int24", SAMPLE_INT24},
    {"int32", SAMPLE_INT32}, {"float32", SAMPLE_FLOAT32}, {"float64", SAMPLE_FLOAT64},
};

std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  for (const auto& [name, format] : kFormats) names.push_back(name);
  return names;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  CliOptions& options = parsed.options;
  CLI::App app{"Converts WAV files to Ogg Opus (.opus) and Ogg Opus files (.opus, .oga) to WAV.",
               "tonmerle-cli"};
  bool trim = false, skipExisting = false;
  app.set_version_flag("--version", kVersion);
  app.add_option_function<int32_t>(
         "-b,--bitrate",
         [&options](int32_t kbits) { options.encodeOptions.bitRate = kbits * 1000; },
         "Encode bit rate in kbit/s: a whole number from 6 to 512")
      ->type_name("KBITS")
      ->transform(Rule(kDecimal & CLI::Range(6, 512), "whole kbit/s from 6 to 512"));
  app.add_option("-c,--complexity", options.encodeOptions.complexity, "Encoder complexity: 1 to 10")
      ->type_name("N")
      ->transform(Rule(kDecimal & CLI::Range(1, 10), "1 to 10"));
  app.add_option("--bandwidth", options.encodeOptions.codingSampleRate,
                 "Coding sample rate in Hz: 48000, 24000, 16000, 12000 or 8000")
      ->type_name("HZ")
      ->transform(
          Rule(kDecimal & CLI::IsMember(CodingRates()), "48000, 24000, 16000, 12000 or 8000 (Hz)"));
  app.add_option_function<double>(
         "--frame",
         [&options](double ms) {
           options.encodeOptions.frameSize = static_cast<uint32_t>(ms * 48);
         },
         "Frame duration in ms: 2.5, 5, 10, 20, 40 or 60")
      ->type_name("MS")
      ->transform(Rule(CLI::IsMember(FrameDurations()), "2.5, 5, 10, 20, 40 or 60 (ms)"));
  options.decodeOptions.outputFormat = SAMPLE_INT16;
  app.add_option_function<std::string>(
         "-f,--format",
         [&options](const std::string& name) {
           for (const auto& [known, format] : kFormats) {
             if (name == known) options.decodeOptions.outputFormat = format;
           }
         },
         "Decoded WAV sample format: int8, int16 (default), int24, int32, float32, float64")
      ->type_name("FORMAT")
      ->transform(
          Rule(CLI::IsMember(FormatNames()), "int8, int16, int24, int32, float32 or float64"));
  app.add_flag("--trim", trim, "Decode without the encoder's delay and end padding");
  app.add_flag("--skip-existing", skipExisting, "Leave existing outputs alone");
  app.add_option("-o,--output-dir", options.outputDir,
                 "Write outputs into DIR (a folder's files keep their place below it)")
      ->type_name("DIR")
      ->check(
          [](const std::string& folder) {
            return folder.empty() ? std::string("takes a folder, not an empty name")
                                  : std::string();
          },
          "");
  app.add_flag("-q,--quiet", options.quiet,
               "No progress line; report only failed and left-out files");
  app.add_option("-j,--jobs", options.jobs,
                 "Files converted at once: 1 (one after another) to 256; default: one per "
                 "processor thread")
      ->type_name("N")
      ->transform(Rule(kDecimal & CLI::Range(1, static_cast<int>(WORKERS_MAX)), "1 to 256"));
  // Tags and gain.
  bool noTags = false, applyGain = false;
  std::vector<std::string> tagAssignments;
  app.add_flag("--no-tags", noTags,
               "Carry no tags: WAV tags do not become Opus comments, nor comments WAV tags");
  app.add_option("--tag", tagAssignments,
                 "Add or replace a comment when encoding (repeatable; also with --no-tags)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->check(Rule(CLI::Validator(
                       [](std::string& assignment) {
                         TagList scratch;
                         return ApplyTagAssignment(scratch, assignment) == TAG_EDIT_OK
                                    ? std::string()
                                    : std::string("refused");
                       },
                       ""),
                   "NAME=VALUE (a name of ASCII characters without '=', a UTF-8 value)"));
  app.add_flag("--gain", applyGain, "Decode with the output gain of the Opus header applied");
  app.add_option("inputs", options.inputs, "WAV, Opus and OGA files, and folders to search")
      ->type_name("PATH");

  try {
    app.parse(argc, argv);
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
    parsed.text = FirstLine(error.what());
    const size_t colon = parsed.text.find(": ");
    if (colon != std::string::npos) parsed.text.erase(colon, 1);
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.text = FirstLine(error.what()) + " (see --help)";
    return parsed;
  }

  if (options.inputs.empty()) {
    parsed.text = "no input files or folders given (see --help)";
    return parsed;
  }
  options.encodeOptions.skipExisting = skipExisting ? 1 : 0;
  options.decodeOptions.skipExisting = skipExisting ? 1 : 0;
  options.decodeOptions.trim = trim ? 1 : 0;
  options.encodeOptions.carryTags = noTags ? 0 : 1;
  options.decodeOptions.carryTags = noTags ? 0 : 1;
  options.decodeOptions.applyGain = applyGain ? 1 : 0;
  for (const std::string& assignment : tagAssignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) continue;  // only the empty value, which sets nothing
    options.encodeOptions.extraTags.entries.push_back(
        {UpperTagName(assignment.substr(0, equals)), assignment.substr(equals + 1)});
  }
  parsed.status = COMMAND_LINE_RUN;
  return parsed;
}

}  // namespace tonmerle
