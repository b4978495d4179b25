/*
 * Builds a form from WINDOW_OPTIONS, fills it from a copy of the settings and reads it back. The
 * vector of fields runs parallel to WINDOW_OPTIONS and to the settings' values, so one index finds
 * an option, its widget and its value; a null field marks an option the dialog leaves out. The
 * widget's class, found by qobject_cast, decides how a value is shown and read. OK reads the
 * fields, checks the texts among them and closes the dialog only when each is taken; the result is
 * then fetched with Settings().
 */
#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <string_view>

#include "app/option_tables.h"

namespace tonmerle {
namespace {

// The group of a row, by the first part of its settings key.
struct Group {
  std::string_view prefix;
  const char* title;
};
// The order here is the order of the boxes in the dialog. The empty prefix takes whatever the
// other prefixes do not.
constexpr Group kGroups[] = {
    {"encode/", "エンコードオプション"},
    {"decode/", "デコードオプション"},
    {"", "共通オプション"},
};

// Puts a key in exactly one group: "encode/x" goes to the first, while "x" fails both named
// prefixes and lands in the last. The key must not be null, which holds for the rows of
// WINDOW_OPTIONS.
bool InGroup(const OptionSpec& option, const Group& group) {
  const std::string_view key = option.settingsKey;
  if (!group.prefix.empty()) return key.starts_with(group.prefix);
  for (const Group& other : kGroups) {
    if (!other.prefix.empty() && key.starts_with(other.prefix)) return false;
  }
  return true;
}

// The parent owns the new widget. Show and Settings recognise it by its class, so a new kind of
// widget here needs a branch in both.
QWidget* MakeField(const WindowOption& shown, QWidget* parent) {
  const OptionSpec& option = *shown.option;
  switch (option.kind) {
    case OPTION_SWITCH:
      return new QCheckBox(QString::fromUtf8(option.windowLabel), parent);
    case OPTION_NUMBER: {
      auto* spin = new QSpinBox(parent);
      spin->setRange(option.minimum, option.maximum);
      // A default below the range stays selectable: with a minimum of 1 and a default of 0 the box
      // starts at 0. Qt shows the special text only at the box's minimum, so the minimum has to be
      // the default itself.
      if (option.defaultValue < option.minimum && option.windowDefaultLabel != nullptr) {
        spin->setMinimum(option.defaultValue);
        spin->setSpecialValueText(QString::fromUtf8(option.windowDefaultLabel));
      }
      return spin;
    }
    case OPTION_CHOICE: {
      auto* combo = new QComboBox(parent);
      // The value travels as the item's data, by which Show finds the item and Settings reads it
      // back.
      for (const OptionEntry* row = shown.list; row->text != nullptr; ++row) {
        combo->addItem(QString::fromUtf8(row->text), row->value);
      }
      return combo;
    }
    case OPTION_TEXT: {
      if (option.windowLines) {
        auto* lines = new QPlainTextEdit(parent);
        lines->setPlaceholderText(QString::fromUtf8(option.valueName) +
                                  QStringLiteral(" (1行に1つ)"));
        lines->setToolTip(QString::fromStdString(OptionTakes(option)));
        // Tab moves on to the next field instead of typing a tab into the text.
        lines->setTabChangesFocus(true);
        lines->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Room for four lines; more scroll.
        const int margins =
            2 * (lines->frameWidth() + static_cast<int>(lines->document()->documentMargin()));
        // With a line spacing of 16, a frame of 1 and a document margin of 4, the margins are 10
        // and the height is 74.
        lines->setFixedHeight(lines->fontMetrics().lineSpacing() * 4 + margins);
        return lines;
      }
      auto* edit = new QLineEdit(parent);
      if (option.defaultText != nullptr) edit->setPlaceholderText(option.defaultText);
      edit->setToolTip(QString::fromStdString(OptionTakes(option)));
      return edit;
    }
  }
  return nullptr;
}

// The non-blank lines of a text of one value a line, one a line.
std::string JoinedLines(const QString& text) {
  std::string joined;
  for (const TextLine& line : TextLines(text.toStdString())) {
    // The separator goes before each line but the first, so the result has no newline at its end.
    if (!joined.empty()) joined += '\n';
    joined += line.text;
  }
  return joined;
}

// How the dialog names what the row does not take of its field ("「NO-SUCH-PAGE」", or for
// a text of one value a line the first such line by its number as the field shows it,
// "2行目「TITLE」", with *lineNumber set); empty when the row takes the field's text.
QString RefusedText(const OptionSpec& option, const QWidget* field, const std::string& text,
                    int* lineNumber) {
  if (const auto* lines = qobject_cast<const QPlainTextEdit*>(field)) {
    for (const TextLine& line : TextLines(lines->toPlainText().toStdString())) {
      if (option.acceptsText(line.text)) continue;
      *lineNumber = line.number;
      // A long line (a picture's base64 text) only begins in the message.
      constexpr qsizetype kShownLength = 60;
      QString shown = QString::fromStdString(line.text);
      // A text of 61 characters or more is cut to 59 plus the ellipsis, 60 in all.
      if (shown.size() > kShownLength) shown = shown.left(kShownLength - 1) + QStringLiteral("…");
      // Both arguments go in with one call, so a "%1" within the user's line is not taken for a
      // placeholder.
      return QStringLiteral("%1行目「%2」").arg(QString::number(line.number), shown);
    }
    return QString();
  }
  int32_t number = 0;
  std::string taken;
  // Only the verdict matters here; the number and text read are dropped.
  if (ReadOptionValueName(option, text, &number, &taken) != 0) return QString();
  return QStringLiteral("「%1」").arg(QString::fromStdString(text));
}

}  // namespace

SettingsDialog::SettingsDialog(const WindowSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), fields_(WINDOW_OPTIONS.size(), nullptr) {
  setWindowTitle(QStringLiteral("詳細設定"));
  auto* layout = new QVBoxLayout(this);
  for (const Group& group : kGroups) {
    QGroupBox* box = nullptr;
    QFormLayout* form = nullptr;
    for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
      const OptionSpec& option = *WINDOW_OPTIONS[i].option;
      // An option without a dialog label keeps its null entry in fields_.
      if (option.windowLabel == nullptr || !InGroup(option, group)) continue;
      // The box is made at the group's first option, so a group with none leaves no empty box.
      if (box == nullptr) {
        box = new QGroupBox(QString::fromUtf8(group.title), this);
        form = new QFormLayout(box);
        layout->addWidget(box);
      }
      QWidget* field = MakeField(WINDOW_OPTIONS[i], box);
      field->setObjectName(QStringLiteral("option-") + QLatin1String(option.name));
      // A check box carries its own label, so its row needs no second one.
      if (option.kind == OPTION_SWITCH) {
        form->addRow(field);
      } else {
        form->addRow(QString::fromUtf8(option.windowLabel), field);
      }
      // Stored by table index, not in order of creation, because the groups pick their options
      // from all over the table.
      fields_[i] = field;
    }
  }
  problem_ = new QLabel(this);
  problem_->setWordWrap(true);
  problem_->hide();
  layout->addWidget(problem_);
  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this, [this] {
    // Only the values are replaced, and only in a copy: the fields change, settings_ does not, and
    // Cancel still drops everything.
    WindowSettings defaults = settings_;
    defaults.values = WindowSettings::StartValues();
    Show(defaults);
  });
  // Must come after the loop, since it writes to the fields made there.
  Show(settings_);
}

