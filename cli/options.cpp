#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>
#include <utility>

#include "audio/sample_format.h"

namespace tonmerle {
namespace {

constexpr const char* kVersion = "Tonmerle 0.02";

bool ParseInteger(const std::string& text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && ptr == end && !text.empty();
}

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *value = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  return used == text.size() && std::isfinite(*value);
}

// Fills the job's options from the flags' texts; the first bad value is a usage error
// that names the flag and what it takes.
bool ApplyOptionTexts(const std::string& bitrate, const std::string& complexity,
                      const std::string& bandwidth, const std::string& frame,
                      const std::string& format, EncodeOptions* encode, DecodeOptions* decode,
                      std::string* error) {
  int64_t number = 0;
  if (!bitrate.empty()) {
    if (!ParseInteger(bitrate, &number) || number < 16 || number > 192 || number % 8 != 0) {
      *error = "--bitrate takes kbit/s from 16 to 192 in steps of 8 (16, 24, ..., 192), not '" +
               bitrate + "'";
      return false;
    }
    encode->bitRate = static_cast<int32_t>(number * 1000);
  }
  if (!complexity.empty()) {
    if (!ParseInteger(complexity, &number) || number < 1 || number > 10) {
      *error = "--complexity takes 1 to 10, not '" + complexity + "'";
      return false;
    }
    encode->complexity = static_cast<int32_t>(number);
  }
  if (!bandwidth.empty()) {
    if (!ParseInteger(bandwidth, &number) ||
        (number != 48000 && number != 24000 && number != 16000 && number != 12000 &&
         number != 8000)) {
      *error = "--bandwidth takes 48000, 24000, 16000, 12000 or 8000 (Hz), not '" + bandwidth + "'";
      return false;
    }
    encode->codingSampleRate = static_cast<uint32_t>(number);
  }
  if (!frame.empty()) {
    static constexpr double kFrames[] = {2.5, 5, 10, 20, 40, 60};
    double ms = 0;
    const bool parsed = ParseNumber(frame, &ms);
    const double* match = std::find(std::begin(kFrames), std::end(kFrames), ms);
    if (!parsed || match == std::end(kFrames)) {
      *error = "--frame takes 2.5, 5, 10, 20, 40 or 60 (ms), not '" + frame + "'";
      return false;
    }
    encode->frameSize = static_cast<uint32_t>(ms * 48);
  }
  static const std::pair<const char*, int32_t> kFormats[] = {
      {"int8", SAMPLE_INT8},   {"int16", SAMPLE_INT16},     {"int24", SAMPLE_INT24},
      {"int32", SAMPLE_INT32}, {"float32", SAMPLE_FLOAT32}, {"float64", SAMPLE_FLOAT64},
  };
  decode->outputFormat = SAMPLE_INT16;
  if (!format.empty()) {
    auto match = std::find_if(std::begin(kFormats), std::end(kFormats),
                              [&](const auto& entry) { return format == entry.first; });
    if (match == std::end(kFormats)) {
      *error = "--format takes int8, int16, int24, int32, float32 or float64, not '" + format + "'";
      return false;
    }
    decode->outputFormat = match->second;
  }
  return true;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  CliOptions& options = parsed.options;
  CLI::App app{"Converts WAV files to Ogg Opus (.opus) and Ogg Opus files (.opus, .oga) to WAV.",
               "tonmerle-cli"};
  std::string bitrate, complexity, bandwidth, frame, format;
  bool trim = false, skipExisting = false;
  app.set_version_flag("--version", kVersion);
  app.add_option("-b,--bitrate", bitrate, "Encode bit rate in kbit/s: 16 to 192 in steps of 8")
      ->type_name("KBITS");
  app.add_option("-c,--complexity", complexity, "Encoder complexity: 1 to 10")->type_name("N");
  app.add_option("--bandwidth", bandwidth,
                 "Coding sample rate in Hz: 48000, 24000, 16000, 12000 or 8000")
      ->type_name("HZ");
  app.add_option("--frame", frame, "Frame duration in ms: 2.5, 5, 10, 20, 40 or 60")
      ->type_name("MS");
  app.add_option("-f,--format", format,
                 "Decoded WAV sample format: int8, int16 (default), int24, int32, float32, "
                 "float64")
      ->type_name("FORMAT");
  app.add_flag("--trim", trim, "Decode without the encoder's delay and end padding");
  app.add_flag("--skip-existing", skipExisting, "Leave existing outputs alone");
  app.add_option("-o,--output-dir", options.outputDir,
                 "Write outputs into DIR (a folder's files keep their place below it)")
      ->type_name("DIR");
  app.add_flag("-q,--quiet", options.quiet,
               "No progress line; report only failed and left-out files");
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
  } catch (const CLI::ParseError& error) {
    parsed.text = FirstLine(error.what()) + " (see --help)";
    return parsed;
  }

  if (!ApplyOptionTexts(bitrate, complexity, bandwidth, frame, format, &options.encodeOptions,
                        &options.decodeOptions, &parsed.text)) {
    return parsed;
  }
  if (options.inputs.empty()) {
    parsed.text = "no input files or folders given (see --help)";
    return parsed;
  }
  if (app.count("--output-dir") != 0 && options.outputDir.empty()) {
    parsed.text = "--output-dir takes a folder, not an empty name";
    return parsed;
  }
  options.encodeOptions.skipExisting = skipExisting ? 1 : 0;
  options.decodeOptions.skipExisting = skipExisting ? 1 : 0;
  options.decodeOptions.trim = trim ? 1 : 0;
  parsed.status = COMMAND_LINE_RUN;
  return parsed;
}

}  // namespace tonmerle
