// The window's option tables (the rows of its three combo boxes, made from the option
// table of engine/option_table.h), the option controls a drop reads into its job, its
// radio groups and the texts of its bit rate, complexity and percent labels.
#pragma once

#include <QString>
#include <cstdint>
#include <span>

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

// An option the window shows: its row of the option table and the control that shows it,
// a trackbar (its position x the row's windowStep is the value) or a combo box (the
// value of its selected row of `list`).
struct WindowOption {
  const OptionSpec* option;
  ControlId control;
  const OptionEntry* list;  // a combo box's rows; null for a trackbar
};
extern const std::span<const WindowOption> WINDOW_OPTIONS;

// Control ids (ControlId) of the radio groups; each list ends with 0.
extern const int DESTINATION_RADIOS[];
extern const int OVERWRITE_RADIOS[];
// The controls enabled and disabled together around a job; ends with 0.
extern const int OPTION_CONTROLS[];

// Label 1023 for a bit rate trackbar position: the kbit/s (position x 8) with "%3dkbps".
QString BitRateLabel(int position);
// Label 1024 for a complexity position: "%2d", then "(最高速)" at the trackbar's lowest (1)
// and "(最高音質)" at its highest (10).
QString ComplexityLabel(int position);
// A percent label for a fraction 0..1: fraction x 100 with "%3.0f%%".
QString PercentLabel(double fraction);

}  // namespace tonmerle
