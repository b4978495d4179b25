#include "app/window_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <vector>

#include "app/app_id.h"
#include "app/option_tables.h"
#include "engine/option_table.h"

namespace tonmerle {
namespace {

const char kDestination[] = "output/destination";
const char kFolder[] = "output/folder";
const char kExisting[] = "output/existing";

// The stored text of a key; false for a missing key and for anything but one plain
// string (a list, or a value in QSettings' own "@Variant(...)" notation).
bool Text(const QSettings& settings, const char* key, QString* text) {
  const QVariant value = settings.value(QLatin1String(key));
  if (value.typeId() != QMetaType::QString) return false;
  *text = value.toString();
  return true;
}

}  // namespace

std::unique_ptr<QSettings> OpenUserSettings() {
  // On Linux the native format is an INI file named <organization>/<application>.conf
  // below the XDG configuration folder.
  auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                              QLatin1String(kAppId), QStringLiteral("tonmerle"));
  const QString configHome =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // Where versions up to 0.02 kept them.
  MoveOldSettings(configHome + QStringLiteral("/tonmerle/tonmerle.conf"), settings.get());
  return settings;
}

int32_t MoveOldSettings(const QString& oldPath, QSettings* settings) {
  if (settings == nullptr || !QFileInfo(oldPath).isFile()) return 0;
  // A file of the new place wins: the old one may be a leftover an earlier move could
  // not remove, and what was chosen since must not be overwritten by it.
  // The keys of this window: the output choices and each remembered option.
  std::vector<const char*> keys = {kDestination, kFolder, kExisting};
  for (const OptionSpec& option : kOptions) {
    if (option.settingsKey != nullptr) keys.push_back(option.settingsKey);
  }
  for (const char* key : keys) {
    if (settings->contains(QLatin1String(key))) return 0;
  }
  const QSettings old(oldPath, QSettings::IniFormat);
  // Each value as the old file holds it; LoadWindowSettings checks them when read.
  int copied = 0;
  for (const char* key : keys) {
    const QVariant value = old.value(QLatin1String(key));
    if (!value.isValid()) continue;
    settings->setValue(QLatin1String(key), value);
    ++copied;
  }
  if (copied == 0) return 0;  // nothing of ours in it: not ours to remove
  settings->sync();
  if (settings->status() != QSettings::NoError || !QFileInfo(settings->fileName()).isFile()) {
    return -1;
  }
  QFile::remove(oldPath);
  QDir().rmdir(QFileInfo(oldPath).path());  // only when left empty
  return 1;
}

std::vector<WindowSettings::Value> WindowSettings::StartValues() {
  std::vector<Value> values;
  for (const WindowOption& shown : WINDOW_OPTIONS) {
    const OptionSpec& option = *shown.option;
    values.push_back({option.defaultValue, option.kind == OPTION_TEXT && option.defaultText
                                               ? option.defaultText
                                               : std::string()});
  }
  return values;
}

const WindowSettings::Value& WindowSettings::At(const char* name) const {
  return values.at(static_cast<size_t>(WindowOptionIndex(*FindOption(name))));
}

WindowSettings::Value& WindowSettings::At(const char* name) {
  return values.at(static_cast<size_t>(WindowOptionIndex(*FindOption(name))));
}

void WindowSettings::Apply(EncodeOptions* encode, DecodeOptions* decode) const {
  for (size_t i = 0; i < WINDOW_OPTIONS.size() && i < values.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    if (option.apply != nullptr) option.apply(values[i].number, encode, decode);
    if (option.applyText != nullptr) option.applyText(values[i].text, encode, decode);
  }
}

WindowSettings LoadWindowSettings(const QSettings& settings) {
  WindowSettings options;
  QString text;
  if (Text(settings, kDestination, &text)) {
    if (text.trimmed() == QLatin1String("folder")) options.toFolder = true;
  }
  if (Text(settings, kFolder, &text)) options.folder = text;
  if (Text(settings, kExisting, &text)) {
    if (text.trimmed() == QLatin1String("skip")) options.skipExisting = true;
  }
  for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    if (!Text(settings, option.settingsKey, &text)) continue;
    WindowSettings::Value& value = options.values[i];
    ReadOptionValueName(option, text.trimmed().toStdString(), &value.number, &value.text);
  }
  return options;
}

int32_t SaveWindowSettings(const WindowSettings& options, QSettings* settings) {
  if (settings == nullptr) return 0;
  // Every value as text, so that what is read back in this process is what the file holds.
  settings->setValue(QLatin1String(kDestination),
                     QLatin1String(options.toFolder ? "folder" : "source"));
  settings->setValue(QLatin1String(kFolder), options.folder);
  settings->setValue(QLatin1String(kExisting),
                     QLatin1String(options.skipExisting ? "skip" : "overwrite"));
  for (size_t i = 0; i < WINDOW_OPTIONS.size() && i < options.values.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    const WindowSettings::Value& value = options.values[i];
    settings->setValue(QLatin1String(option.settingsKey),
                       QString::fromStdString(OptionValueName(option, value.number, value.text)));
  }
  settings->sync();
  return settings->status() == QSettings::NoError ? 1 : 0;
}

}  // namespace tonmerle
