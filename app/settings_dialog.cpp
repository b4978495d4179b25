#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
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
constexpr Group kGroups[] = {
    {"encode/", "エンコードオプション"},
    {"decode/", "デコードオプション"},
    {"", "共通オプション"},
};

bool InGroup(const OptionSpec& option, const Group& group) {
  const std::string_view key = option.settingsKey;
  if (!group.prefix.empty()) return key.starts_with(group.prefix);
  for (const Group& other : kGroups) {
    if (!other.prefix.empty() && key.starts_with(other.prefix)) return false;
  }
  return true;
}

QWidget* MakeField(const WindowOption& shown, QWidget* parent) {
  const OptionSpec& option = *shown.option;
  switch (option.kind) {
    case OPTION_SWITCH:
      return new QCheckBox(QString::fromUtf8(option.windowLabel), parent);
    case OPTION_NUMBER: {
      auto* spin = new QSpinBox(parent);
      spin->setRange(option.minimum, option.maximum);
      if (option.defaultValue < option.minimum && option.windowDefaultLabel != nullptr) {
        spin->setMinimum(option.defaultValue);
        spin->setSpecialValueText(QString::fromUtf8(option.windowDefaultLabel));
      }
      return spin;
    }
    case OPTION_CHOICE: {
      auto* combo = new QComboBox(parent);
      for (const OptionEntry* row = shown.list; row->text != nullptr; ++row) {
        combo->addItem(QString::fromUtf8(row->text), row->value);
      }
      return combo;
    }
    case OPTION_TEXT: {
      auto* edit = new QLineEdit(parent);
      if (option.defaultText != nullptr) edit->setPlaceholderText(option.defaultText);
      edit->setToolTip(QString::fromStdString(OptionTakes(option)));
      return edit;
    }
  }
  return nullptr;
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
      if (option.windowLabel == nullptr || !InGroup(option, group)) continue;
      if (box == nullptr) {
        box = new QGroupBox(QString::fromUtf8(group.title), this);
        form = new QFormLayout(box);
        layout->addWidget(box);
      }
      QWidget* field = MakeField(WINDOW_OPTIONS[i], box);
      field->setObjectName(QStringLiteral("option-") + QLatin1String(option.name));
      if (option.kind == OPTION_SWITCH) {
        form->addRow(field);
      } else {
        form->addRow(QString::fromUtf8(option.windowLabel), field);
      }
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
    WindowSettings defaults = settings_;
    defaults.values = WindowSettings::StartValues();
    Show(defaults);
  });
  Show(settings_);
}

void SettingsDialog::Show(const WindowSettings& settings) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    QWidget* field = fields_[i];
    const WindowSettings::Value& value = settings.values[i];
    if (auto* check = qobject_cast<QCheckBox*>(field)) check->setChecked(value.number != 0);
    if (auto* spin = qobject_cast<QSpinBox*>(field)) spin->setValue(value.number);
    if (auto* combo = qobject_cast<QComboBox*>(field)) {
      combo->setCurrentIndex(combo->findData(value.number));
    }
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
      edit->setText(QString::fromStdString(value.text));
    }
  }
}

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
      value.text = text.isEmpty() && fallback != nullptr ? fallback : text.toStdString();
    }
  }
  return settings;
}

QWidget* SettingsDialog::Field(const OptionSpec& option) const {
  const int index = WindowOptionIndex(option);
  return index < 0 ? nullptr : fields_[static_cast<size_t>(index)];
}

int SettingsDialog::RefusedField() const {
  const WindowSettings settings = Settings();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    if (fields_[i] == nullptr || option.kind != OPTION_TEXT) continue;
    int32_t number = 0;
    std::string text;
    if (ReadOptionValueName(option, settings.values[i].text, &number, &text) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void SettingsDialog::accept() {
  const int refused = RefusedField();
  if (refused >= 0) {
    const OptionSpec& option = *WINDOW_OPTIONS[static_cast<size_t>(refused)].option;
    problem_->setText(
        QStringLiteral("%1: 「%2」は使えません (%3)。")
            .arg(QString::fromUtf8(option.windowLabel),
                 QString::fromStdString(Settings().values[static_cast<size_t>(refused)].text),
                 QString::fromStdString(OptionTakes(option))));
    problem_->show();
    fields_[static_cast<size_t>(refused)]->setFocus();
    return;
  }
  QDialog::accept();
}

}  // namespace tonmerle
