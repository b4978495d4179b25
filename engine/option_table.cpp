/*
 * Turns typed text into option values and writes the wording of help and usage errors, driven by
 * the rows of kOptions. ReadOptionValue checks text against its row and yields an int32_t, which a
 * front end can hand to the row's `apply`. ApplyOptionDefaults sends each default down that same
 * route. Tag assignments go separately: IsTagAssignment has to accept the text before
 * AddTagAssignment stores it, since the latter checks only for '='.
 */
#include "engine/option_table.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "tags/gain_tags.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {
namespace {

// A whole decimal number and nothing else.
bool ReadDecimal(const std::string& text, int64_t* number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *number);
  // Trailing characters leave `stop` short of `end`, so "0x10" is refused at the x; a number too
  // big for int64_t sets `error`.
  return !text.empty() && error == std::errc() && stop == end;
}

// Any number strtod reads, taking the whole text.
bool ReadReal(const std::string& text, double* number) {
  if (text.empty()) return false;
  char* stop = nullptr;
  // strtod reports overflow only through errno and never clears it, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  *number = std::strtod(text.c_str(), &stop);
  return errno == 0 && stop == text.c_str() + text.size();
}

// Both texts go through the same conversion, so exact comparison works even for decimals: "2.50"
// and "2.5" give the same double.
bool SameNumber(const OptionChoice& choice, ChoiceNames names, const std::string& text) {
  if (names == NAMES_INTEGER) {
    int64_t given = 0, named = 0;
    return ReadDecimal(text, &given) && ReadDecimal(choice.name, &named) && given == named;
  }
  if (names == NAMES_DECIMALS) {
    double given = 0, named = 0;
    return ReadReal(text, &given) && ReadReal(choice.name, &named) && given == named;
  }
  return false;
}

// "a, b or c"
std::string ListOfNames(std::span<const OptionChoice> choices) {
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
    list += choices[i].name;
  }
  return list;
}

}  // namespace

const OptionChoice* ChoiceOfValue(const OptionSpec& option, int32_t value) {
  for (const OptionChoice& choice : option.choices) {
    if (choice.value == value) return &choice;
  }
  return nullptr;
}

int32_t ReadOptionValue(const OptionSpec& option, const std::string& text, int32_t* value) {
  switch (option.kind) {
    case OPTION_NUMBER: {
      int64_t number = 0;
      // The range is checked in 64 bits, before narrowing: 4294967302 cast first would become 6
      // and pass as a bit rate.
      if (!ReadDecimal(text, &number) || number < option.minimum || number > option.maximum) {
        return 0;
      }
      *value = static_cast<int32_t>(number);
      return 1;
    }
    case OPTION_CHOICE:
      for (const OptionChoice& choice : option.choices) {
        if (text == choice.name || SameNumber(choice, option.names, text)) {
          *value = choice.value;
          return 1;
        }
      }
      return 0;
    case OPTION_SWITCH:
    case OPTION_TEXT:
      break;
  }
  return 0;
}

std::string OptionTakes(const OptionSpec& option) {
  const std::string unit = option.unit != nullptr ? option.unit : "";
  switch (option.kind) {
    case OPTION_NUMBER: {
      const std::string range =
          std::to_string(option.minimum) + " to " + std::to_string(option.maximum);
      return unit.empty() ? range : "whole " + unit + " from " + range;
    }
    case OPTION_CHOICE:
      return ListOfNames(option.choices) + (unit.empty() ? "" : " (" + unit + ")");
    case OPTION_SWITCH:
    case OPTION_TEXT:
      break;
  }
  return option.takes != nullptr ? option.takes : "";
}

std::string OptionHelp(const OptionSpec& option) {
  std::string help = option.help;
  if (option.unit != nullptr) help += std::string(" in ") + option.unit;
  if (option.kind == OPTION_NUMBER) {
    help += ": " + std::to_string(option.minimum) + " to " + std::to_string(option.maximum);
  } else if (option.kind == OPTION_CHOICE) {
    help += ": " + ListOfNames(option.choices);
  }
  // The row's own wording is used because defaultValue may be a marker: for "jobs" it is
  // WORKERS_AUTOMATIC, shown as "one file per processor thread".
  if (option.defaultText != nullptr) help += std::string("; default: ") + option.defaultText;
  return help;
}

bool IsTagAssignment(const std::string& assignment) {
  TagList scratch;
  if (ApplyTagAssignment(scratch, assignment) != TAG_EDIT_OK) return false;
  const TagEntry& entry = scratch.entries.front();
  // An R128 gain is a Q7.8 number, as Ogg Opus players read it.
  if (IsR128GainName(entry.name) && !entry.value.empty()) return IsQ78Gain(entry.value);
  // An empty value also gets here for a gain name, and passes because it asks for removal.
  if (entry.name != kPictureTagName || entry.value.empty()) return true;
  TagPicture picture;
  // 20 is the highest picture type FLAC defines.
  return DecodePictureComment(entry.value, picture) == 1 && picture.type <= 20 &&
         !picture.mimeType.empty() && !picture.data.empty();
}

void AddTagAssignment(const std::string& assignment, TagList* tags) {
  // Only the first '=' splits, so "a=b=c" gives name A and value "b=c", and base64 padding
  // survives.
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos) return;  // not an assignment: nothing to add
  tags->entries.push_back(
      {UpperTagName(assignment.substr(0, equals)), assignment.substr(equals + 1)});
}

std::vector<TextLine> TextLines(const std::string& text) {
  std::vector<TextLine> lines;
  int32_t number = 0;
  size_t start = 0;
  // Start may equal the size: text ending in "\n" yields one last empty line, dropped as blank,
  // then start passes the size.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back({number, line});
    start = end + 1;
  }
  return lines;
}

void ApplyOptionDefaults(EncodeOptions* encode, DecodeOptions* decode) {
  for (const OptionSpec& option : kOptions) {
    // Text rows set `applyText` instead, so their fields keep what the records already hold.
    if (option.apply != nullptr) option.apply(option.defaultValue, encode, decode);
  }
}

}  // namespace tonmerle
