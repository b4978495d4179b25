// The window's remembered options: a round trip through a real settings file and back
// into a new window, a file whose values are broken one at a time (each control falls
// back alone), the user's file below XDG_CONFIG_HOME, and the window storing its options
// when a job starts and when it closes. XDG_CONFIG_HOME and HOME point into a temporary
// folder for the whole run, so the user's own settings are never read or written.
#include "app/window_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "tests/app/box_answerer.h"
#include "tests/app/window_values.h"
#include "tests/support/test_support.h"

using tonmerle::MainWindow;
using tonmerle::WindowSettings;
using tonmerle::test::TempDir;

Q_DECLARE_METATYPE(WindowSettings)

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
  // Every option the window shows: its value, on its main window control where it has one
  // and in the settings dialog's field where that shows it.
  const WindowSettings shown = window.OptionSettings();
  tonmerle::SettingsDialog dialog(shown);
  const WindowSettings inDialog = dialog.Settings();
  for (size_t i = 0; i < tonmerle::WINDOW_OPTIONS.size(); ++i) {
    const tonmerle::WindowOption& row = tonmerle::WINDOW_OPTIONS[i];
    const int32_t value = expected.values[i].number;
    QVERIFY2(shown.values[i] == expected.values[i], row.option->name);
    QVERIFY2(inDialog.values[i] == expected.values[i], row.option->name);
    if (auto* slider = qobject_cast<QSlider*>(window.Control(row.control))) {
      const int step = row.option->windowStep;
      QCOMPARE(slider->value(),
               std::clamp((value + step / 2) / step, slider->minimum(), slider->maximum()));
    } else if (row.control != 0) {
      QCOMPARE(window.ComboValue(row.list, row.control), value);
    }
  }
  QCOMPARE(Get<QLabel>(window, 1023)->text(), tonmerle::BitRateText(expected.Number("bitrate")));
  QCOMPARE(Get<QLabel>(window, 1024)->text(),
           tonmerle::ComplexityLabel(expected.Number("complexity")));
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
    "vbr=on\n"
    "tag-charset=CP1252\n"
    "tag=TITLE=Merle\\nARTIST=Amsel\n"
    "loudness=album\n"
    "[decode]\n"
    "format=float32\n"
    "trim=on\n"
    "gain=track\n"
    "[job]\n"
    "jobs=2\n"
    "no-tags=on\n";

WindowSettings AllChanged() {
  WindowSettings options;
  options.toFolder = true;
  options.folder = QStringLiteral("/tmp/out");
  options.skipExisting = true;
  options.SetNumber("bitrate", 64);
  options.SetNumber("complexity", 3);
  options.SetNumber("bandwidth", 16000);
  options.SetNumber("frame", 120);
  options.SetNumber("vbr", 3);
  options.SetText("tag-charset", "CP1252");
  options.SetText("tag", "TITLE=Merle\nARTIST=Amsel");
  options.SetNumber("loudness", tonmerle::LOUDNESS_ALBUM);
  options.SetNumber("format", 5);
  options.SetNumber("trim", 1);
  options.SetNumber("gain", tonmerle::GAIN_TRACK);
  options.SetNumber("jobs", 2);
  options.SetNumber("no-tags", 1);
  return options;
}

// Runs `act` on the settings dialog once the window's button has opened it.
void WithDialog(MainWindow& window, const std::function<void(tonmerle::SettingsDialog*)>& act) {
  bool seen = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<tonmerle::SettingsDialog*>(widget);
      if (dialog == nullptr || !dialog->isVisible() || seen) continue;
      seen = true;
      act(dialog);
    }
  });
  poll.start();
  Get<QPushButton>(window, 1057)->click();
  QVERIFY(seen);
}

QWidget* Field(tonmerle::SettingsDialog* dialog, const char* name) {
  return dialog->Field(*tonmerle::FindOption(name));
}

// Whether the dialog shows a label with the text.
bool Told(tonmerle::SettingsDialog* dialog, const QString& text) {
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    if (label->isVisible() && label->text().contains(text)) return true;
  }
  return false;
}

}  // namespace

class WindowSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void roundTripThroughAFile_data() {
    QTest::addColumn<WindowSettings>("options");
    QTest::newRow("start values") << WindowSettings{};
    QTest::newRow("every value changed") << AllChanged();
    QTest::newRow("every row away from its default") << tonmerle::test::AwayFromDefaults();
    WindowSettings lowest;
    lowest.folder = QStringLiteral("/音楽/live, 2024; \"best\" \\ #1 [a=b]");
    lowest.SetNumber("bitrate", 6);  // the settings dialog's whole range
    lowest.SetNumber("complexity", 0);
    lowest.SetNumber("bandwidth", 8000);
    lowest.SetNumber("frame", 2880);
    lowest.SetNumber("format", 1);
    lowest.SetNumber("jobs", 1);
    lowest.SetText("tag", "COMMENT=live, 2024; \"best\" \\ #1 [a=b]\nCOMMENT=");
    QTest::newRow("lowest rows, a folder QSettings must quote") << lowest;
    WindowSettings highest;
    highest.toFolder = true;  // an empty folder box with the folder radio is a valid state
    highest.SetNumber("bitrate", 512);
    highest.SetNumber("complexity", 10);
    highest.SetNumber("bandwidth", 24000);
    highest.SetNumber("frame", 1920);
    highest.SetNumber("format", 6);
    highest.SetNumber("jobs", 256);
    QTest::newRow("highest rows, empty folder") << highest;
    WindowSettings offSteps;
    offSteps.SetNumber("bitrate", 100);  // between two trackbar positions
    QTest::newRow("bit rate off the trackbar's steps") << offSteps;
  }
  void roundTripThroughAFile() {
    QFETCH(WindowSettings, options);
    // The file of every value changed changes every option the window shows.
    for (size_t i = 0; i < tonmerle::WINDOW_OPTIONS.size(); ++i) {
      QVERIFY2(!(AllChanged().values[i] == WindowSettings{}.values[i]),
               tonmerle::WINDOW_OPTIONS[i].option->name);
    }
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
    QTest::addColumn<QString>("line");   // the key's line as written; empty: line removed
    QTest::addColumn<QString>("field");  // what falls back: an output field or an option
    const struct {
      const char* name;
      const char* key;
      const char* line;
      const char* field;
    } cases[] = {
        {"destination missing", "destination", "", "destination"},
        {"destination unknown", "destination", "destination=desktop", "destination"},
        {"destination a list", "destination", "destination=folder, source", "destination"},
        {"folder missing", "folder", "", "folder"},
        {"folder a variant", "folder", "folder=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)", "folder"},
        {"existing unknown", "existing", "existing=ask", "existing"},
        {"bit rate missing", "bitrate", "", "bitrate"},
        {"bit rate in bit/s", "bitrate", "bitrate=64000", "bitrate"},
        {"bit rate below range", "bitrate", "bitrate=5", "bitrate"},
        {"bit rate above range", "bitrate", "bitrate=513", "bitrate"},
        {"bit rate not a number", "bitrate", "bitrate=fast", "bitrate"},
        {"bit rate with a unit", "bitrate", "bitrate=64kbps", "bitrate"},
        {"complexity below zero", "complexity", "complexity=-1", "complexity"},
        {"complexity eleven", "complexity", "complexity=11", "complexity"},
        {"complexity fraction", "complexity", "complexity=3.5", "complexity"},
        {"bandwidth not in the table", "bandwidth", "bandwidth=44100", "bandwidth"},
        {"bandwidth empty", "bandwidth", "bandwidth=", "bandwidth"},
        {"frame not in the table", "frame", "frame=30", "frame"},
        {"frame as samples", "frame", "frame=120", "frame"},
        {"format unknown", "format", "format=int12", "format"},
        {"format as a number", "format", "format=5", "format"},
        {"vbr unknown", "vbr", "vbr=sometimes", "vbr"},
        {"code page unknown", "tag-charset", "tag-charset=NO-SUCH-PAGE", "tag-charset"},
        {"code page empty", "tag-charset", "tag-charset=", "tag-charset"},
        {"added tag without =", "tag", "tag=TITLE=Merle\\nARTIST", "tag"},
        {"added tag name not ASCII", "tag", "tag=TITLE=Merle\\nKÜNSTLER=Amsel", "tag"},
        {"loudness unknown", "loudness", "loudness=loud", "loudness"},
        {"trim a word", "trim", "trim=maybe", "trim"},
        {"gain as a number", "gain", "gain=3", "gain"},
        {"workers above the most", "jobs", "jobs=257", "jobs"},
        {"workers negative", "jobs", "jobs=-1", "jobs"},
        {"tags switch unknown", "no-tags", "no-tags=2", "no-tags"},
    };
    for (const auto& row : cases) {
      QTest::newRow(row.name) << row.key << row.line << row.field;
    }
  }
  void brokenValueFallsBackAlone() {
    QFETCH(QString, key);
    QFETCH(QString, line);
    QFETCH(QString, field);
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
    if (field == QLatin1String("destination")) {
      expected.toFolder = start.toFolder;
    } else if (field == QLatin1String("folder")) {
      expected.folder = start.folder;
    } else if (field == QLatin1String("existing")) {
      expected.skipExisting = start.skipExisting;
    } else {
      const QByteArray name = field.toLatin1();
      const int index = tonmerle::WindowOptionIndex(*tonmerle::FindOption(name.constData()));
      QVERIFY(index >= 0);
      expected.values[static_cast<size_t>(index)] = start.values[static_cast<size_t>(index)];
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

  // The settings dialog opened by its button: a choice taken with OK is stored at once,
  // shown in the status line while it differs from its default, and restored by the next
  // window; Cancel changes nothing, and a code page iconv does not know keeps the dialog
  // open with the reason.
  void dialogChoicesAreStoredShownAndRestored() {
    TempDir dir;
    const QString file = Native(dir / "tonmerle.conf");
    QSettings settings(file, QSettings::IniFormat);
    auto window = std::make_unique<MainWindow>();
    window->RememberOptionsIn(&settings);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto* status = Get<QLabel>(*window, 1047);
    QCOMPARE(status->text(), QString());

    WithDialog(*window, [&](tonmerle::SettingsDialog* dialog) {
      QCOMPARE(dialog->windowTitle(), QStringLiteral("詳細設定"));
      auto* loudness = qobject_cast<QComboBox*>(Field(dialog, "loudness"));
      loudness->setCurrentIndex(loudness->findData(tonmerle::LOUDNESS_ALBUM));
      qobject_cast<QSpinBox*>(Field(dialog, "bitrate"))->setValue(320);
      auto* charset = qobject_cast<QLineEdit*>(Field(dialog, "tag-charset"));
      charset->setText(QStringLiteral("NO-SUCH-PAGE"));
      dialog->accept();  // refused: the dialog stays
      QVERIFY(dialog->isVisible());
      QVERIFY(Told(dialog, QStringLiteral("NO-SUCH-PAGE")));
      charset->setText(QStringLiteral("CP1252"));
      dialog->accept();
    });
    QCOMPARE(window->OptionSettings().Number("loudness"), tonmerle::LOUDNESS_ALBUM);
    QCOMPARE(Get<QLabel>(*window, 1023)->text(), QStringLiteral("320kbps"));
    QVERIFY2(status->text().contains(QStringLiteral("トラックゲインとアルバムゲイン")),
             qPrintable(status->text()));
    {
      const WindowSettings stored =
          tonmerle::LoadWindowSettings(QSettings(file, QSettings::IniFormat));
      QCOMPARE(stored.Number("loudness"), tonmerle::LOUDNESS_ALBUM);
      QCOMPARE(stored.Number("bitrate"), 320);
      QCOMPARE(stored.Text("tag-charset"), std::string("CP1252"));
    }
    WithDialog(*window, [&](tonmerle::SettingsDialog* dialog) {
      qobject_cast<QCheckBox*>(Field(dialog, "trim"))->setChecked(true);
      dialog->reject();
    });
    QCOMPARE(window->OptionSettings().Number("trim"), 0);

    window.reset();
    MainWindow restarted;
    restarted.RememberOptionsIn(&settings);
    QCOMPARE(restarted.OptionSettings().Number("loudness"), tonmerle::LOUDNESS_ALBUM);
    QCOMPARE(restarted.OptionSettings().Text("tag-charset"), std::string("CP1252"));
    QVERIFY(Get<QLabel>(restarted, 1047)->text().contains(QStringLiteral("アルバム")));
    // Back to the defaults: nothing in the status line.
    restarted.ApplyOptionSettings(WindowSettings{});
    QCOMPARE(Get<QLabel>(restarted, 1047)->text(), QString());
  }

  // Added tags: one NAME=VALUE a line, each checked as the command line checks --tag. A
  // line that check refuses keeps the dialog open, naming the line (numbered as the box
  // shows it) and what the option takes; the lines it takes reach the job's request as its
  // added tags, in order and with upper-case names, and are stored and shown in the
  // status line.
  void addedTagsAreCheckedLineByLine() {
    TempDir dir;
    const QString file = Native(dir / "tonmerle.conf");
    QSettings settings(file, QSettings::IniFormat);
    MainWindow window;
    window.RememberOptionsIn(&settings);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString takes =
        QString::fromStdString(tonmerle::OptionTakes(*tonmerle::FindOption("tag")));
    WithDialog(window, [&](tonmerle::SettingsDialog* dialog) {
      auto* tags = qobject_cast<QPlainTextEdit*>(Field(dialog, "tag"));
      QVERIFY(tags != nullptr);
      const struct {
        const char* lines;
        const char* named;
      } refused[] = {
          {"TITLE=Merle\n\nARTIST", "3行目「ARTIST」"},
          {"=Merle", "1行目「=Merle」"},
          {"TITLE=Merle\nKÜNSTLER=Amsel", "2行目「KÜNSTLER=Amsel」"},
          // Base64, but not of a picture block.
          {"METADATA_BLOCK_PICTURE=bWVybGU=", "1行目「METADATA_BLOCK_PICTURE=bWVybGU=」"},
      };
      for (const auto& bad : refused) {
        tags->setPlainText(QString::fromUtf8(bad.lines));
        dialog->accept();
        QVERIFY2(dialog->isVisible(), bad.lines);
        const QString told = QStringLiteral("追加するタグ: %1は使えません (%2)。")
                                 .arg(QString::fromUtf8(bad.named), takes);
        QVERIFY2(Told(dialog, told), qPrintable(told));
      }
      tags->setPlainText(QStringLiteral("TITLE=Merle\n  \nartist=クロウタドリ\nCOMMENT=\n"));
      dialog->accept();
      QVERIFY(!dialog->isVisible());
    });
    const std::string taken = "TITLE=Merle\nartist=クロウタドリ\nCOMMENT=";
    QCOMPARE(window.OptionSettings().Text("tag"), taken);
    QCOMPARE(tonmerle::LoadWindowSettings(QSettings(file, QSettings::IniFormat)).Text("tag"),
             taken);
    const QString status = Get<QLabel>(window, 1047)->text();
    QVERIFY2(status.contains(QStringLiteral("追加するタグ: TITLE=Merle / artist=クロウタドリ")),
             qPrintable(status));

    tonmerle::EncodeOptions encode;
    tonmerle::DecodeOptions decode;
    window.JobOptions(&encode, &decode);
    const std::vector<tonmerle::TagEntry>& added = encode.extraTags.entries;
    QCOMPARE(added.size(), size_t{3});
    QCOMPARE(added[0].name + "=" + added[0].value, std::string("TITLE=Merle"));
    QCOMPARE(added[1].name + "=" + added[1].value, std::string("ARTIST=クロウタドリ"));
    QCOMPARE(added[2].name + "=" + added[2].value, std::string("COMMENT="));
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
    expected.SetNumber("bitrate", 96);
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
    QCOMPARE(atStart.Number("complexity"), 4);
    QCOMPARE(atStart.skipExisting, true);
    QCOMPARE(atStart.Number("bitrate"), 96);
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
    QCOMPARE(atClose.Number("format"), 3);
    QCOMPARE(atClose.toFolder, true);
    QCOMPARE(atClose.folder, QStringLiteral("/srv/音楽"));
    QCOMPARE(atClose.Number("complexity"), 4);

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
