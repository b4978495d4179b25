// The window's remembered options: a plain record of what its option controls and its
// settings dialog show, read from and written to a QSettings file (the user's is
// ~/.config/io.github.tonmerle.Tonmerle/tonmerle.conf).
// Reading checks every value on its own: a missing, foreign or out-of-range value gives
// that option's start value and leaves the other values as stored.
//
// The file keeps the command line's spelling of each value, so that a person can read and
// edit it; every option the window shows (WINDOW_OPTIONS) is stored under its row's
// settingsKey, as the command line spells the value (option_tables.h):
//   [output] destination=source|folder, folder=<path>, existing=overwrite|skip
//   [encode] bitrate=<kbit/s>, complexity=<0..10>, bandwidth=<Hz>, frame=<ms>, vbr=<mode>,
//            tag-charset=<code page>, tag=<NAME=VALUE lines>, loudness=off|track|album
//   [decode] format=int8|...|float64, trim=on|off, gain=off|header|track|album
//   [job]    jobs=<0: one file per processor thread, or 1..256>, no-tags=on|off
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/option_table.h"

class QSettings;

namespace tonmerle {

// The start values are the window's own (same folder, overwrite) and the option table's
// defaults (128 kbit/s, complexity 10, "FullBand (48kHz)", "20ms", "16bit整数", ...).
struct WindowSettings {
  bool toFolder = false;      // radio 1012 checked (else 1011)
  QString folder;             // folder box 1013 as typed; never checked
  bool skipExisting = false;  // radio 1016 checked (else 1015)
  // The value of each WINDOW_OPTIONS row, in its order: a whole number in the row's unit
  // (kbit/s, a choice's value, 1 or 0 for a switch), and for a text option its text.
  struct Value {
    int32_t number = 0;
    std::string text;
    bool operator==(const Value&) const = default;
  };
  std::vector<Value> values = StartValues();

  static std::vector<Value> StartValues();
  // The value of the row with the long flag `name`, which the window must show.
  int32_t Number(const char* name) const { return At(name).number; }
  void SetNumber(const char* name, int32_t number) { At(name).number = number; }
  const std::string& Text(const char* name) const { return At(name).text; }
  void SetText(const char* name, std::string text) { At(name).text = std::move(text); }
  // Applies every value to the records (EncodeOptions, DecodeOptions) through the rows.
  void Apply(EncodeOptions* encode, DecodeOptions* decode) const;

  bool operator==(const WindowSettings&) const = default;

 private:
  const Value& At(const char* name) const;
  Value& At(const char* name);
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
