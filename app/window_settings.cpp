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

bool Integer(const QSettings& settings, const char* key, int* number) {
  QString text;
  if (!Text(settings, key, &text)) return false;
  bool ok = false;
  const int parsed = text.trimmed().toInt(&ok, 10);
  if (ok) *number = parsed;
  return ok;
}

// The value of the choice whose name the key holds; false when it holds none of them.
bool Choice(const QSettings& settings, const OptionSpec& option, int32_t* value) {
  QString text;
  if (!Text(settings, option.settingsKey, &text)) return false;
  for (const OptionChoice& choice : option.choices) {
    if (text.trimmed() == QLatin1String(choice.name)) {
      *value = choice.value;
      return true;
    }
  }
  return false;
}

QString NameOf(const OptionSpec& option, int32_t value) {
  const OptionChoice* choice = ChoiceOfValue(option, value);
  return choice != nullptr ? QLatin1String(choice->name) : QString();
}

// A whole number within the row's window range, on one of its steps.
bool InWindowRange(const OptionSpec& option, int number) {
  return number >= option.windowMinimum && number <= option.windowMaximum &&
         number % option.windowStep == 0;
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
  const OptionSpec& bitRate = *FindOption("bitrate");
  const OptionSpec& complexity = *FindOption("complexity");
  const OptionSpec& bandwidth = *FindOption("bandwidth");
  int number = 0;
  if (Integer(settings, bitRate.settingsKey, &number) && InWindowRange(bitRate, number)) {
    options.bitRatePosition = number / bitRate.windowStep;
  }
  if (Integer(settings, complexity.settingsKey, &number) && InWindowRange(complexity, number)) {
    options.complexity = number;
  }
  if (Integer(settings, bandwidth.settingsKey, &number) &&
      ChoiceOfValue(bandwidth, number) != nullptr) {
    options.codingSampleRate = number;
  }
  int32_t value = 0;
  if (Choice(settings, *FindOption("frame"), &value)) options.frameSize = value;
  if (Choice(settings, *FindOption("format"), &value)) options.outputFormat = value;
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
  const OptionSpec& bitRate = *FindOption("bitrate");
  settings->setValue(QLatin1String(bitRate.settingsKey),
                     QString::number(options.bitRatePosition * bitRate.windowStep));
  settings->setValue(QLatin1String(FindOption("complexity")->settingsKey),
                     QString::number(options.complexity));
  settings->setValue(QLatin1String(FindOption("bandwidth")->settingsKey),
                     QString::number(options.codingSampleRate));
  settings->setValue(QLatin1String(FindOption("frame")->settingsKey),
                     NameOf(*FindOption("frame"), options.frameSize));
  settings->setValue(QLatin1String(FindOption("format")->settingsKey),
                     NameOf(*FindOption("format"), options.outputFormat));
  settings->sync();
  return settings->status() == QSettings::NoError ? 1 : 0;
}

}  // namespace tonmerle
