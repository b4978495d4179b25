#include "app/window_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include "app/app_id.h"
#include "app/option_tables.h"
#include "audio/sample_format.h"

namespace tonmerle {
namespace {

const char kDestination[] = "output/destination";
const char kFolder[] = "output/folder";
const char kExisting[] = "output/existing";
const char kBitRate[] = "encode/bitrate";
const char kComplexity[] = "encode/complexity";
const char kBandwidth[] = "encode/bandwidth";
const char kFrame[] = "encode/frame";
const char kFormat[] = "decode/format";
const char* const kKeys[] = {kDestination, kFolder,    kExisting, kBitRate,
                             kComplexity,  kBandwidth, kFrame,    kFormat};

struct Named {
  const char* name;
  int32_t value;
};

// Frame durations in ms as the command line takes them, and the table's sample counts.
const Named kFrames[] = {{"2.5", 120}, {"5", 240},   {"10", 480},
                         {"20", 960},  {"40", 1920}, {"60", 2880}};
const Named kFormats[] = {{"int8", SAMPLE_INT8},       {"int16", SAMPLE_INT16},
                          {"int24", SAMPLE_INT24},     {"int32", SAMPLE_INT32},
                          {"float32", SAMPLE_FLOAT32}, {"float64", SAMPLE_FLOAT64}};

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

// The value whose name the key holds; false when the key holds none of the names.
template <size_t N>
bool Choice(const QSettings& settings, const char* key, const Named (&names)[N], int32_t* value) {
  QString text;
  if (!Text(settings, key, &text)) return false;
  for (const Named& entry : names) {
    if (text.trimmed() == QLatin1String(entry.name)) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

template <size_t N>
QString NameOf(const Named (&names)[N], int32_t value) {
  for (const Named& entry : names) {
    if (entry.value == value) return QLatin1String(entry.name);
  }
  return QString();
}

bool InTable(const OptionEntry* table, int32_t value) {
  for (const OptionEntry* row = table; row->text != nullptr; ++row) {
    if (row->value == value) return true;
  }
  return false;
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
  for (const char* key : kKeys) {
    if (settings->contains(QLatin1String(key))) return 0;
  }
  const QSettings old(oldPath, QSettings::IniFormat);
  // Each value as the old file holds it; LoadWindowSettings checks them when read.
  int copied = 0;
  for (const char* key : kKeys) {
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
  int number = 0;
  if (Integer(settings, kBitRate, &number) && number >= 16 && number <= 192 && number % 8 == 0) {
    options.bitRatePosition = number / 8;
  }
  if (Integer(settings, kComplexity, &number) && number >= 1 && number <= 10) {
    options.complexity = number;
  }
  if (Integer(settings, kBandwidth, &number) && InTable(BANDWIDTH_OPTIONS, number)) {
    options.codingSampleRate = number;
  }
  int32_t value = 0;
  if (Choice(settings, kFrame, kFrames, &value)) options.frameSize = value;
  if (Choice(settings, kFormat, kFormats, &value)) options.outputFormat = value;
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
  settings->setValue(QLatin1String(kBitRate), QString::number(options.bitRatePosition * 8));
  settings->setValue(QLatin1String(kComplexity), QString::number(options.complexity));
  settings->setValue(QLatin1String(kBandwidth), QString::number(options.codingSampleRate));
  settings->setValue(QLatin1String(kFrame), NameOf(kFrames, options.frameSize));
  settings->setValue(QLatin1String(kFormat), NameOf(kFormats, options.outputFormat));
  settings->sync();
  return settings->status() == QSettings::NoError ? 1 : 0;
}

}  // namespace tonmerle
