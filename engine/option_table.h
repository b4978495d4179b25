// The user's options, each declared once: its flag, its help line, the values it takes
// (from pipeline/rules.h where the pipelines have a rule for them), its default, its unit,
// what it sets in a job's EncodeOptions and DecodeOptions, and, for the options the window
// shows, where it shows them, their Japanese labels, the window's range and the key under
// which the window remembers them. The command line builds its flags, rules, help and usage
// words from this table and the window its controls, lists, ranges, start values, settings
// dialog and remembered settings; the tests hold the manual page and the bash completion
// to it.
//
// A value is always a whole number in the row's own unit: kbit/s for the bit rate, a
// choice's `value` for a list (Hz, 48 kHz samples, a SampleFormat, a VBR mode), 1 or 0
// for a switch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sample_format.h"
#include "decode/decode_options.h"
#include "encode/encode_options.h"
#include "engine/manager.h"
#include "pipeline/rules.h"
#include "tags/code_page.h"

namespace tonmerle {

enum OptionKind : int32_t {
  OPTION_SWITCH = 0,  // a flag without a value: 1 when given, else 0
  OPTION_NUMBER = 1,  // a whole decimal number from `minimum` to `maximum`
  OPTION_CHOICE = 2,  // one of `choices`, by name
  OPTION_TEXT = 3,    // free text the front end checks (a folder, a tag)
};

// One value of a list option.
struct OptionChoice {
  int32_t value;      // the value the option stands for (see the header comment)
  const char* name;   // as typed on the command line and stored in the settings file
  const char* label;  // the window's list text (UTF-8), or null where the window shows none
};

// A choice's name may be read as a number: "20.0" or "020" name the frame of "20".
enum ChoiceNames : int32_t {
  NAMES_WORDS = 0,     // only the name itself
  NAMES_INTEGER = 1,   // a whole decimal number equal to the name's
  NAMES_DECIMALS = 2,  // any decimal number equal to the name's
};

// What a given value changes in a job's records; the value is already checked against
// the row. Null for an option only a front end uses (--jobs, --quiet, --output-dir, --tag,
// --stdout, --files-from, --null, --report, --shard).
using ApplyOption = void (*)(int32_t value, EncodeOptions* encode, DecodeOptions* decode);
// The same for a free-text option the window sets (the command line reads its own).
using ApplyText = void (*)(const std::string& text, EncodeOptions* encode, DecodeOptions* decode);

struct OptionSpec {
  const char* name = nullptr;       // the long flag without "--"
  char shortFlag = 0;               // the one-letter flag, or 0
  const char* valueName = nullptr;  // the value's name in the help ("KBITS"); null for a switch
  const char* help = nullptr;       // what the option does, without unit, values and default
  OptionKind kind = OPTION_SWITCH;
  const char* unit = nullptr;                  // "kbit/s", "Hz", "ms", or null
  int32_t minimum = 0, maximum = 0;            // OPTION_NUMBER: the accepted range
  std::span<const OptionChoice> choices = {};  // OPTION_CHOICE: the accepted values, help order
  ChoiceNames names = NAMES_WORDS;             // OPTION_CHOICE: how a given name is matched
  int32_t defaultValue = 0;                    // the value in force when the option is not given
  const char* defaultText = nullptr;  // how help and the manual spell the default; null: none
  const char* takes = nullptr;        // OPTION_TEXT: what the usage error says it takes
  // OPTION_CHOICE: the choice the flag stands for when given without a value (a flag
  // that once was a switch keeps its meaning); null: a value is required.
  const char* bareChoice = nullptr;
  ApplyOption apply = nullptr;
  ApplyText applyText = nullptr;  // OPTION_TEXT the window sets: what the text sets
  // OPTION_TEXT: whether a text is taken (for a row with windowLines, one line of it).
  bool (*acceptsText)(const std::string&) = nullptr;
  // The window shows the rows with a settingsKey: the key of the remembered value, which
  // holds the value as the command line spells it ("album", "64", "2.5"; a switch "on" or
  // "off"). A row shows on the main window in the control `windowControl` (its control id;
  // 0: none) and in the settings dialog under `windowLabel` (Japanese; null: not there);
  // the dialog offers a number's whole range. The keys "encode/", "decode/" and others
  // group the dialog's rows. A trackbar offers windowMinimum..windowMaximum in steps of
  // windowStep (0: no trackbar). A number whose default lies outside its range shows the
  // default as `windowDefaultLabel` ("自動"). A text row with `windowLines` takes one value
  // a line (TextLines), each checked by acceptsText; its applyText gets the whole text.
  const char* settingsKey = nullptr;
  int32_t windowControl = 0;
  const char* windowLabel = nullptr;
  int32_t windowMinimum = 0, windowMaximum = 0, windowStep = 0;
  const char* windowDefaultLabel = nullptr;
  bool windowLines = false;
};

// A --tag the encoder takes: NAME=VALUE with a valid name and value, and for a picture
// (unless the value is empty, which removes the name) the base64 text of a whole picture
// block.
bool IsTagAssignment(const std::string& assignment);
// Appends an assignment IsTagAssignment takes to the tags a job adds (EncodeOptions::
// extraTags), its name upper-case.
void AddTagAssignment(const std::string& assignment, TagList* tags);

// A line of a text that holds one value a line, numbered from 1 as an editor shows it.
struct TextLine {
  int32_t number;
  std::string text;
};
// The lines of such a text, split at "\n" (a "\r" before it dropped), without the blank
// ones (nothing but spaces and tabs).
std::vector<TextLine> TextLines(const std::string& text);

// ---- The values of the list options ----

inline constexpr OptionChoice kBandwidthChoices[] = {
    {kCodingSampleRates[0], "48000", "FullBand (48kHz)"},
    {kCodingSampleRates[1], "24000", "SuperWideBand (24kHz)"},
    {kCodingSampleRates[2], "16000", "WideBand (16kHz)"},
    {kCodingSampleRates[3], "12000", "MediumBand (12kHz)"},
    {kCodingSampleRates[4], "8000", "NarrowBand (8KHz)"},
};
static_assert(std::size(kBandwidthChoices) == std::size(kCodingSampleRates));

// Names in ms; values in samples at 48 kHz.
inline constexpr OptionChoice kFrameChoices[] = {
    {kFrameSizes[0], "2.5", "2.5ms"}, {kFrameSizes[1], "5", "5ms"},
    {kFrameSizes[2], "10", "10ms"},   {kFrameSizes[3], "20", "20ms"},
    {kFrameSizes[4], "40", "40ms"},   {kFrameSizes[5], "60", "60ms"},
};
static_assert(std::size(kFrameChoices) == std::size(kFrameSizes));

// EncodeOptions::vbrMode: 1 constant bit rate, 2 constrained VBR, 3 (any other) VBR.
inline constexpr OptionChoice kVbrChoices[] = {
    {3, "on", "可変 (VBR)"},
    {1, "off", "固定 (CBR)"},
    {2, "constrained", "制約付き可変 (CVBR)"},
};

// clang-format off
inline constexpr OptionChoice kFormatChoices[] = {
    {SAMPLE_INT8, "int8", "8bit整数"},
    {SAMPLE_INT16, "int16", "16bit整数"},
    {SAMPLE_INT24, "int24", "24bit整数"},
    {SAMPLE_INT32, "int32", "32bit整数"},
    {SAMPLE_FLOAT32, "float32", "32bit浮動小数"},
    {SAMPLE_FLOAT64, "float64", "64bit浮動小数"},
};
// clang-format on

// EncodeOptions::loudness.
inline constexpr OptionChoice kLoudnessChoices[] = {
    {LOUDNESS_OFF, "off", "測定しない"},
    {LOUDNESS_TRACK, "track", "トラックゲイン"},
    {LOUDNESS_ALBUM, "album", "トラックゲインとアルバムゲイン (フォルダごと)"},
};

// DecodeOptions::applyGain.
inline constexpr OptionChoice kGainChoices[] = {
    {GAIN_OFF, "off", "適用しない"},
    {GAIN_HEADER, "header", "ヘッダーの出力ゲイン"},
    {GAIN_TRACK, "track", "出力ゲインとトラックゲイン"},
    {GAIN_ALBUM, "album", "出力ゲインとアルバムゲイン"},
};

// ---- The table, in the order of the help ----

inline constexpr OptionSpec kOptions[] = {
    {.name = "bitrate",
     .shortFlag = 'b',
     .valueName = "KBITS",
     .help = "Encode bit rate",
     .kind = OPTION_NUMBER,
     .unit = "kbit/s",
     .minimum = 6,
     .maximum = 512,
     .defaultValue = 128,
     .defaultText = "128",
     .apply = [](int32_t kbits, EncodeOptions* encode,
                 DecodeOptions*) { encode->bitRate = kbits * 1000; },
     .settingsKey = "encode/bitrate",
     .windowControl = 1021,
     .windowLabel = "ビットレート (kbps)",
     .windowMinimum = 16,
     .windowMaximum = 192,
     .windowStep = 8},
    {.name = "complexity",
     .shortFlag = 'c',
     .valueName = "N",
     .help = "Encoder complexity, fastest to best quality",
     .kind = OPTION_NUMBER,
     .minimum = 0,
     .maximum = 10,
     .defaultValue = 10,
     .defaultText = "10",
     .apply = [](int32_t level, EncodeOptions* encode,
                 DecodeOptions*) { encode->complexity = level; },
     .settingsKey = "encode/complexity",
     .windowControl = 1022,
     .windowLabel = "変換品質 (0: 最高速)",
     .windowMinimum = 1,
     .windowMaximum = 10,
     .windowStep = 1},
    {.name = "bandwidth",
     .valueName = "HZ",
     .help = "Coding sample rate",
     .kind = OPTION_CHOICE,
     .unit = "Hz",
     .choices = kBandwidthChoices,
     .names = NAMES_INTEGER,
     .defaultValue = kCodingSampleRates[0],
     .defaultText = "48000",
     .apply = [](int32_t rate, EncodeOptions* encode,
                 DecodeOptions*) { encode->codingSampleRate = static_cast<uint32_t>(rate); },
     .settingsKey = "encode/bandwidth",
     .windowControl = 1025},
    {.name = "frame",
     .valueName = "MS",
     .help = "Frame duration",
     .kind = OPTION_CHOICE,
     .unit = "ms",
     .choices = kFrameChoices,
     .names = NAMES_DECIMALS,
     .defaultValue = kFrameSizes[3],
     .defaultText = "20",
     .apply = [](int32_t size, EncodeOptions* encode,
                 DecodeOptions*) { encode->frameSize = static_cast<uint32_t>(size); },
     .settingsKey = "encode/frame",
     .windowControl = 1026},
    {.name = "vbr",
     .valueName = "MODE",
     .help = "Bit rate control (variable, constant, or variable within bounds)",
     .kind = OPTION_CHOICE,
     .choices = kVbrChoices,
     .defaultValue = 2,
     .defaultText = "constrained",
     .apply = [](int32_t mode, EncodeOptions* encode, DecodeOptions*) { encode->vbrMode = mode; },
     .settingsKey = "encode/vbr",
     .windowLabel = "ビットレート制御"},
    {.name = "format",
     .shortFlag = 'f',
     .valueName = "FORMAT",
     .help = "Decoded WAV sample format",
     .kind = OPTION_CHOICE,
     .choices = kFormatChoices,
     .defaultValue = SAMPLE_INT16,
     .defaultText = "int16",
     .apply = [](int32_t format, EncodeOptions*,
                 DecodeOptions* decode) { decode->outputFormat = format; },
     .settingsKey = "decode/format",
     .windowControl = 1031},
    {.name = "trim",
     .help = "Decode without the encoder's delay and end padding",
     .apply = [](int32_t on, EncodeOptions*, DecodeOptions* decode) { decode->trim = on; },
     .settingsKey = "decode/trim",
     .windowLabel = "デコード時に先頭の遅延と末尾の詰め物を除く"},
    {.name = "skip-existing",
     .help = "Leave existing outputs alone",
     .apply =
         [](int32_t on, EncodeOptions* encode, DecodeOptions* decode) {
           encode->skipExisting = on;
           decode->skipExisting = on;
         }},
    {.name = "output-dir",
     .shortFlag = 'o',
     .valueName = "DIR",
     .help = "Write outputs into DIR (a folder's files keep their place below it); "
             "for - (standard input) the output file, - for standard output",
     .kind = OPTION_TEXT,
     .takes = "a folder"},
    {.name = "stdout", .help = "Write the one output to standard output (as -o -)"},
    {.name = "files-from",
     .valueName = "FILE",
     .help = "Also convert the paths listed in FILE, one a line (-: standard input)",
     .kind = OPTION_TEXT,
     .takes = "a file of paths, or - for standard input"},
    {.name = "null", .help = "The paths of --files-from each end with a NUL byte, not a line end"},
    {.name = "report",
     .valueName = "FILE",
     .help = "Write a JSON line to FILE for each file as it ends, and one for the job",
     .kind = OPTION_TEXT,
     .takes = "a file to write"},
    {.name = "quiet",
     .shortFlag = 'q',
     .help = "No progress line; report only failed and left-out files"},
    {.name = "jobs",
     .shortFlag = 'j',
     .valueName = "N",
     .help = "Files converted at once (1: one after another)",
     .kind = OPTION_NUMBER,
     .minimum = 1,
     .maximum = static_cast<int32_t>(WORKERS_MAX),
     .defaultValue = static_cast<int32_t>(WORKERS_AUTOMATIC),
     .defaultText = "one file per processor thread",
     .settingsKey = "job/jobs",
     .windowLabel = "同時に変換するファイル数",
     .windowDefaultLabel = "自動 (プロセッサのスレッド数)"},
    {.name = "shard",
     .valueName = "K/N",
     .help = "Convert only shard K of N of the job (K from 0 to N-1), chosen by a hash of each "
             "file's place below its named folder",
     .kind = OPTION_TEXT,
     .takes = "K/N: whole numbers, N from 1 to 2147483647 and K from 0 to N-1"},
    {.name = "no-tags",
     .help = "Carry no tags: WAV tags do not become Opus comments, nor comments WAV tags",
     .apply =
         [](int32_t off, EncodeOptions* encode, DecodeOptions* decode) {
           encode->carryTags = off != 0 ? 0 : 1;
           decode->carryTags = off != 0 ? 0 : 1;
         },
     .settingsKey = "job/no-tags",
     .windowLabel = "タグを引き継がない"},
    {.name = "tag",
     .valueName = "NAME=VALUE",
     .help = "Add or replace a comment when encoding, NAME= removes it (repeatable; also with "
             "--no-tags)",
     .kind = OPTION_TEXT,
     .takes = "NAME=VALUE (a name of ASCII characters without '=', a UTF-8 value; for "
              "METADATA_BLOCK_PICTURE the base64 text of a whole FLAC picture block)",
     .applyText =
         [](const std::string& lines, EncodeOptions* encode, DecodeOptions*) {
           for (const TextLine& line : TextLines(lines)) {
             AddTagAssignment(line.text, &encode->extraTags);
           }
         },
     .acceptsText = IsTagAssignment,
     .settingsKey = "encode/tag",
     .windowLabel = "追加するタグ",
     .windowLines = true},
    {.name = "tag-charset",
     .valueName = "NAME",
     .help = "Code page of a WAV's INFO and bext texts when encoding (auto: UTF-8, else "
             "CP932 or CP1252 as the texts read best)",
     .kind = OPTION_TEXT,
     .defaultText = "auto",
     .takes = "auto or a code page iconv knows (CP1252, SHIFT_JIS, ISO-8859-15, ...)",
     .applyText =
         [](const std::string& name, EncodeOptions* encode, DecodeOptions*) {
           encode->tagCharset = name == "auto" ? std::string() : name;
         },
     .acceptsText = [](const std::string& name) { return name == "auto" || IsKnownCodePage(name); },
     .settingsKey = "encode/tag-charset",
     .windowLabel = "WAV の INFO・bext タグの文字コード"},
    {.name = "loudness",
     .valueName = "GAINS",
     .help = "Measure the loudness while encoding and write R128 gains: per file, or also "
             "per album (the files of one folder)",
     .kind = OPTION_CHOICE,
     .choices = kLoudnessChoices,
     .defaultValue = LOUDNESS_OFF,
     .defaultText = "off",
     .apply = [](int32_t gains, EncodeOptions* encode,
                 DecodeOptions*) { encode->loudness = gains; },
     .settingsKey = "encode/loudness",
     .windowLabel = "ラウドネス測定 (R128 ゲイン)"},
    {.name = "gain",
     .valueName = "GAIN",
     .help = "Decode with a gain applied: the Opus header's output gain, or that and the "
             "R128 track or album gain (--gain alone: header)",
     .kind = OPTION_CHOICE,
     .choices = kGainChoices,
     .defaultValue = GAIN_OFF,
     .defaultText = "off",
     .bareChoice = "header",
     .apply = [](int32_t gain, EncodeOptions*, DecodeOptions* decode) { decode->applyGain = gain; },
     .settingsKey = "decode/gain",
     .windowLabel = "デコード時のゲイン"},
};

// The row with the long flag `name` ("bitrate"), or null.
constexpr const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// The choice with the value, or null.
const OptionChoice* ChoiceOfValue(const OptionSpec& option, int32_t value);

// Reads a given value for the row: 1 and *value set, or 0 when the row does not take it.
// Numbers are whole and decimal ("016" is 16, "0x10" is refused); a choice is found by its
// name, or by number as the row's `names` allow.
int32_t ReadOptionValue(const OptionSpec& option, const std::string& text, int32_t* value);

// What a usage error says the option takes: "whole kbit/s from 6 to 512", "0 to 10",
// "2.5, 5, 10, 20, 40 or 60 (ms)", or the row's `takes`.
std::string OptionTakes(const OptionSpec& option);

// The help line: what the option does, its unit, its values and its default
// ("Encode bit rate in kbit/s: 6 to 512; default: 128").
std::string OptionHelp(const OptionSpec& option);

// Every row's default applied to the records (the rows without `apply` change nothing):
// what a job gets for the options its front end does not set.
void ApplyOptionDefaults(EncodeOptions* encode, DecodeOptions* decode);

}  // namespace tonmerle
