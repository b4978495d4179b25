// The window's remembered options: a round trip through a real settings file and back
// into a new window, a file whose values are broken one at a time (each control falls
// back alone), the user's file below XDG_CONFIG_HOME, and the window storing its options
// when a job starts and when it closes. XDG_CONFIG_HOME and HOME point into a temporary
// folder for the whole run, so the user's own settings are never read or written.
#include "app/window_settings.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "app/main_window.h"
#include "tests/app/box_answerer.h"
#include "tests/support/test_support.h"

using tonmerle::MainWindow;
using tonmerle::WindowSettings;
using tonmerle::test::TempDir;

Q_DECLARE_METATYPE(WindowSettings)

namespace tonmerle {
bool operator==(const WindowSettings& a, const WindowSettings& b) {
  return a.toFolder == b.toFolder && a.folder == b.folder && a.skipExisting == b.skipExisting &&
         a.bitRatePosition == b.bitRatePosition && a.complexity == b.complexity &&
         a.codingSampleRate == b.codingSampleRate && a.frameSize == b.frameSize &&
         a.outputFormat == b.outputFormat;
}
}  // namespace tonmerle

namespace {

QString configHome;  // the run's XDG_CONFIG_HOME

template <typename T>
T* Get(MainWindow& window, int id) {
  T* control = qobject_cast<T*>(window.Control(id));
  if (control == nullptr) qFatal("control %d missing", id);
  return control;
}

QString Native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// What the controls show, compared field by field so a failure names the control.
void CompareWindow(MainWindow& window, const WindowSettings& expected) {
  QCOMPARE(Get<QRadioButton>(window, 1012)->isChecked(), expected.toFolder);
  QCOMPARE(Get<QRadioButton>(window, 1011)->isChecked(), !expected.toFolder);
  QCOMPARE(Get<QLineEdit>(window, 1013)->text(), expected.folder);
  QCOMPARE(Get<QLineEdit>(window, 1013)->isEnabled(), expected.toFolder);
  QCOMPARE(window.Control(1014)->isEnabled(), expected.toFolder);
  QCOMPARE(Get<QRadioButton>(window, 1016)->isChecked(), expected.skipExisting);
  QCOMPARE(Get<QRadioButton>(window, 1015)->isChecked(), !expected.skipExisting);
  QCOMPARE(Get<QSlider>(window, 1021)->value(), expected.bitRatePosition);
  QCOMPARE(Get<QLabel>(window, 1023)->text(), tonmerle::BitRateLabel(expected.bitRatePosition));
  QCOMPARE(Get<QSlider>(window, 1022)->value(), expected.complexity);
  QCOMPARE(Get<QLabel>(window, 1024)->text(), tonmerle::ComplexityLabel(expected.complexity));
  QCOMPARE(window.ComboValue(tonmerle::BANDWIDTH_OPTIONS, 1025), expected.codingSampleRate);
  QCOMPARE(window.ComboValue(tonmerle::FRAME_DURATION_OPTIONS, 1026), expected.frameSize);
  QCOMPARE(window.ComboValue(tonmerle::OUTPUT_FORMAT_OPTIONS, 1031), expected.outputFormat);
}

void WriteText(const std::filesystem::path& path, const QByteArray& text) {
  QFile file(Native(path));
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(text), text.size());
}

// A file in which every value differs from the window's start value.
const char kAllChanged[] =
    "[output]\n"
    "destination=folder\n"
    "folder=/tmp/out\n"
    "existing=skip\n"
    "[encode]\n"
    "bitrate=64\n"
    "complexity=3\n"
    "bandwidth=16000\n"
    "frame=2.5\n"
    "[decode]\n"
    "format=float32\n";

WindowSettings AllChanged() {
  WindowSettings options;
  options.toFolder = true;
  options.folder = QStringLiteral("/tmp/out");
  options.skipExisting = true;
  options.bitRatePosition = 8;
  options.complexity = 3;
  options.codingSampleRate = 16000;
  options.frameSize = 120;
  options.outputFormat = 5;
  return options;
}

}  // namespace

class WindowSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void roundTripThroughAFile_data() {
    QTest::addColumn<WindowSettings>("options");
    QTest::newRow("start values") << WindowSettings{};
    QTest::newRow("every value changed") << AllChanged();
    WindowSettings lowest;
    lowest.folder = QStringLiteral("/音楽/live, 2024; \"best\" \\ #1 [a=b]");
    lowest.bitRatePosition = 2;
    lowest.complexity = 1;
    lowest.codingSampleRate = 8000;
    lowest.frameSize = 2880;
    lowest.outputFormat = 1;
    QTest::newRow("lowest rows, a folder QSettings must quote") << lowest;
    WindowSettings highest;
    highest.toFolder = true;  // an empty folder box with the folder radio is a valid state
    highest.bitRatePosition = 24;
    highest.complexity = 10;
    highest.codingSampleRate = 24000;
    highest.frameSize = 1920;
    highest.outputFormat = 6;
    QTest::newRow("highest rows, empty folder") << highest;
  }
  void roundTripThroughAFile() {
    QFETCH(WindowSettings, options);
    TempDir dir;
    const QString file = Native(dir / "tonmerle.conf");
    MainWindow first;
    first.ApplyOptionSettings(options);
    CompareWindow(first, options);
    {
      QSettings settings(file, QSettings::IniFormat);
      QCOMPARE(tonmerle::SaveWindowSettings(first.OptionSettings(), &settings), 1);
    }
    // A new reader sees only what reached the file.
    QSettings reread(file, QSettings::IniFormat);
    MainWindow second;
    second.ApplyOptionSettings(tonmerle::LoadWindowSettings(reread));
    CompareWindow(second, options);
  }

  void brokenValueFallsBackAlone_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("line");  // the key's line as written; empty: line removed
    QTest::addColumn<int>("field");     // which field falls back (index below)
    // Fields: 0 destination, 1 folder, 2 existing, 3 bit rate, 4 complexity, 5 bandwidth,
    // 6 frame, 7 format.
    QTest::newRow("destination missing") << "destination"
                                         << "" << 0;
    QTest::newRow("destination unknown") << "destination"
                                         << "destination=desktop" << 0;
    QTest::newRow("destination a list") << "destination"
                                        << "destination=folder, source" << 0;
    QTest::newRow("folder missing") << "folder"
                                    << "" << 1;
    QTest::newRow("folder a variant") << "folder"
                                      << "folder=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)" << 1;
    QTest::newRow("existing unknown") << "existing"
                                      << "existing=ask" << 2;
    QTest::newRow("bit rate missing") << "bitrate"
                                      << "" << 3;
    QTest::newRow("bit rate in bit/s") << "bitrate"
                                       << "bitrate=64000" << 3;
    QTest::newRow("bit rate off the steps") << "bitrate"
                                            << "bitrate=100" << 3;
    QTest::newRow("bit rate below range") << "bitrate"
                                          << "bitrate=8" << 3;
    QTest::newRow("bit rate above range") << "bitrate"
                                          << "bitrate=200" << 3;
    QTest::newRow("bit rate not a number") << "bitrate"
                                           << "bitrate=fast" << 3;
    QTest::newRow("bit rate with a unit") << "bitrate"
                                          << "bitrate=64kbps" << 3;
    QTest::newRow("complexity zero") << "complexity"
                                     << "complexity=0" << 4;
    QTest::newRow("complexity eleven") << "complexity"
                                       << "complexity=11" << 4;
    QTest::newRow("complexity fraction") << "complexity"
                                         << "complexity=3.5" << 4;
    QTest::newRow("bandwidth not in the table") << "bandwidth"
                                                << "bandwidth=44100" << 5;
    QTest::newRow("bandwidth empty") << "bandwidth"
                                     << "bandwidth=" << 5;
    QTest::newRow("frame not in the table") << "frame"
                                            << "frame=30" << 6;
    QTest::newRow("frame as samples") << "frame"
                                      << "frame=120" << 6;
    QTest::newRow("format unknown") << "format"
                                    << "format=int12" << 7;
    QTest::newRow("format as a number") << "format"
                                        << "format=5" << 7;
  }
  void brokenValueFallsBackAlone() {
    QFETCH(QString, key);
    QFETCH(QString, line);
    QFETCH(int, field);
    QByteArray text;
    for (const QByteArray& original : QByteArray(kAllChanged).split('\n')) {
      if (original.startsWith(key.toUtf8() + '=')) {
        if (!line.isEmpty()) text += line.toUtf8() + '\n';
      } else {
        text += original + '\n';
      }
    }
    TempDir dir;
    WriteText(dir / "tonmerle.conf", text);
    QSettings settings(Native(dir / "tonmerle.conf"), QSettings::IniFormat);

    WindowSettings expected = AllChanged();
    const WindowSettings start;
    switch (field) {
      case 0:
        expected.toFolder = start.toFolder;
        break;
      case 1:
        expected.folder = start.folder;
        break;
      case 2:
        expected.skipExisting = start.skipExisting;
        break;
      case 3:
        expected.bitRatePosition = start.bitRatePosition;
        break;
      case 4:
        expected.complexity = start.complexity;
        break;
      case 5:
        expected.codingSampleRate = start.codingSampleRate;
        break;
      case 6:
        expected.frameSize = start.frameSize;
        break;
      case 7:
        expected.outputFormat = start.outputFormat;
        break;
    }
    MainWindow window;
    window.ApplyOptionSettings(tonmerle::LoadWindowSettings(settings));
    CompareWindow(window, expected);
  }

  void fileThatIsNoSettingsGivesTheStartValues() {
    TempDir dir;
    QByteArray noise;
    for (int i = 0; i < 512; ++i) noise += static_cast<char>((i * 37 + 11) % 256);
    WriteText(dir / "tonmerle.conf", "[encode\nbitrate\n=64\n" + noise);
    QSettings settings(Native(dir / "tonmerle.conf"), QSettings::IniFormat);
    MainWindow window;
    window.ApplyOptionSettings(tonmerle::LoadWindowSettings(settings));
    CompareWindow(window, WindowSettings{});
  }

  void userFileLiesBelowTheConfigFolder() {
    const std::unique_ptr<QSettings> settings = tonmerle::OpenUserSettings();
    QCOMPARE(settings->fileName(),
             configHome + QStringLiteral("/io.github.tonmerle.Tonmerle/tonmerle.conf"));
    QVERIFY(!QFile::exists(settings->fileName()));
    QCOMPARE(tonmerle::SaveWindowSettings(AllChanged(), settings.get()), 1);
    // An INI file, in the command line's units.
    QFile file(settings->fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[encode]") && text.contains("bitrate=64") &&
                 text.contains("frame=2.5") && text.contains("format=float32"),
             text.constData());
    QVERIFY(QFile::remove(settings->fileName()));
  }

  // Options remembered in the folder of versions up to 0.02 are read once and moved: the
  // new file gets them, the old file and its folder go. A leftover old file never wins
  // over the new one, and a move that cannot be written keeps the old file.
  void oldSettingsAreMovedOnce() {
    const std::filesystem::path config = configHome.toStdString();
    const std::filesystem::path old = config / "tonmerle" / "tonmerle.conf";
    std::filesystem::create_directories(old.parent_path());
    WriteText(old, kAllChanged);
    {
      const std::unique_ptr<QSettings> settings = tonmerle::OpenUserSettings();
      QVERIFY(QFile::exists(settings->fileName()));
      QCOMPARE(tonmerle::LoadWindowSettings(*settings), AllChanged());
    }
    QVERIFY(!std::filesystem::exists(old));
    QVERIFY(!std::filesystem::exists(old.parent_path()));

    std::filesystem::create_directories(old.parent_path());
    WriteText(old, "[encode]\nbitrate=96\n");
    {
      const std::unique_ptr<QSettings> settings = tonmerle::OpenUserSettings();
      QCOMPARE(tonmerle::LoadWindowSettings(*settings), AllChanged());
    }
    QVERIFY(std::filesystem::exists(old));

    // Nowhere to write: the parent of the new file is a plain file.
    TempDir dir;
    WriteText(dir / "plain", "x");
    QSettings blocked(Native(dir / "plain" / "tonmerle.conf"), QSettings::IniFormat);
    QCOMPARE(tonmerle::MoveOldSettings(Native(old), &blocked), -1);
    QVERIFY(std::filesystem::exists(old));
    // A file with nothing of ours in it is not moved, nor removed.
    WriteText(old, "[other]\nkey=1\n");
    QSettings fresh(Native(dir / "fresh.conf"), QSettings::IniFormat);
    QCOMPARE(tonmerle::MoveOldSettings(Native(old), &fresh), 0);
    QVERIFY(std::filesystem::exists(old));
    QCOMPARE(tonmerle::MoveOldSettings(Native(dir / "none.conf"), &fresh), 0);

    std::filesystem::remove_all(old.parent_path());
    std::filesystem::remove_all(config / "io.github.tonmerle.Tonmerle");
  }

  // The window given a settings file restores from it at once, stores the options shown
  // when a job starts (not those of the last start) and again when it closes.
  void windowStoresAtJobStartAndAtClose() {
    TempDir dir;
    const QString file = Native(dir / "tonmerle.conf");
    WriteText(dir / "tonmerle.conf", "[encode]\nbitrate=96\n");
    QSettings settings(file, QSettings::IniFormat);
    tonmerle::test::BoxAnswerer answerer;
    auto window = std::make_unique<MainWindow>();
    window->RememberOptionsIn(&settings);
    WindowSettings expected;
    expected.bitRatePosition = 12;
    CompareWindow(*window, expected);

    // Changed before a drop: stored when the job starts, before it ends.
    Get<QSlider>(*window, 1022)->setValue(4);
    Get<QRadioButton>(*window, 1016)->click();
    tonmerle::test::WavSpec spec;
    QVERIFY(tonmerle::test::WriteWav(dir / "a.wav", spec, 4800,
                                     tonmerle::test::Sine(440.0, spec.rate)));
    WindowSettings atStart;
    answerer.onBox = [&](const tonmerle::test::SeenBox&) {
      atStart = tonmerle::LoadWindowSettings(QSettings(file, QSettings::IniFormat));
    };
    window->DropFiles({Native(dir / "a.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 60000);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(atStart.complexity, 4);
    QCOMPARE(atStart.skipExisting, true);
    QCOMPARE(atStart.bitRatePosition, 12);
    QTRY_VERIFY(!window->JobRunning());

    // Changed after the job: stored by the exit button's close.
    window->SelectComboValue(tonmerle::OUTPUT_FORMAT_OPTIONS, 3, 1031);
    Get<QRadioButton>(*window, 1012)->click();
    Get<QLineEdit>(*window, 1013)->setText(QStringLiteral("/srv/音楽"));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    Get<QPushButton>(*window, 1059)->click();
    QTRY_VERIFY(!window->isVisible());
    window.reset();
    const WindowSettings atClose =
        tonmerle::LoadWindowSettings(QSettings(file, QSettings::IniFormat));
    QCOMPARE(atClose.outputFormat, 3);
    QCOMPARE(atClose.toFolder, true);
    QCOMPARE(atClose.folder, QStringLiteral("/srv/音楽"));
    QCOMPARE(atClose.complexity, 4);

    // A window without a settings file stores nothing.
    QVERIFY(QFile::remove(file));
    {
      MainWindow plain;
      plain.show();
      QVERIFY(QTest::qWaitForWindowExposed(&plain));
      Get<QPushButton>(plain, 1059)->click();
      QTRY_VERIFY(!plain.isVisible());
    }
    QVERIFY(!QFile::exists(file));
  }
};

int main(int argc, char** argv) {
  // Before anything asks QSettings for the user's folder.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  configHome = home.path() + QStringLiteral("/config");
  qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
  qputenv("HOME", home.path().toUtf8());
  QApplication application(argc, argv);
  WindowSettingsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_settings_test.moc"
