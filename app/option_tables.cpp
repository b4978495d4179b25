/*
 * Filters the option table kOptions at compile time into static arrays: list rows, window options
 * and control ids. The arrays keep the table's order, and the first two share one index, so a
 * window option can point straight at its rows. The functions after them turn an option's value
 * into its spelling, read a spelling back, or word the value for the user, each choosing by the
 * option's kind. The exported pointers and span only view the static arrays.
 */
#include "app/option_tables.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <charconv>

namespace tonmerle {

namespace {

constexpr bool Shown(const OptionSpec& option) { return option.settingsKey != nullptr; }

// The arrays below are sized by this count and filled under the same test, so the two must change
// together.
constexpr size_t kShownCount = static_cast<size_t>(std::ranges::count_if(kOptions, Shown));
constexpr size_t kMainCount = static_cast<size_t>(
    std::ranges::count_if(kOptions, [](const OptionSpec& o) { return o.windowControl != 0; }));

// The longest list of the table, and room for its end row.
constexpr size_t kMostChoices = std::ranges::max(kOptions, {}, [](const OptionSpec& o) {
                                  return o.choices.size();
                                }).choices.size();
using ListRows = std::array<OptionEntry, kMostChoices + 1>;

// The rows of every shown option's list (an empty table for the other kinds).
constexpr auto kListRows = [] {
  // Zeroed rows have null text, so whatever follows the last choice ends the list. With a longest
  // list of 5 choices there are 6 rows, which leaves even that list its end row.
  std::array<ListRows, kShownCount> all{};
  size_t at = 0;
  for (const OptionSpec& option : kOptions) {
    if (!Shown(option)) continue;
    ListRows rows{};
    for (size_t i = 0; i < option.choices.size(); ++i) {
      const OptionChoice& choice = option.choices[i];
      rows[i] = {choice.label != nullptr ? choice.label : choice.name, choice.value};
    }
    all[at++] = rows;
  }
  return all;
}();

constexpr auto kWindowOptions = [] {
  std::array<WindowOption, kShownCount> all{};
  size_t at = 0;
  for (const OptionSpec& option : kOptions) {
    if (!Shown(option)) continue;
    // kListRows[at] belongs to this option only because both loops skip the same rows and step
    // once for each shown one.
    all[at] = {&option, option.windowControl,
               option.kind == OPTION_CHOICE ? kListRows[at].data() : nullptr};
    ++at;
  }
  return all;
}();

constexpr auto kOptionControls = [] {
  // Room for the four radios, the main window's option controls, the settings button and the
  // closing 0.
  std::array<int, 4 + kMainCount + 1 + 1> ids{CONTROL_SAME_FOLDER, CONTROL_CHOSEN_FOLDER,
                                              CONTROL_OVERWRITE, CONTROL_SKIP};
  size_t at = 4;
  for (const OptionSpec& option : kOptions) {
    if (option.windowControl != 0) ids[at++] = option.windowControl;
  }
  ids[at++] = CONTROL_SETTINGS;
  ids[at] = 0;
  return ids;
}();

// The name must be that of a shown option: the result of FindOption is dereferenced and the index
// used without a check.
const OptionEntry* RowsOf(const char* name) {
  return kWindowOptions[static_cast<size_t>(WindowOptionIndex(*FindOption(name)))].list;
}

}  // namespace

const OptionEntry* const BANDWIDTH_OPTIONS = RowsOf("bandwidth");
const OptionEntry* const FRAME_DURATION_OPTIONS = RowsOf("frame");
const OptionEntry* const OUTPUT_FORMAT_OPTIONS = RowsOf("format");
const std::span<const WindowOption> WINDOW_OPTIONS = kWindowOptions;
const int* const OPTION_CONTROLS = kOptionControls.data();

const int DESTINATION_RADIOS[] = {CONTROL_SAME_FOLDER, CONTROL_CHOSEN_FOLDER, 0};
const int OVERWRITE_RADIOS[] = {CONTROL_OVERWRITE, CONTROL_SKIP, 0};

// Compares addresses, not contents, so the option must be the table's own row; a copy gives -1.
int WindowOptionIndex(const OptionSpec& option) {
  for (size_t i = 0; i < kWindowOptions.size(); ++i) {
    if (kWindowOptions[i].option == &option) return static_cast<int>(i);
  }
  return -1;
}

std::string OptionValueName(const OptionSpec& option, int32_t value, const std::string& text) {
  switch (option.kind) {
    case OPTION_SWITCH:
      return value != 0 ? "on" : "off";
    case OPTION_NUMBER:
      return std::to_string(value);
    case OPTION_CHOICE: {
      const OptionChoice* choice = ChoiceOfValue(option, value);
      // A value that matches no choice is spelled as the empty string.
      return choice != nullptr ? choice->name : std::string();
    }
    case OPTION_TEXT:
      break;
  }
  return text;
}

int32_t ReadOptionValueName(const OptionSpec& option, const std::string& spelled, int32_t* value,
                            std::string* text) {
  switch (option.kind) {
    case OPTION_SWITCH:
      if (spelled == "on" || spelled == "true" || spelled == "1") {
        *value = 1;
      } else if (spelled == "off" || spelled == "false" || spelled == "0") {
        *value = 0;
      } else {
        // Only these exact lower-case spellings count; for any other, *value is left as it was.
        return 0;
      }
      return 1;
    case OPTION_NUMBER:
      // The default may lie outside the range (0: one file per processor thread).
      if (spelled == std::to_string(option.defaultValue)) {
        *value = option.defaultValue;
        return 1;
      }
      // The default is matched by its exact digits, so with a default of 0 the spelling "00" is
      // judged here instead.
      return ReadOptionValue(option, spelled, value);
    case OPTION_CHOICE:
      return ReadOptionValue(option, spelled, value);
    case OPTION_TEXT:
      if (option.acceptsText == nullptr) return 0;
      if (option.windowLines) {
        // One value a line; no line at all is no value.
        for (const TextLine& line : TextLines(spelled)) {
          // One refused line refuses the whole text, and *text stays unset.
          if (!option.acceptsText(line.text)) return 0;
        }
      } else if (spelled.empty() || !option.acceptsText(spelled)) {
        return 0;
      }
      *text = spelled;
      return 1;
  }
  return 0;
}

QString OptionValueLabel(const OptionSpec& option, int32_t value, const std::string& text) {
  switch (option.kind) {
    case OPTION_SWITCH:
      return value != 0 ? QStringLiteral("オン") : QStringLiteral("オフ");
    case OPTION_NUMBER:
      if (value == option.defaultValue && option.windowDefaultLabel != nullptr) {
        return QString::fromUtf8(option.windowDefaultLabel);
      }
      return QString::number(value);
    case OPTION_CHOICE: {
      const OptionChoice* choice = ChoiceOfValue(option, value);
      if (choice == nullptr) return QString();
      return QString::fromUtf8(choice->label != nullptr ? choice->label : choice->name);
    }
    case OPTION_TEXT:
      break;
  }
  // Only text options get this far; the other kinds have returned above.
  if (!option.windowLines) return QString::fromStdString(text);
  QStringList lines;
  for (const TextLine& line : TextLines(text)) lines << QString::fromStdString(line.text);
  return lines.join(QStringLiteral(" / "));
}

// With a windowStep of 8, position 16 gives "128kbps", and position 8 gives " 64kbps", padded to
// three digits.
QString BitRateLabel(int position) {
  return BitRateText(position * FindOption("bitrate")->windowStep);
}

QString BitRateText(int kbits) { return QString::asprintf("%3dkbps", kbits); }

QString ComplexityLabel(int position) {
  QString label = QString::asprintf("%2d", position);
  // The ends of the slider's range: the fastest and the best quality.
  const OptionSpec& complexity = *FindOption("complexity");
  // The tests are inclusive, so a position beyond either end still gets that end's note.
  if (position <= complexity.windowMinimum) label += QStringLiteral("(最高速)");
  if (position >= complexity.windowMaximum) label += QStringLiteral("(最高音質)");
  return label;
}

// Rounds to a whole percent padded to three places: 0.5 gives " 50%" and 1.0 gives "100%".
QString PercentLabel(double fraction) { return QString::asprintf("%3.0f%%", fraction * 100.0); }

}  // namespace tonmerle
