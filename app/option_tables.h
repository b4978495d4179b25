// The window's option tables, all made from the option table of engine/option_table.h: the
// options the window shows (the rows with a settings key), the rows of their lists, the
// option controls enabled and disabled together around a job, the radio groups, and the
// texts of the bit rate, complexity and percent labels.
#pragma once

#include <QString>
#include <cstdint>
#include <span>
#include <string>

#include "app/control_ids.h"
#include "engine/option_table.h"

namespace tonmerle {

// One row of an option table: the text shown (UTF-8) and the value it stands for. A row
// without text ends a table; its value is 0.
struct OptionEntry {
  const char* text;
  int32_t value;
};

// Combo box 1025; value = coding sample rate in Hz (EncodeOptions::codingSampleRate).
extern const OptionEntry* const BANDWIDTH_OPTIONS;
// Combo box 1026; value = frame size in samples at 48 kHz (EncodeOptions::frameSize).
extern const OptionEntry* const FRAME_DURATION_OPTIONS;
// Combo box 1031; value = SampleFormat of the WAV output (DecodeOptions::outputFormat).
extern const OptionEntry* const OUTPUT_FORMAT_OPTIONS;

// An option the window shows, in the order of the option table: its row, the main
// window's control that shows it (a slider, whose position x the row's windowStep is
// the value, or a combo box; 0: shown only in the settings dialog) and, for a list, its
// rows (each choice's label, or its name where it has none).
struct WindowOption {
  const OptionSpec* option;
  int control;              // ControlId, or 0
  const OptionEntry* list;  // a list option's rows; null for the other kinds
};
extern const std::span<const WindowOption> WINDOW_OPTIONS;

// The index of the row in WINDOW_OPTIONS, or -1 when the window does not show it.
int WindowOptionIndex(const OptionSpec& option);

// Control ids (ControlId) of the radio groups; each list ends with 0.
extern const int DESTINATION_RADIOS[];
extern const int OVERWRITE_RADIOS[];
// The controls enabled and disabled together around a job: the radios, the main window's
// control of every WINDOW_OPTIONS row that has one and the settings dialog's button; ends
// with 0.
extern const int* const OPTION_CONTROLS;

// The value of a window option as the settings file and the command line spell it ("64",
// "album", "2.5", "on"/"off" for a switch); `text` for a text option.
std::string OptionValueName(const OptionSpec& option, int32_t value, const std::string& text);
// Reads such a spelling back: 1 and *value (or *text) set, or 0 when the row does not take
// it. A switch also reads "true"/"false" and "1"/"0"; a text of one value a line takes no
// line at all, or lines its row takes each.
int32_t ReadOptionValueName(const OptionSpec& option, const std::string& spelled, int32_t* value,
                            std::string* text);
// How the window words a value to the user: a choice's label, a number (or the row's
// windowDefaultLabel for its default), "オン"/"オフ" for a switch, or the text (one value
// a line: its lines joined by " / ").
QString OptionValueLabel(const OptionSpec& option, int32_t value, const std::string& text);

// Label 1023 for a bit rate slider position: the kbit/s (position x 8) with "%3dkbps".
QString BitRateLabel(int position);
// The same for a bit rate in kbit/s, which the settings dialog may set off the steps.
QString BitRateText(int kbits);
// Label 1024 for a complexity: "%2d", then "(最高速)" at the slider's lowest (1) and
// below, and "(最高音質)" at its highest (10).
QString ComplexityLabel(int position);
// A percent label for a fraction 0..1: fraction x 100 with "%3.0f%%".
QString PercentLabel(double fraction);

}  // namespace tonmerle
