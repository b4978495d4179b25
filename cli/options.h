// The command line's options: the flags, their help texts and their rules, made from the
// option table (engine/option_table.h) and parsed into a plain record. Nothing is printed here; the
// entry prints the help, the version or the usage error that ParseCommandLine hands back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode_options.h"
#include "encode/encode_options.h"
#include "engine/shard.h"

namespace tonmerle {

struct CliOptions {
  EncodeOptions encodeOptions;  // the option table's defaults, changed by the flags given
  DecodeOptions decodeOptions;  // likewise
  // Files and folders, in the order given ("-" taken out: see standardInput); never empty
  // together with filesFrom and standardInput.
  std::vector<std::string> inputs;
  std::string outputDir;       // --output-dir; empty: each output next to its input
  bool quiet = false;          // no progress line, no count line
  uint32_t jobs = 0;           // --jobs: files converted at once; 0 automatic
  std::string filesFrom;       // --files-from: a list of further paths ("-": standard input)
  bool nullSeparated = false;  // --null: that list's paths end with NUL, not a line end
  std::string reportPath;      // --report: the JSON Lines report; empty: none
  // "-" was the input: the one item reads standard input, and its output is outputFile
  // (or standard output).
  bool standardInput = false;
  std::string outputFile;       // with standardInput: -o FILE, the output's own path
  bool standardOutput = false;  // --stdout or -o -: the one output goes to standard output
  Shard shard;                  // --shard K/N; 0/1 is the whole job
};

enum CommandLineStatus : int32_t {
  COMMAND_LINE_RUN = 0,       // `options` says what to convert
  COMMAND_LINE_ANSWERED = 1,  // --help or --version: `text` is the answer, for stdout
  COMMAND_LINE_USAGE = 2,     // a usage error: `text` is its one line, for stderr
};

struct ParsedCommandLine {
  CommandLineStatus status = COMMAND_LINE_USAGE;
  // The answer (with its line end) or the usage error (one line naming the flag and what
  // it takes, without the program's name and line end).
  std::string text;
  CliOptions options;  // filled for COMMAND_LINE_RUN
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tonmerle
