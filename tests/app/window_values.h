// Values of the window's options away from their defaults, one per row of WINDOW_OPTIONS,
// for the tests that iterate the table: a new row the window shows needs nothing here
// unless it takes free text, which needs its sample in kTextSamples.
#pragma once

#include <QtTest>
#include <cstring>
#include <string>

#include "app/option_tables.h"
#include "app/window_settings.h"

namespace tonmerle::test {

// A text each text option takes that is not its default.
struct TextSample {
  const char* option;
  const char* text;
};
inline constexpr TextSample kTextSamples[] = {
    {"tag-charset", "CP1252"},
    {"tag", "TITLE=Merle\nartist=クロウタドリ"},
};

// The value of the row that is not its default: a list's first other choice, a number's
// lowest trackbar position, or its lowest value (the highest where that is the default),
// a switch turned over, a sample text.
inline WindowSettings::Value OtherValue(const OptionSpec& option) {
  WindowSettings::Value value;
  switch (option.kind) {
    case OPTION_SWITCH:
      value.number = option.defaultValue == 0 ? 1 : 0;
      break;
    case OPTION_NUMBER:
      if (option.windowStep != 0) {
        value.number = option.defaultValue == option.windowMinimum ? option.windowMaximum
                                                                   : option.windowMinimum;
      } else {
        value.number = option.defaultValue == option.minimum ? option.maximum : option.minimum;
      }
      break;
    case OPTION_CHOICE:
      for (const OptionChoice& choice : option.choices) {
        if (choice.value != option.defaultValue) {
          value.number = choice.value;
          break;
        }
      }
      break;
    case OPTION_TEXT:
      for (const TextSample& sample : kTextSamples) {
        if (std::strcmp(sample.option, option.name) == 0) value.text = sample.text;
      }
      if (value.text.empty()) qFatal("no sample text for --%s", option.name);
      break;
  }
  return value;
}

// Every option the window shows away from its default.
inline WindowSettings AwayFromDefaults() {
  WindowSettings settings;
  for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
    settings.values[i] = OtherValue(*WINDOW_OPTIONS[i].option);
  }
  return settings;
}

}  // namespace tonmerle::test
