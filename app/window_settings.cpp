#include "app/window_settings.h"

#include <QSettings>
#include <QVariant>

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
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("tonmerle"), QStringLiteral("tonmerle"));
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