// Tries each widget class in turn. A null field fails every cast and is passed over, so its value
// is simply not shown.
void SettingsDialog::Show(const WindowSettings& settings) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    QWidget* field = fields_[i];
    const WindowSettings::Value& value = settings.values[i];
    if (auto* check = qobject_cast<QCheckBox*>(field)) check->setChecked(value.number != 0);
    if (auto* spin = qobject_cast<QSpinBox*>(field)) spin->setValue(value.number);
    if (auto* combo = qobject_cast<QComboBox*>(field)) {
      // A value that is not in the list gives index -1, which leaves nothing selected.
      combo->setCurrentIndex(combo->findData(value.number));
    }
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
      edit->setText(QString::fromStdString(value.text));
    }
    if (auto* lines = qobject_cast<QPlainTextEdit*>(field)) {
      lines->setPlainText(QString::fromStdString(value.text));
    }
  }
}

// Starts from the settings the dialog was given, so options without a field keep their values.
WindowSettings SettingsDialog::Settings() const {
  WindowSettings settings = settings_;
  for (size_t i = 0; i < fields_.size(); ++i) {
    QWidget* field = fields_[i];
    WindowSettings::Value& value = settings.values[i];
    if (auto* check = qobject_cast<QCheckBox*>(field)) value.number = check->isChecked() ? 1 : 0;
    if (auto* spin = qobject_cast<QSpinBox*>(field)) value.number = spin->value();
    if (auto* combo = qobject_cast<QComboBox*>(field)) {
      value.number = combo->currentData().toInt();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
      const QString text = edit->text().trimmed();
      const char* fallback = WINDOW_OPTIONS[i].option->defaultText;
      // A blank edit box means the default text where the option has one, and an empty text
      // otherwise.
      value.text = text.isEmpty() && fallback != nullptr ? fallback : text.toStdString();
    }
    if (auto* lines = qobject_cast<QPlainTextEdit*>(field)) {
      value.text = JoinedLines(lines->toPlainText());
    }
  }
  return settings;
}

QWidget* SettingsDialog::Field(const OptionSpec& option) const {
  const int index = WindowOptionIndex(option);
  return index < 0 ? nullptr : fields_[static_cast<size_t>(index)];
}

// Stops at the first refused text in table order, shows the reason and returns without reaching
// QDialog::accept, so the dialog stays open with its fields as typed.
void SettingsDialog::accept() {
  const WindowSettings settings = Settings();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    if (fields_[i] == nullptr || option.kind != OPTION_TEXT) continue;
    int lineNumber = 0;
    const QString refused = RefusedText(option, fields_[i], settings.values[i].text, &lineNumber);
    if (refused.isEmpty()) continue;
    problem_->setText(QStringLiteral("%1: %2は使えません (%3)。")
                          .arg(QString::fromUtf8(option.windowLabel), refused,
                               QString::fromStdString(OptionTakes(option))));
    problem_->show();
    fields_[i]->setFocus();
    if (auto* lines = qobject_cast<QPlainTextEdit*>(fields_[i])) {
      QTextCursor cursor(lines->document()->findBlockByNumber(lineNumber - 1));
      cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      lines->setTextCursor(cursor);
    }
    return;
  }
  QDialog::accept();
}

}  // namespace tonmerle
