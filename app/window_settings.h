// The window's remembered options: a plain record of what its option controls show, read
// from and written to a QSettings file (the user's is
// ~/.config/io.github.tonmerle.Tonmerle/tonmerle.conf).
// Reading checks every value on its own: a missing, foreign or out-of-range value gives
// that control's start value and leaves the other values as stored.
//
// The file keeps the units the command line uses, so that a person can read and edit it;
// the keys of the encode and decode options and the values they take come from the option
// table (engine/option_table.h):
//   [output] destination=source|folder, folder=<path>, existing=overwrite|skip
//   [encode] bitrate=<kbit/s 16..192, steps of 8>, complexity=<1..10>,
//            bandwidth=<Hz 48000|24000|16000|12000|8000>, frame=<ms 2.5|5|10|20|40|60>
//   [decode] format=int8|int16|int24|int32|float32|float64
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "engine/option_table.h"

class QSettings;

namespace tonmerle {

// The start values are the window's own (same folder, overwrite) and the option table's
// defaults (128 kbit/s, complexity 10, "FullBand (48kHz)", "20ms", "16bit整数").
struct WindowSettings {
  bool toFolder = false;      // radio 1012 checked (else 1011)
  QString folder;             // folder box 1013 as typed; never checked
  bool skipExisting = false;  // radio 1016 checked (else 1015)
  int bitRatePosition =       // trackbar 1021: 2..24, the bit rate in kbit/s / 8
      FindOption("bitrate")->defaultValue / FindOption("bitrate")->windowStep;
  int complexity = FindOption("complexity")->defaultValue;  // trackbar 1022: 1..10
  // A value of BANDWIDTH_OPTIONS (combo box 1025).
  int32_t codingSampleRate = FindOption("bandwidth")->defaultValue;
  // A value of FRAME_DURATION_OPTIONS (combo box 1026).
  int32_t frameSize = FindOption("frame")->defaultValue;
  // A value of OUTPUT_FORMAT_OPTIONS (combo box 1031).
  int32_t outputFormat = FindOption("format")->defaultValue;
};

// The user's settings file: $XDG_CONFIG_HOME/io.github.tonmerle.Tonmerle/tonmerle.conf, by
// default below ~/.config. Options remembered by an earlier version in
// $XDG_CONFIG_HOME/tonmerle/tonmerle.conf are moved there first (MoveOldSettings).
std::unique_ptr<QSettings> OpenUserSettings();

// Moves the options of the file at oldPath into settings, once: when settings holds no
// option yet, the values are copied and written, and only once they are written is the
// old file removed (with its folder, when that is left empty). 1 moved; 0 nothing to
// move (no old file, or settings has options already; the old file is left alone then);
// -1 the settings could not be written (the old file is kept for the next start).
int32_t MoveOldSettings(const QString& oldPath, QSettings* settings);

WindowSettings LoadWindowSettings(const QSettings& settings);
// Writes every value and flushes the file: 1, or 0 when it could not be written.
int32_t SaveWindowSettings(const WindowSettings& options, QSettings* settings);

}  // namespace tonmerle
