// The settings dialog (詳細設定…): every option of WINDOW_OPTIONS that has a dialog label,
// each under its Japanese label in a form, grouped by its settings key into encode, decode
// and common options, laid out by Qt's layouts. Numbers take the command line's whole
// range, lists their choices, switches a check box, texts an edit box and a text of one
// value a line (added tags) a box of several lines; OK refuses a text (or, of a text of
// one value a line, its first line) the row does not take, and says which and why. The
// dialog edits a copy of the window's settings; the window takes them on OK.
#pragma once

#include <QDialog>
#include <vector>

#include "app/window_settings.h"

class QLabel;

namespace tonmerle {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  SettingsDialog(const WindowSettings& settings, QWidget* parent = nullptr);

  // The settings with the dialog's fields read in.
  WindowSettings Settings() const;
  // The field of the row (its object name is "option-" and the long flag), or null when
  // the dialog does not show it.
  QWidget* Field(const OptionSpec& option) const;

  void accept() override;

 private:
  void Show(const WindowSettings& settings);

  WindowSettings settings_;
  std::vector<QWidget*> fields_;  // by WINDOW_OPTIONS index; null where the dialog shows none
  QLabel* problem_ = nullptr;     // why OK was refused
};

}  // namespace tonmerle
