// The main window on the offscreen platform: layout, texts and tab order, defaults, label
// formats, enabling, and real jobs started by drops with their message boxes answered
// here.
#include "app/main_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "app/app_message.h"
#include "app/option_tables.h"
#include "app/qt_translation.h"
#include "app/settings_dialog.h"
#include "engine/result_text.h"
#include "platform/thread_priority.h"
#include "tags/tag_limits.h"
#include "tests/app/box_answerer.h"
#include "tests/app/window_values.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/opus_info.h"
#include "tests/support/test_support.h"

using tonmerle::MainWindow;
using tonmerle::test::BoxAnswerer;
using tonmerle::test::FilesBelow;
using tonmerle::test::SeenBox;
using tonmerle::test::TempDir;

namespace {

// The limit for waits on whole jobs, in place of the five seconds the QTRY macros allow by
// themselves. It costs nothing when a job is quick, as the macros go on as soon as their condition
// holds.
constexpr int kJobTimeoutMs = 60000;
// The headline of the end box when every item was skipped. Two tests compare with it, one with a
// dropped folder and one with a single file.
const QString kAllSkipped =
    QStringLiteral("出力ファイルが既に存在するため、すべてのファイルをスキップしました。");

// The window's controls as laid out in dialog units, in tab (creation) order.
struct Expected {
  // Compared with the name in the control's meta object, so a subclass with its own Q_OBJECT does
  // not pass as its base class.
  const char* className;
  // The control's object name as a number; -1 stands for a control whose object name is empty.
  int id;
  // UTF-8, as TextOf reads it from the control; empty for the kinds of control TextOf has no text
  // for.
  const char* text;
  // Relative to the window, in dialog units. Scale turns them into pixels, with 4 as the divisor
  // for x and w and 8 for y and h.
  int x, y, w, h;
};
// Row i is compared with the window's child i and the number of rows with the number of children,
// so a new control needs its row at the place where it is created. The ids are those the tests
// below pass to Get and Control: 1012 and 1011 choose the folder in 1013 or the source's own
// folder, 1015 and 1016 overwriting or skipping, 1042 and 1044 are the progress bars, and 1057 to
// 1059 the buttons for settings, abort and exit.
const Expected kLayout[] = {
    {"QGroupBox", -1, "ここにファイルをドロップして下さい", 5, 5, 390, 40},
    {"QLabel", 1047, "", 12, 17, 376, 25},
    {"QGroupBox", -1, "共通オプション", 5, 50, 390, 75},
    {"QLabel", -1, "出力先フォルダ", 10, 77, 60, 11},
    {"QRadioButton", 1012, "出力先を指定する(&C)", 80, 65, 110, 11},
    {"QRadioButton", 1011, "変換元と同じフォルダ(&S)", 200, 65, 110, 11},
    {"QLineEdit", 1013, "", 80, 85, 265, 13},
    {"QPushButton", 1014, "参照(&R)", 355, 85, 35, 15},
    {"QLabel", -1, "上書き設定", 10, 107, 60, 11},
    {"QRadioButton", 1015, "強制上書き(&O)", 80, 105, 110, 11},
    {"QRadioButton", 1016, "変換をスキップ(&K)", 200, 105, 110, 11},
    {"QGroupBox", -1, "エンコードオプション", 5, 135, 280, 90},
    {"QLabel", -1, "ビットレート", 10, 157, 50, 11},
    {"QSlider", 1021, "", 70, 154, 150, 15},
    {"QLabel", 1023, "128kbps", 230, 157, 50, 11},
    {"QLabel", -1, "変換品質", 10, 177, 50, 11},
    {"QSlider", 1022, "", 70, 174, 150, 15},
    {"QLabel", 1024, "10(最高音質)", 230, 177, 50, 11},
    {"QLabel", -1, "バンド幅", 10, 197, 38, 11},
    {"QComboBox", 1025, "", 55, 195, 110, 15},
    {"QLabel", -1, "フレーム時間", 176, 197, 50, 11},
    {"QComboBox", 1026, "", 235, 195, 45, 15},
    {"QGroupBox", -1, "デコードオプション", 290, 135, 100, 90},
    {"QLabel", -1, "出力形式", 300, 156, 40, 11},
    {"QComboBox", 1031, "", 300, 170, 80, 15},
    {"QLabel", 1041, "", 15, 238, 370, 11},
    {"QLabel", -1, "ファイル", 10, 257, 40, 11},
    {"QProgressBar", 1042, "", 60, 252, 290, 15},
    {"QLabel", 1043, "", 360, 257, 30, 11},
    {"QLabel", -1, "全体", 10, 277, 40, 11},
    {"QProgressBar", 1044, "", 60, 273, 290, 15},
    {"QLabel", 1045, "", 360, 277, 30, 11},
    {"QPushButton", 1057, "詳細設定…", 5, 295, 100, 20},
    {"QPushButton", 1058, "中断(&A)", 180, 295, 100, 20},
    {"QPushButton", 1059, "終了(&X)", 290, 295, 100, 20},
};

// Radio buttons and push buttons both go through QAbstractButton. Sliders, combo boxes and
// progress bars match no branch and give an empty string, which is why their rows in kLayout have
// an empty text.
QString TextOf(QWidget* widget) {
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  return QString();
}

// Dialog units to pixels the way the dialog manager does it, from the window's font.
struct Units {
  // In pixels: x is the average width of a character, y the height of the font.
  int x, y;
};
// The average is taken over 52 letters and rounded to the nearest pixel in whole numbers: a width
// of 364 gives 364 / 26 = 14, then 15 / 2 = 7; a width of 390 gives 15, then 16 / 2 = 8, for a
// true average of 7.5.
Units UnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(width / 26 + 1) / 2, metrics.height()};
}
// Rounds to the nearest pixel, halves away from zero. With a base of 7 and a divisor of 4, a width
// of 390 units is 682.5 and becomes 683.
int Scale(int value, int base, int divisor) {
  return static_cast<int>(std::lround(static_cast<double>(value) * base / divisor));
}

// Finds a control by its id and checks its type. A missing control and one of another class both
// end the whole run through qFatal, so the tests use the result without a null check.
template <typename T>
T* Get(MainWindow& window, int id) {
  T* control = qobject_cast<T*>(window.Control(id));
  if (control == nullptr) qFatal("control %d missing", id);
  return control;
}

// Writes a sine of 440 Hz with the default WavSpec. The length is in frames: 48000 are one second
// at 48 kHz. False when the file could not be written.
bool WriteTone(const std::filesystem::path& path, uint32_t frames) {
  tonmerle::test::WavSpec spec;
  return tonmerle::test::WriteWav(path, spec, frames, tonmerle::test::Sine(440.0, spec.rate));
}

// Sends the drag to the window itself; DropOn below sends it to a control. Both events are handled
// before sendEvent returns, so the MIME data can live on the stack. A failed QVERIFY leaves only
// this helper: the test is marked as failed, but its next lines still run.
void Drop(MainWindow& window, const QStringList& paths) {
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  QMimeData mime;
  mime.setUrls(urls);
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
  QVERIFY(drop.isAccepted());
}

// The path's bytes are read as UTF-8, so the result compares equal to texts the window shows for
// the same path.
QString Native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A drag over `target` (any control of the window) and a drop on it, as the platform
// delivers them: enter, move, drop, each sent to the control.
void DropOn(QWidget* target, const QStringList& paths) {
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  // File managers offer the addresses as plain text too, which a text box would take.
  QMimeData mime;
  // The URLs must be set for the window to find local files; the text set below is the bait for a
  // text box.
  mime.setUrls(urls);
  QStringList addresses;
  for (const QUrl& url : urls) addresses << url.toString();
  mime.setText(addresses.join(QLatin1Char('\n')));
  const QPoint at = target->rect().center();
  // The enter has to come first: Qt remembers the widget that accepted it, which may be a parent
  // of the target, and hands the move and the drop to that widget.
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QVERIFY(enter.isAccepted());
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QVERIFY(move.isAccepted());
  // The drop takes its position as QPointF, the two events before it as QPoint. All three use the
  // middle of the target, in the target's own coordinates.
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QVERIFY(drop.isAccepted());
}

// Six files of 30 seconds: a job long enough to be interrupted by the test.
QStringList LongDrop(const TempDir& dir) {
  QStringList drop;
  // When the first file cannot be written the list comes back empty, which the callers check
  // before they drop it.
  if (!WriteTone(dir / "long0.wav", 48000 * 30)) return drop;
  drop << Native(dir / "long0.wav");
  for (int i = 1; i < 6; ++i) {
    const auto path = dir / ("long" + std::to_string(i) + ".wav");
    // The tone is computed once and copied five times, which is quicker than writing it anew. A
    // copy that fails throws.
    std::filesystem::copy_file(dir / "long0.wav", path);
    drop << Native(path);
  }
  return drop;
}

// Every file below `folder`, by its place, with its bytes.
std::map<std::string, std::vector<unsigned char>> Snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<unsigned char>> files;
  // The names are relative to the folder, so comparing two snapshots finds an added, a missing, a
  // renamed and a changed file alike.
  for (const std::string& name : FilesBelow(folder)) {
    files[name] = tonmerle::test::ReadFileBytes(folder / name);
  }
  return files;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase before all others. A
// slot whose name ends in _data fills a table, and the slot of the same name without it then runs
// once for each row. Each test makes its own window, with the folders and the answerer it needs,
// so none depends on what an earlier one left. Functions under plain `private:` are helpers that
// Qt Test does not run by itself.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Converts four sources beside themselves, two WAV and two Opus files with endings in mixed
  // case, then drops the same folder twice more and compares every byte with the state after the
  // first job. It is called with an ordinary folder and with an exFAT volume.
  void ReDropsChangeNothing(const std::filesystem::path& music) {
    std::filesystem::create_directories(music);
    tonmerle::test::WavSpec recorder;
    // On a volume that does not tell case apart, B.wav and B.WAV are one file, so a decode of B's
    // output to that name would replace the recording.
    recorder.rate = 44100;
    QVERIFY(tonmerle::test::WriteWav(music / "B.WAV", recorder, 44100,
                                     tonmerle::test::Sine(440.0, 44100)));
    QVERIFY(WriteTone(music / "a.wav", 4800));
    QVERIFY(tonmerle::test::MakeOpusFile(music / "c.opus", 4800));
    QVERIFY(tonmerle::test::MakeOpusFile(music / "sub/D.Opus", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Outputs go beside the sources, so that the next drop of the folder finds both.
    Get<QRadioButton>(window, 1011)->click();
    Get<QRadioButton>(window, 1015)->click();
    Drop(window, {Native(music)});
    // The end box is recorded while the job is still being wound up, so the next line waits until
    // it is gone. The tests below keep to this order before they look at files or drop again.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QTRY_VERIFY(!window.JobRunning());
    const std::map<std::string, std::vector<unsigned char>> converted = Snapshot(music);
    // Four sources and one output for each. Without this check a first job that converted nothing
    // would make the comparisons below pass.
    QCOMPARE(converted.size(), size_t{8});

    // The first round still overwrites, as chosen above; the second clicks 1016 and skips.
    for (int skipping = 0; skipping < 2; ++skipping) {
      if (skipping) Get<QRadioButton>(window, 1016)->click();
      Drop(window, {Native(music)});
      // The answerer keeps the boxes of all jobs: one from the first conversion, so two after the
      // first round here and three after the second.
      QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2 + skipping, kJobTimeoutMs);
      QTRY_VERIFY(!window.JobRunning());
      QVERIFY2(Snapshot(music) == converted, skipping ? "skipping" : "overwriting");
    }
  }

 private slots:
  void initTestCase() {
    // Tests of the Yes/No boxes need Qt's Japanese button texts.
    QVERIFY(tonmerle::InstallQtJapaneseTranslation(&translator_));
  }

  // Compares the window with the layout table: title, font, fixed size, then each control's class,
  // object name, text and place. The pixels are worked out from the font the window really has, so
  // the test holds for whichever Gothic font is installed.
  void layoutTextsAndWindow() {
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Tonmerle Version 0.02"));
    // QFontInfo tells the font that was found, not the one asked for, so a substitute of another
    // family shows up here.
    const QString family = QFontInfo(window.font()).family();
    QVERIFY2(
        family.contains(QStringLiteral("Gothic")) || family.contains(QStringLiteral("ゴシック")),
        qPrintable(family));
    QCOMPARE(window.font().pointSize(), 9);

    const Units units = UnitsOf(window.font());
    QVERIFY(units.x > 0 && units.y > 0);
    // The window's client area is 400 by 320 dialog units. Equal minimum and maximum sizes keep it
    // from being resized.
    const QSize client(Scale(400, units.x, 4), Scale(320, units.y, 8));
    QCOMPARE(window.size(), client);
    QCOMPARE(window.minimumSize(), client);
    QCOMPARE(window.maximumSize(), client);

    // Children come in the order they were created, unless one was raised or lowered since. Only
    // direct children count, as combo boxes have widgets of their own inside.
    QList<QWidget*> controls = window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(controls.size(), static_cast<qsizetype>(std::size(kLayout)));
    for (size_t i = 0; i < std::size(kLayout); ++i) {
      const Expected& expected = kLayout[i];
      QWidget* control = controls[static_cast<qsizetype>(i)];
      const QString where = QStringLiteral("control %1 (%2)").arg(i).arg(expected.id);
      QVERIFY2(QString::fromLatin1(control->metaObject()->className()) ==
                   QLatin1String(expected.className),
               qPrintable(where));
      // An object name is expected only where the table gives an id; arg() below prints -1 for the
      // others, so the index is what tells those apart in a failure.
      QCOMPARE(control->objectName(), expected.id == -1 ? QString() : QString::number(expected.id));
      QCOMPARE(TextOf(control), QString::fromUtf8(expected.text));
      const QRect want(Scale(expected.x, units.x, 4), Scale(expected.y, units.y, 8),
                       Scale(expected.w, units.x, 4), Scale(expected.h, units.y, 8));
      const QRect got = control->geometry();
      // One pixel either way is allowed for a different order of rounding in the window.
      QVERIFY2(std::abs(got.x() - want.x()) <= 1 && std::abs(got.y() - want.y()) <= 1 &&
                   std::abs(got.width() - want.width()) <= 1 &&
                   std::abs(got.height() - want.height()) <= 1,
               qPrintable(where));
    }
  }

  // Follows the focus chain once around and lists the controls the Tab key would stop at.
  void tabOrderFollowsTheTemplate() {
    MainWindow window;
    // Enable the folder box and the browse button, which are tab stops too.
    Get<QRadioButton>(window, 1012)->click();
    // The abort button is disabled without a job and would be passed over. It is enabled by hand,
    // as no job is needed for the order.
    Get<QPushButton>(window, 1058)->setEnabled(true);
    QList<int> order;
    QWidget* widget = &window;
    // The chain is a ring that comes back to the window, which ends the loop. The bound of 200
    // steps is there in case it does not.
    for (int guard = 0; guard < 200; ++guard) {
      widget = widget->nextInFocusChain();
      if (widget == &window) break;
      // The chain also runs through widgets inside the controls, whose parent is not the window.
      // Controls without Qt::TabFocus, such as labels, are left out as well.
      if (widget->parentWidget() == &window && (widget->focusPolicy() & Qt::TabFocus) &&
          widget->isEnabled()) {
        order << widget->objectName().toInt();
      }
    }
    // The radio buttons 1011, 1012, 1015 and 1016 are enabled but not expected here: Tab must pass
    // them by.
    QCOMPARE(order, (QList<int>{1013, 1014, 1021, 1022, 1025, 1026, 1031, 1057, 1058, 1059}));
  }

  // The state of a new window before anything is touched: the choices, the ranges and positions of
  // the sliders, the rows of the combo boxes and what is enabled.
  void defaults() {
    MainWindow window;
    QVERIFY(Get<QRadioButton>(window, 1011)->isChecked());
    QVERIFY(!Get<QRadioButton>(window, 1012)->isChecked());
    QVERIFY(Get<QRadioButton>(window, 1015)->isChecked());
    QVERIFY(!Get<QRadioButton>(window, 1016)->isChecked());
    // All four radio buttons are children of the window itself, not of their group boxes. With
    // auto-exclusion on, Qt would treat them as one group, and choosing 1016 would uncheck 1011.
    for (int id : {1011, 1012, 1015, 1016})
      QVERIFY(!Get<QRadioButton>(window, id)->autoExclusive());

    // The slider moves in steps of 8 kbps: position 2 is 16, position 16 is 128 and position 24 is
    // 192.
    auto* bitRate = Get<QSlider>(window, 1021);
    QCOMPARE(bitRate->minimum(), 2);
    QCOMPARE(bitRate->maximum(), 24);
    QCOMPARE(bitRate->value(), 16);
    QCOMPARE(bitRate->orientation(), Qt::Horizontal);
    QCOMPARE(bitRate->tickPosition(), QSlider::NoTicks);
    auto* complexity = Get<QSlider>(window, 1022);
    QCOMPARE(complexity->minimum(), 1);
    QCOMPARE(complexity->maximum(), 10);
    QCOMPARE(complexity->value(), 10);
    QCOMPARE(Get<QLabel>(window, 1023)->text(), QStringLiteral("128kbps"));
    QCOMPARE(Get<QLabel>(window, 1024)->text(), QStringLiteral("10(最高音質)"));

    // Each row has the box's id, its items from top to bottom and the one selected at the start.
    // The order matters, as Qt numbers the items by it.
    const struct {
      int id;
      QStringList items;
      QString current;
    } combos[] = {
        {1025,
         {"FullBand (48kHz)", "SuperWideBand (24kHz)", "WideBand (16kHz)", "MediumBand (12kHz)",
          "NarrowBand (8KHz)"},
         "FullBand (48kHz)"},
        {1026, {"2.5ms", "5ms", "10ms", "20ms", "40ms", "60ms"}, "20ms"},
        {1031,
         {"8bit整数", "16bit整数", "24bit整数", "32bit整数", "32bit浮動小数", "64bit浮動小数"},
         "16bit整数"},
    };
    for (const auto& combo : combos) {
      auto* box = Get<QComboBox>(window, combo.id);
      QVERIFY(!box->isEditable());
      QStringList items;
      for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
      QCOMPARE(items, combo.items);
      QCOMPARE(box->currentText(), combo.current);
    }
    // ComboValue gives the value the table has for the selected row, not the row's index: 48000
    // for full band, 960 samples for 20 ms at 48 kHz and 2 for 16-bit integers.
    QCOMPARE(window.ComboValue(tonmerle::BANDWIDTH_OPTIONS, 1025), 48000);
    QCOMPARE(window.ComboValue(tonmerle::FRAME_DURATION_OPTIONS, 1026), 960);
    QCOMPARE(window.ComboValue(tonmerle::OUTPUT_FORMAT_OPTIONS, 1031), 2);

    // The bars count hundredths of a percent, so half is 5000. The percentage stands in a label
    // beside each bar, hence no text on the bar itself.
    for (int id : {1042, 1044}) {
      auto* bar = Get<QProgressBar>(window, id);
      QCOMPARE(bar->minimum(), 0);
      QCOMPARE(bar->maximum(), 10000);
      QVERIFY(!bar->isTextVisible());
      QVERIFY(!bar->isEnabled());
      QCOMPARE(bar->value(), 0);
    }
    for (int id : {1041, 1043, 1045, 1047}) QCOMPARE(Get<QLabel>(window, id)->text(), QString());
    // The folder box and the browse button follow 1012, which is not chosen at the start; the
    // abort button waits for a job. Exit is open at any time.
    QVERIFY(!window.Control(1013)->isEnabled());
    QVERIFY(!window.Control(1014)->isEnabled());
    QVERIFY(!window.Control(1058)->isEnabled());
    QVERIFY(window.Control(1059)->isEnabled());
    QVERIFY(!window.JobRunning());
    // The program's icon is compiled in.
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(!window.windowIcon().pixmap(32, 32).isNull());
  }

  // Checks how values and rows are matched in both directions, with a value no row has and with no
  // row selected.
  void comboTables() {
    MainWindow window;
    // An unknown value selects nothing and says so.
    QCOMPARE(window.SelectComboValue(tonmerle::FRAME_DURATION_OPTIONS, 1000, 1026), 0);
    // A value that was not found leaves the selection where it was, here at the default.
    QCOMPARE(Get<QComboBox>(window, 1026)->currentText(), QStringLiteral("20ms"));
    // 2880 samples are 60 ms at 48 kHz, the last row; the return value of 1 says that the row was
    // found.
    QCOMPARE(window.SelectComboValue(tonmerle::FRAME_DURATION_OPTIONS, 2880, 1026), 1);
    QCOMPARE(window.ComboValue(tonmerle::FRAME_DURATION_OPTIONS, 1026), 2880);
    // Nothing selected reads as the first row.
    Get<QComboBox>(window, 1031)->setCurrentIndex(-1);
    // 1 is the value of the first row, 8-bit integers.
    QCOMPARE(window.ComboValue(tonmerle::OUTPUT_FORMAT_OPTIONS, 1031), 1);
  }

  // The two ends of the slider and its default. The label keeps its width by padding the number
  // with spaces.
  void bitRateLabel_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("label");
    QTest::newRow("lowest pads to three places") << 2 << QStringLiteral(" 16kbps");
    QTest::newRow("default") << 16 << QStringLiteral("128kbps");
    QTest::newRow("highest") << 24 << QStringLiteral("192kbps");
  }
  void bitRateLabel() {
    QFETCH(int, position);
    QFETCH(QString, label);
    MainWindow window;
    // A slider set to the value it already has sends no valueChanged, and the label would not be
    // written. So it goes to 2 first, or to 3 for the row that tests 2; the second call is then a
    // change in every row, the default of 16 included.
    Get<QSlider>(window, 1021)->setValue(2 + (position == 2 ? 1 : 0));  // force a change
    Get<QSlider>(window, 1021)->setValue(position);
    QCOMPARE(Get<QLabel>(window, 1023)->text(), label);
    // The function behind the label is checked by itself too, so a failure tells a wrong text from
    // a label that was not updated.
    QCOMPARE(tonmerle::BitRateLabel(position), label);
  }

  // Only the two ends have words after the number. The number is padded to two places.
  void complexityLabel_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("label");
    QTest::newRow("fastest") << 1 << QStringLiteral(" 1(最高速)");
    QTest::newRow("middle has no words") << 5 << QStringLiteral(" 5");
    QTest::newRow("best quality") << 10 << QStringLiteral("10(最高音質)");
  }
  void complexityLabel() {
    QFETCH(int, position);
    QFETCH(QString, label);
    MainWindow window;
    // The same detour as for the bit rate: the slider starts at 10, so the row for 10 goes by way
    // of 9. For 1 and 5 the first call changes nothing and the second does.
    Get<QSlider>(window, 1022)->setValue(position == 10 ? 9 : 10);
    Get<QSlider>(window, 1022)->setValue(position);
    QCOMPARE(Get<QLabel>(window, 1024)->text(), label);
  }

  // Fractions with the label, the bar position and the enabled state they must give. A fraction
  // that is no number or is below zero means that there is nothing to show.
  void showProgress_data() {
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("enabled");
    // Volatile keeps the compiler from working out zero / zero itself: the value is made at run
    // time, as it is for a job that has done 0 of 0, and is not a number.
    volatile double zero = 0.0;
    QTest::newRow("half") << 0.5 << QStringLiteral(" 50%") << 5000 << true;
    // 0.99996 is 99.996 percent, which the label rounds to 100; on the bar it is 9999.6, which is
    // cut to 9999, so the bar is full only at the true end.
    QTest::newRow("label rounds, bar cuts") << 0.99996 << QStringLiteral("100%") << 9999 << true;
    QTest::newRow("zero") << 0.0 << QStringLiteral("  0%") << 0 << true;
    // Any comparison with this value is false, so a plain test for "less than zero" does not catch
    // it; this row and the next need separate care.
    QTest::newRow("0 of 0 blanks") << zero / zero << QString() << 0 << false;
    QTest::newRow("negative blanks") << -1.0 << QString() << 0 << false;
  }
  void showProgress() {
    QFETCH(double, fraction);
    QFETCH(QString, label);
    QFETCH(int, position);
    QFETCH(bool, enabled);
    MainWindow window;
    window.ShowProgress(1042, 1043, 0.25);  // start from a shown state
    window.ShowProgress(1042, 1043, fraction);
    QCOMPARE(Get<QLabel>(window, 1043)->text(), label);
    QCOMPARE(Get<QProgressBar>(window, 1042)->value(), position);
    QCOMPARE(Get<QProgressBar>(window, 1042)->isEnabled(), enabled);
  }

  // Clicks through both pairs of radio buttons with a real mouse event. As Qt's own exclusion is
  // off, the window has to uncheck the partner itself, keep the pairs apart and let the folder box
  // and the browse button follow.
  void radiosAndFolderBox() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* chosen = Get<QRadioButton>(window, 1012);
    auto* same = Get<QRadioButton>(window, 1011);
    QTest::mouseClick(chosen, Qt::LeftButton);
    QVERIFY(chosen->isChecked() && !same->isChecked());
    QVERIFY(window.Control(1013)->isEnabled() && window.Control(1014)->isEnabled());
    // Clicking the checked radio again keeps it checked.
    QTest::mouseClick(chosen, Qt::LeftButton);
    QVERIFY(chosen->isChecked() && !same->isChecked());
    QTest::mouseClick(same, Qt::LeftButton);
    QVERIFY(same->isChecked() && !chosen->isChecked());
    QVERIFY(!window.Control(1013)->isEnabled() && !window.Control(1014)->isEnabled());

    QTest::mouseClick(Get<QRadioButton>(window, 1016), Qt::LeftButton);
    QVERIFY(Get<QRadioButton>(window, 1016)->isChecked());
    QVERIFY(!Get<QRadioButton>(window, 1015)->isChecked());

    // Disabling takes the folder box along even with 1012 checked.
    QTest::mouseClick(chosen, Qt::LeftButton);
    window.EnableOptionControls(false);
    for (int id : {1011, 1012, 1013, 1014, 1015, 1016, 1021, 1022, 1025, 1026, 1031}) {
      QVERIFY2(!window.Control(id)->isEnabled(), qPrintable(QString::number(id)));
    }
    // Enabling again has to look at the radio buttons: the folder box comes back only because 1012
    // is still checked.
    window.EnableOptionControls(true);
    QVERIFY(window.Control(1013)->isEnabled());
  }

  // A QDialog closes on Escape and presses a default button on Enter. This window must do neither,
  // so that a stray key does not end a job.
  void escapeAndEnterDoNothing() {
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The hardest case for Enter: the focus is on the exit button itself.
    window.Control(1059)->setFocus();
    QTest::keyClick(window.Control(1059), Qt::Key_Return);
    QTest::keyClick(window.Control(1059), Qt::Key_Enter);
    QTest::keyClick(&window, Qt::Key_Escape);
    // The answerer looks every 10 ms, so within 50 ms it would have found a box that a key had
    // opened.
    QTest::qWait(50);
    QVERIFY(window.isVisible());
    QVERIFY(answerer.seen.isEmpty());
  }

  // Opens the folder dialog from the browse button and has it rejected: it must start in the
  // folder typed in, and the text must stay as it was.
  void browseCancelledKeepsTheText() {
    BoxAnswerer answerer;
    TempDir dir;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QRadioButton>(window, 1012)->click();
    Get<QLineEdit>(window, 1013)->setText(Native(dir.path()));
    QString title;
    QString start;
    // Called by the answerer's timer from inside the dialog's event loop, just before the dialog
    // is rejected.
    answerer.onFolderDialog = [&](QFileDialog* dialog) {
      title = dialog->windowTitle();
      start = dialog->directory().absolutePath();
    };
    // The checks follow without a wait, so click() must not return before the dialog has closed.
    Get<QPushButton>(window, 1014)->click();
    QCOMPARE(title, QStringLiteral("出力するフォルダを選択する"));
    QCOMPARE(start, Native(dir.path()));
    QCOMPARE(Get<QLineEdit>(window, 1013)->text(), Native(dir.path()));
  }

  // The plain case from end to end: a drop of two WAV files among things that are not converted,
  // the window's state while the end box is open, the texts and counts of the box, and the state
  // after it.
  void dropRunsAJobToTheCompletionBox() {
    TempDir in;
    TempDir out;
    QVERIFY(WriteTone(in / "one.wav", 48000));
    QVERIFY(WriteTone(in / "two.wav", 24000));
    // An ending that the program does not convert.
    QVERIFY(tonmerle::test::WriteFileBytes(in / "notes.txt", {'x'}));
    std::filesystem::create_directory(in / "folder.wav");  // a folder is left out
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QRadioButton>(window, 1012)->click();
    Get<QLineEdit>(window, 1013)->setText(Native(out.path()));
    bool optionsDisabled = false;
    bool abortEnabled = false;
    answerer.onBox = [&](const SeenBox&) {
      // At the time of the box the job's state is still on display: every option the
      // window shows is out of reach, on its own control or behind the settings button.
      optionsDisabled = !window.Control(1013)->isEnabled();
      // Goes through the whole table of options, so a new option is checked here without a change
      // to the test. One control that is still enabled turns the answer back to false.
      for (const tonmerle::WindowOption& shown : tonmerle::WINDOW_OPTIONS) {
        if (shown.control != 0 && window.Control(shown.control)->isEnabled()) {
          optionsDisabled = false;
        }
        // An option with a window label is set in the settings dialog, so what has to be out of
        // reach is the button that opens it.
        if (shown.option->windowLabel != nullptr && window.Control(1057)->isEnabled()) {
          optionsDisabled = false;
        }
      }
      abortEnabled = window.Control(1058)->isEnabled();
    };
    Drop(window, {Native(in / "one.wav"), Native(in / "notes.txt"), Native(in / "folder.wav"),
                  Native(in / "two.wav")});
    // The lambda above has run once `seen` holds the box and the event loop has come back here, so
    // its results can be read.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    const SeenBox box = answerer.seen.first();
    QCOMPARE(box.text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(box.title, QStringLiteral("作業完了"));
    // The text file is of another kind: counted, not named. The folder named like a WAV
    // file is walked as a folder and holds nothing.
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.informative,
             QStringLiteral("変換 2件、スキップ 0件、失敗 0件\n対象外のファイル 1件"));
    QCOMPARE(box.detail, QString());
    QVERIFY(optionsDisabled);
    QVERIFY(abortEnabled);
    // Only after the box is answered does the window go back to rest: options enabled again, the
    // folder box with them as 1012 is still chosen, abort and the bar disabled.
    QTRY_VERIFY(!window.JobRunning() && window.Control(1021)->isEnabled());
    QVERIFY(window.Control(1013)->isEnabled());
    QVERIFY(!window.Control(1058)->isEnabled());
    QVERIFY(!Get<QProgressBar>(window, 1044)->isEnabled());
    QCOMPARE(Get<QLabel>(window, 1041)->text(), QString());

    std::set<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      written.insert(entry.path().filename().string());
    }
    // The whole content of the output folder is compared, so a file left over from the work would
    // fail the test too.
    QCOMPARE(written, (std::set<std::string>{"one.opus", "two.opus"}));
    const auto bytes = tonmerle::test::ReadFileBytes(out / "one.opus");
    // Every Ogg page begins with "OggS".
    QVERIFY(bytes.size() > 100 && std::string(bytes.begin(), bytes.begin() + 4) == "OggS");
    QCOMPARE(answerer.seen.size(), 1);
  }

  // The window carries tags both ways: a WAV file's INFO title reaches the Ogg Opus
  // comment header, and back into the decoded WAV file after its data chunk.
  void tagsTravelThroughTheWindow() {
    TempDir in;
    QVERIFY(WriteTone(in / "tagged.wav", 48000));
    std::vector<unsigned char> wav = tonmerle::test::ReadFileBytes(in / "tagged.wav");
    // A LIST chunk built by hand. Its size, 0x12 or 18, counts "INFO" (4), the id INAM (4), the
    // size of the text (4) and "Merle" with its NUL (6); the eight bytes of the chunk's own header
    // make 26. The length is given because the literal contains NUL bytes, at the first of which a
    // plain constructor would stop.
    const std::string info("LIST\x12\0\0\0INFOINAM\x06\0\0\0Merle\0", 26);
    wav.insert(wav.end(), info.begin(), info.end());
    // The RIFF size at byte 4 counts all that follows the first eight bytes, little-endian. It has
    // to grow with the appended chunk, or the chunk would lie outside the file's stated end.
    const auto riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    QVERIFY(tonmerle::test::WriteFileBytes(in / "tagged.wav", wav));
    BoxAnswerer answerer;
    MainWindow window;
    Drop(window, {Native(in / "tagged.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QTRY_VERIFY(!window.JobRunning());
    const auto opus = tonmerle::test::ReadFileBytes(in / "tagged.opus");
    // Ogg Opus keeps its comments as plain NAME=value text, so a search through the bytes is
    // enough.
    QVERIFY(std::string(opus.begin(), opus.end()).find("TITLE=Merle") != std::string::npos);

    // The source is removed so that the tagged.wav read below can only be the decoded one.
    std::filesystem::remove(in / "tagged.wav");
    Drop(window, {Native(in / "tagged.opus")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QTRY_VERIFY(!window.JobRunning());
    const auto decoded = tonmerle::test::ReadFileBytes(in / "tagged.wav");
    const std::string text(decoded.begin(), decoded.end());
    QVERIFY(text.find("INAM") != std::string::npos && text.find("Merle") != std::string::npos);
  }

  // A drop in which nothing can be converted starts no job. It ends in a warning with a count, and
  // the window is ready again.
  void dropWithNothingToConvertWarns() {
    TempDir in;
    QVERIFY(tonmerle::test::WriteFileBytes(in / "notes.txt", {'x'}));
    BoxAnswerer answerer;
    MainWindow window;
    Drop(window, {Native(in / "notes.txt")});
    QTRY_COMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換対象のアイテムがありません。"));
    QCOMPARE(answerer.seen[0].title, QStringLiteral("警告"));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Information);
    QCOMPARE(answerer.seen[0].informative, QStringLiteral("対象外のファイル 1件"));
    QVERIFY(!window.JobRunning());
    QTRY_VERIFY(window.Control(1021)->isEnabled());
  }

  // Drops that come while a drop is collected, while its job runs and while its end box
  // is open each wait their turn, are shown in the status line, and convert afterwards in
  // the order they came; the drags are real drag events, each accepted.
  void dropsWhileBusyWaitTheirTurn() {
    TempDir in;
    const QStringList drop = LongDrop(in);
    QVERIFY(!drop.isEmpty());
    QVERIFY(WriteTone(in / "second.wav", 4800));
    std::filesystem::create_directory(in / "third");
    QVERIFY(WriteTone(in / "third" / "inside.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* status = Get<QLabel>(window, 1047);
    // Two workers: the six long files take a few seconds.
    tonmerle::WindowSettings one = window.OptionSettings();
    one.SetNumber("jobs", 1);
    window.ApplyOptionSettings(one);
    Drop(window, {drop.first()});
    QTRY_VERIFY_WITH_TIMEOUT(window.JobRunning(), kJobTimeoutMs);
    // A progress bar and a combo box are the targets here: a drop has to reach the window from any
    // of its controls, also while the job has the options disabled.
    DropOn(window.Control(1044), {Native(in / "second.wav")});
    QTRY_COMPARE(window.WaitingDrops(), 1);
    // The waiting drop is told in the last line of the status label; a single file is named by its
    // whole path.
    QCOMPARE(status->text().split('\n').last(),
             QStringLiteral("次の変換: 1個のファイル (%1)").arg(Native(in / "second.wav")));
    DropOn(window.Control(1025), {Native(in / "third")});
    QTRY_COMPARE(window.WaitingDrops(), 2);
    // With two drops waiting, the line still tells of the next one and only counts the rest.
    QVERIFY2(status->text().endsWith(QStringLiteral("、その後1件")), qPrintable(status->text()));
    // One end box for each of the three drops: the first job is neither extended nor cut short by
    // the later ones.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, kJobTimeoutMs);
    for (const SeenBox& box : answerer.seen) {
      QCOMPARE(box.text, QStringLiteral("変換作業が完了しました。"));
    }
    QTRY_VERIFY(!window.JobRunning() && window.WaitingDrops() == 0);
    QVERIFY(std::filesystem::exists(in / "long0.opus"));
    QVERIFY(std::filesystem::exists(in / "second.opus"));
    // The dropped folder was walked when its turn came, and its output lies beside its source.
    QVERIFY(std::filesystem::exists(in / "third" / "inside.opus"));
    QVERIFY(!status->text().contains(QStringLiteral("次の変換")));
  }

  // A drag that carries no local file is refused, not accepted and dropped.
  void dragWithoutLocalFilesIsRefused() {
    MainWindow window;
    QMimeData mime;
    // A URL whose scheme is not "file" has no local path.
    mime.setUrls({QUrl(QStringLiteral("https://example.org/a.wav"))});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Cleared by hand, so that isAccepted() below tells what the window decided and not the state
    // the event was made with.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(&window, &enter);
    QVERIFY(!enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(&window, &drop);
    QVERIFY(!drop.isAccepted());
    // The refused drop must not have been put in the queue or started a search for files either.
    QCOMPARE(window.WaitingDrops(), 0);
    QVERIFY(!window.CollectingFiles());
  }

  // Aborts a job twice, with No and then with Yes, while another drop waits. Four boxes are
  // expected: the question answered No, the question answered Yes, the notice of the stopped job,
  // and the end box of the waiting drop. The last two have no queued answer and get Ok.
  void abortAnsweredNoThenYes() {
    TempDir in;
    const QStringList drop = LongDrop(in);
    QVERIFY(!drop.isEmpty());
    BoxAnswerer answerer;
    answerer.Queue(QMessageBox::No);
    answerer.Queue(QMessageBox::Yes);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // DropFiles is called directly, as the drag events are covered by other tests.
    window.DropFiles(drop);
    QTRY_VERIFY(window.JobRunning());
    // A drop while the job runs waits its turn, and runs after the stopped job.
    QVERIFY(WriteTone(in / "extra.wav", 4800));
    // The sources of the first drop are long enough for this one to arrive while they are being
    // encoded.
    window.DropFiles({Native(in / "extra.wav")});

    Get<QPushButton>(window, 1058)->click();
    QTRY_COMPARE(answerer.seen.size(), 1);
    const SeenBox question = answerer.seen[0];
    QCOMPARE(question.text, QStringLiteral("変換を中止します。よろしいですか？"));
    QCOMPARE(question.title, QStringLiteral("中止確認"));
    QCOMPARE(question.icon, QMessageBox::Question);
    // These are the texts of Qt's own translation, installed in initTestCase. A button text may
    // carry a mnemonic besides, so the words are only searched for.
    QVERIFY(question.buttons.join(' ').contains(QStringLiteral("はい")));
    QVERIFY(question.buttons.join(' ').contains(QStringLiteral("いいえ")));
    QVERIFY(window.JobRunning());  // No: the job goes on

    Get<QPushButton>(window, 1058)->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 4, kJobTimeoutMs);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換を中止します。よろしいですか？"));
    QCOMPARE(answerer.seen[3].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[2].text, QStringLiteral("変換作業は中断されました。"));
    QCOMPARE(answerer.seen[2].title, QStringLiteral("作業中断"));
    QCOMPARE(answerer.seen[2].icon, QMessageBox::Warning);
    QTRY_VERIFY(!window.JobRunning() && window.Control(1021)->isEnabled());
    QVERIFY(!window.Control(1058)->isEnabled());

    // The stopped item left nothing behind; later items were never started.
    int outputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(in.path())) {
      const std::string name = entry.path().filename().string();
      // Belongs to the drop that waited, which was converted in full.
      if (name == "extra.opus") continue;
      if (entry.path().extension() == ".opus") {
        ++outputs;
        QVERIFY(tonmerle::test::ReadFileBytes(entry.path()).size() > 100);
      } else {
        QVERIFY2(entry.path().extension() == ".wav", name.c_str());
      }
    }
    // Six outputs would mean that the job ran to its end before it was stopped.
    QVERIFY(outputs < 6);
    QVERIFY(std::filesystem::exists(in / "extra.opus"));
  }

  // A job stopped before it wrote its outputs leaves none of the folders it made for them;
  // a folder that was there before stays.
  void abortedJobRemovesTheFoldersItMade() {
    TempDir in;
    TempDir out;
    std::filesystem::create_directory(in / "big");
    // Long sources in one folder, so that the job is still at work on its first outputs when it is
    // stopped.
    QVERIFY(WriteTone(in / "big" / "long0.wav", 48000 * 30));
    for (int i = 1; i < 4; ++i) {
      std::filesystem::copy_file(in / "big" / "long0.wav",
                                 in / "big" / ("long" + std::to_string(i) + ".wav"));
    }
    BoxAnswerer answerer;
    answerer.Queue(QMessageBox::Yes);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QRadioButton>(window, 1012)->click();
    // Two levels that do not exist; the dropped folder "big" adds a third below them.
    Get<QLineEdit>(window, 1013)->setText(Native(out / "made" / "deeper"));
    window.DropFiles({Native(in / "big")});
    QTRY_VERIFY_WITH_TIMEOUT(window.JobRunning(), kJobTimeoutMs);
    // The folders are there as soon as the job runs, before an output is finished. Without this
    // check the test could pass because they were never made.
    QVERIFY(std::filesystem::is_directory(out / "made" / "deeper" / "big"));
    Get<QPushButton>(window, 1058)->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換作業は中断されました。"));
    // The outermost folder the job made is gone, and with it the two inside. The output folder's
    // own root was there before the drop and stays.
    QVERIFY(!std::filesystem::exists(out / "made"));
    QVERIFY(std::filesystem::is_directory(out.path()));
  }

  // A path longer than its label is cut in the middle, keeping both ends, and shown whole
  // as the label's tooltip.
  void longPathsAreCutInTheMiddle() {
    TempDir in;
    QVERIFY(WriteTone(in / "tone.wav", 4800));
    // The folder name has 120 letters in the middle, far more than the label can show. The folder
    // does not have to exist, as the question is answered No and nothing is converted.
    const QString folder = QStringLiteral("/srv/recordings/") + QString(120, QLatin1Char('x')) +
                           QStringLiteral("/end");
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QRadioButton>(window, 1012)->click();
    Get<QLineEdit>(window, 1013)->setText(folder);
    auto* label = Get<QLabel>(window, 1041);
    QString shown;
    QString tip;
    // The label shows the waiting files only as long as the question is open, so it is read from
    // inside the box's callback.
    answerer.onBox = [&](const SeenBox&) {
      shown = label->text();
      tip = label->toolTip();
    };
    window.OpenStartPaths({Native(in / "tone.wav")});  // answered No
    QTRY_COMPARE(answerer.seen.size(), 1);
    const QString whole = QStringLiteral("変換待ち: 1個のファイル → ") + folder;
    QCOMPARE(tip, whole);
    // 0x2026 is the ellipsis that replaces the cut part. The beginning and the last folder name
    // must both have stayed.
    QVERIFY2(shown.contains(QChar(0x2026)) && shown.startsWith(QStringLiteral("変換待ち")) &&
                 shown.endsWith(QStringLiteral("/end")),
             qPrintable(shown));
    // Measured in the label's own font, so that Qt does not clip what was cut to fit.
    QVERIFY(QFontMetrics(label->font()).horizontalAdvance(shown) <= label->width());
  }

  // Exit during a job asks first. The first try goes through the exit button and is answered No,
  // the second through the window's close box and is answered Yes. The job must then stop before
  // the window goes, with no report of the stopped job.
  void exitAnsweredNoThenYesClosesWithoutReport() {
    TempDir in;
    const QStringList drop = LongDrop(in);
    QVERIFY(!drop.isEmpty());
    BoxAnswerer answerer;
    answerer.Queue(QMessageBox::No);
    answerer.Queue(QMessageBox::Yes);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.DropFiles(drop);
    QTRY_VERIFY(window.JobRunning());
    // A drop waiting its turn would end with the window: the question says so.
    window.DropFiles({drop.first()});
    // The drop is counted as waiting before exit is pressed, as the question below has to name it.
    QTRY_COMPARE(window.WaitingDrops(), 1);

    Get<QPushButton>(window, 1059)->click();
    QTRY_COMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換を中断して終了します。よろしいですか？"));
    // The extra line is there because one drop waits; it tells that this drop will not be
    // converted either.
    QCOMPARE(answerer.seen[0].informative,
             QStringLiteral("待っている次の変換 1件も行われません。"));
    QCOMPARE(answerer.seen[0].title, QStringLiteral("終了確認"));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Question);
    QVERIFY(window.isVisible());
    // After No the job has to go on as if nothing had been asked.
    QVERIFY(window.JobRunning());

    // The close box asks the same question.
    window.close();
    // Yes does not close the window at once: it stays until the job has stopped, which the next
    // line waits for.
    QVERIFY(window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kJobTimeoutMs);
    QVERIFY(!window.JobRunning());
    QCOMPARE(answerer.seen.size(), 2);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換を中断して終了します。よろしいですか？"));
    // Time for the answerer to look several times for a box that should not come.
    QTest::qWait(50);
    QCOMPARE(answerer.seen.size(), 2);  // no completion box after the exit
  }

  // Without a job there is nothing to lose, so the exit button asks no question.
  void exitWithoutAJobClosesAtOnce() {
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QPushButton>(window, 1059)->click();
    QTRY_VERIFY(!window.isVisible());
    QVERIFY(answerer.seen.isEmpty());
  }

  // Sends the window the notices that a job's end sends, with no job there, to test the late ones.
  // The numbers 0 and 1 must be ignored, -1 must close the window.
  void endNoticesWithoutAJob() {
    // A job that finishes just as it is aborted posts two end notices; only the first,
    // which finds the job, reports. An exit notice closes the window in any case.
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // postEvent takes the event over and deletes it after delivery, so it has to come from new.
    QCoreApplication::postEvent(&window,
                                new tonmerle::AppMessageEvent(tonmerle::APPMSG_JOB_DONE, 0));
    QCoreApplication::postEvent(&window,
                                new tonmerle::AppMessageEvent(tonmerle::APPMSG_JOB_DONE, 1));
    // Lets the event loop deliver both notices and gives the answerer time to see a box, if one of
    // them opened it.
    QTest::qWait(50);
    QVERIFY(answerer.seen.isEmpty());
    QVERIFY(window.isVisible());
    QCoreApplication::postEvent(&window,
                                new tonmerle::AppMessageEvent(tonmerle::APPMSG_JOB_DONE, -1));
    QTRY_VERIFY(!window.isVisible());
    QVERIFY(answerer.seen.isEmpty());
  }

  // Eleven files that cannot be written and one that can. The box must name the first ten with
  // their reasons and count the rest; the list in the details must have them all.
  void failuresAreReportedWithCountsAndNames() {
    TempDir in;
    TempDir out;
    QStringList drop;
    QVERIFY(WriteTone(in / "good.wav", 4800));
    drop << Native(in / "good.wav");
    // An output name taken by a folder cannot be written.
    for (int i = 0; i < 11; ++i) {
      // The names run from bad10 to bad20. With two digits in each they sort the same way as text
      // and as numbers.
      const std::string name = "bad" + std::to_string(10 + i);
      QVERIFY(WriteTone(in / (name + ".wav"), 4800));
      std::filesystem::create_directory(out / (name + ".opus"));
      // The content keeps the folder from being removed as an empty one could be, so the name
      // stays taken.
      std::filesystem::create_directory(out / (name + ".opus") / "keep");
      drop << Native(in / (name + ".wav"));
    }
    BoxAnswerer answerer;
    MainWindow window;
    Get<QRadioButton>(window, 1012)->click();
    Get<QLineEdit>(window, 1013)->setText(Native(out.path()));
    window.DropFiles(drop);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    const SeenBox box = answerer.seen[0];
    QCOMPARE(box.title, QStringLiteral("作業完了"));
    // A warning even though the job ran to its end, as some of its items failed.
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.text, QStringLiteral("変換作業が完了しました。"));
    const QStringList lines = box.informative.split('\n');
    // Failures come first in this line when there are some; a job without any begins with the
    // converted files.
    QCOMPARE(lines.value(0), QStringLiteral("失敗 11件、変換 1件、スキップ 0件"));
    QStringList reasons;
    // The test does not fix which reason is given, as that depends on the step at which writing
    // fails. Any of the known failure texts for encoding will do.
    for (int code = 3; code <= 15; ++code) {
      reasons << QString::fromUtf8(tonmerle::ResultTextJapanese(code, tonmerle::KIND_ENCODE));
    }
    for (int i = 0; i < 10; ++i) {
      const QString prefix = QStringLiteral("bad%1.wav: ").arg(10 + i);
      // Looks for the line that begins with the file's name; the bound keeps a missing line from
      // running past the list, and the check after the loop reports it.
      qsizetype at = 0;
      while (at < lines.size() && !lines[at].startsWith(prefix)) ++at;
      QVERIFY2(at < lines.size(), qPrintable(box.text));
      QVERIFY2(reasons.contains(lines[at].mid(prefix.size())), qPrintable(lines[at]));
    }
    // The eleventh failure is left to the count in the last line, 11 - 10 = 1, and a converted
    // file is not named.
    QVERIFY(!box.informative.contains(QStringLiteral("bad20.wav")));
    QVERIFY(!box.informative.contains(QStringLiteral("good.wav")));
    QCOMPARE(lines.last(), QStringLiteral("…ほか1件"));
    // The whole list scrolls in the details.
    const QStringList detail = box.detail.split('\n');
    QCOMPARE(detail.value(0), QStringLiteral("失敗したファイル:"));
    // The heading and all eleven files.
    QCOMPARE(detail.size(), 12);
    QVERIFY(detail.last().startsWith(QStringLiteral("bad20.wav: ")));
    QVERIFY(std::filesystem::exists(out / "good.opus"));
  }

  // A dropped folder is walked as the command line walks it: its known files below it,
  // each output in its place below the chosen folder or beside its input.
  void droppedFolderGivesItsFilesInBothOutputModes() {
    TempDir in;
    TempDir out;
    // One file directly in the folder and one a level deeper, to show that the levels are kept in
    // the output.
    std::filesystem::create_directories(in / "music/sub");
    QVERIFY(WriteTone(in / "music/a.wav", 4800));
    QVERIFY(WriteTone(in / "music/sub/b.wav", 4800));
    QVERIFY(tonmerle::test::WriteFileBytes(in / "music/notes.txt", {'x'}));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    Get<QRadioButton>(window, 1012)->click();
    Get<QLineEdit>(window, 1013)->setText(Native(out.path()));
    Drop(window, {Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Information);
    // Both WAV files are converted; notes.txt is only counted, as a file of another kind.
    QCOMPARE(answerer.seen[0].informative,
             QStringLiteral("変換 2件、スキップ 0件、失敗 0件\n対象外のファイル 1件"));
    QTRY_VERIFY(!window.JobRunning());
    // The dropped folder's own name is the first level below the chosen folder.
    QCOMPARE(FilesBelow(out.path()), (std::set<std::string>{"music/a.opus", "music/sub/b.opus"}));

    // Dropped again with the output folder inside the dropped one: its outputs are not
    // taken as inputs.
    Get<QLineEdit>(window, 1013)->setText(Native(in / "music/out"));
    // Made by hand before the drop, so that the output folder is already there when the dropped
    // folder is walked.
    std::filesystem::create_directories(in / "music/out");
    Drop(window, {Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QTRY_VERIFY(!window.JobRunning());
    // This drop is the one that matters: only now does music/out hold Opus files that a walk could
    // take for sources.
    Drop(window, {Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, kJobTimeoutMs);
    QCOMPARE(answerer.seen[2].text, QStringLiteral("変換作業が完了しました。"));
    QTRY_VERIFY(!window.JobRunning());
    // Still the same two files: no output was decoded, and no "music/out" was repeated inside it.
    QCOMPARE(FilesBelow(in / "music/out"),
             (std::set<std::string>{"music/a.opus", "music/sub/b.opus"}));
    // Cleared away, so that the next mode starts with the three original files only.
    std::filesystem::remove_all(in / "music/out");

    Get<QRadioButton>(window, 1011)->click();
    Drop(window, {Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 4, kJobTimeoutMs);
    QCOMPARE(answerer.seen[3].text, QStringLiteral("変換作業が完了しました。"));
    QTRY_VERIFY(!window.JobRunning());
    // With outputs beside their inputs, each .opus lies next to its .wav at the same level.
    const std::set<std::string> converted = {"a.opus", "a.wav", "notes.txt", "sub/b.opus",
                                             "sub/b.wav"};
    QCOMPARE(FilesBelow(in / "music"), converted);

    // Dropped again with skipping chosen: every file's output exists, so each is skipped
    // (not left out as a pair), and nothing is written.
    Get<QRadioButton>(window, 1016)->click();
    Drop(window, {Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 5, kJobTimeoutMs);
    QCOMPARE(answerer.seen[4].text, kAllSkipped);
    // The four skipped files are both WAV sources and both Opus outputs, as each of them has its
    // counterpart beside it.
    QCOMPARE(answerer.seen[4].informative,
             QStringLiteral("変換 0件、スキップ 4件、失敗 0件\n対象外のファイル 1件"));
    QTRY_VERIFY(!window.JobRunning());
    QCOMPARE(FilesBelow(in / "music"), converted);
  }

  // A converted folder of ".WAV" and ".Opus" sources, dropped again: overwriting or
  // skipping, every source and output stays as it was. B.WAV is a 44.1 kHz recording that
  // no decode may take the name of.
  void reDropsOfAConvertedMixedCaseFolderChangeNothing() {
    TempDir in;
    ReDropsChangeNothing(in / "music");
  }
  // The same checks on a volume where B.wav and B.WAV name one file.
  void reDropsOnAnExfatCardKeepTheRecording() {
    tonmerle::test::ExfatVolume card;
    // Mounting a volume needs rights and tools that not every machine has. The test is then
    // skipped, with the reason, and not failed.
    if (!card.mounted()) {
      QSKIP(qPrintable(QStringLiteral("no exFAT volume to test on: ") +
                       QString::fromStdString(card.why())));
    }
    // The volume's root is the dropped folder here; making it again does nothing, as it exists.
    ReDropsChangeNothing(card.path());
  }

  // A drop onto any control, the folder box included, is a drop onto the window: it
  // starts the job and leaves the control as it was.
  void dropsOntoControlsStartTheJob() {
    TempDir in;
    TempDir out;
    QVERIFY(WriteTone(in / "one.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Get<QRadioButton>(window, 1012)->click();
    auto* folder = Get<QLineEdit>(window, 1013);
    folder->setText(Native(out.path()));
    int jobs = 0;
    // One control of each kind: text box, slider, combo box, label and progress bar.
    for (const int id : {1013, 1021, 1025, 1041, 1044}) {
      // Handles the events left from the drop before, so that each round starts from a window at
      // rest.
      QTest::qWait(0);
      const QString message = QStringLiteral("control %1").arg(id);
      QWidget* target = window.Control(id);
      QVERIFY2(target != nullptr, qPrintable(message));
      // Removed each time, so that the file found after the job is the one this drop has made.
      std::filesystem::remove(out / "one.opus");
      DropOn(target, {Native(in / "one.wav")});
      ++jobs;
      QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), jobs, kJobTimeoutMs);
      QVERIFY2(answerer.seen.last().text == QStringLiteral("変換作業が完了しました。"),
               qPrintable(message));
      QTRY_VERIFY(!window.JobRunning());
      QVERIFY2(std::filesystem::exists(out / "one.opus"), qPrintable(message));
      // The drag carries its addresses as text too. A text box that took the drop for itself would
      // have them inserted here.
      QCOMPARE(folder->text(), Native(out.path()));
    }
  }

  // Every option the window shows (WINDOW_OPTIONS) has its control, on the main window or
  // in the settings dialog, and set away from its default there reaches the job: the job's
  // settings are the table's defaults with those values applied, and a real drop shows
  // them in its outputs.
  void dropGivesTheJobTheOptionsTheControlsShow() {
    MainWindow window;
    tonmerle::EncodeOptions expectedEncode;
    tonmerle::DecodeOptions expectedDecode;
    // The expected options are built beside the window, from the same table: first its defaults,
    // then each changed value through the option's own apply function. The window's result must
    // come out equal.
    tonmerle::ApplyOptionDefaults(&expectedEncode, &expectedDecode);
    QVERIFY(!tonmerle::WINDOW_OPTIONS.empty());
    tonmerle::SettingsDialog dialog(window.OptionSettings());
    for (const tonmerle::WindowOption& shown : tonmerle::WINDOW_OPTIONS) {
      const tonmerle::OptionSpec& option = *shown.option;
      // A value other than the option's default, so that a control that is not wired to the job
      // shows up as a difference.
      const tonmerle::WindowSettings::Value value = tonmerle::test::OtherValue(option);
      QWidget* field = dialog.Field(option);
      QVERIFY2(shown.control != 0 || field != nullptr, option.name);  // somewhere to set it
      // An option has a row in the dialog exactly when it has a window label: neither may be there
      // without the other.
      QVERIFY2((option.windowLabel != nullptr) == (field != nullptr), option.name);
      // The slider is tried first, then a combo box on the main window, then the kinds of field
      // the dialog may have.
      if (auto* slider = qobject_cast<QSlider*>(window.Control(shown.control))) {
        // The slider counts steps while the option has its own unit, so the value is divided by
        // the size of a step.
        slider->setValue(value.number / option.windowStep);
      } else if (shown.control != 0) {
        // The result is 1 only if the list has a row for the value, so a list that lacks it fails
        // here.
        QCOMPARE(window.SelectComboValue(shown.list, value.number, shown.control), 1);
      } else if (auto* check = qobject_cast<QCheckBox*>(field)) {
        check->setChecked(value.number != 0);
      } else if (auto* spin = qobject_cast<QSpinBox*>(field)) {
        spin->setValue(value.number);
      } else if (auto* combo = qobject_cast<QComboBox*>(field)) {
        // The rows of the dialog's combo boxes carry the option's value as their data, so the row
        // is looked up by value and not by position.
        combo->setCurrentIndex(combo->findData(value.number));
      } else if (auto* edit = qobject_cast<QLineEdit*>(field)) {
        edit->setText(QString::fromStdString(value.text));
      } else if (auto* lines = qobject_cast<QPlainTextEdit*>(field)) {
        lines->setPlainText(QString::fromStdString(value.text));
      } else {
        // An option shown by a new kind of widget fails here, under its name, until it gets a
        // branch of its own above.
        QFAIL(option.name);
      }
      // Number options and text options have separate functions, and either may be missing for an
      // option.
      if (option.apply != nullptr) option.apply(value.number, &expectedEncode, &expectedDecode);
      if (option.applyText != nullptr) {
        option.applyText(value.text, &expectedEncode, &expectedDecode);
      }
    }
    // The dialog's rows taken as its OK takes them; the main window's stay as set.
    tonmerle::WindowSettings taken = dialog.Settings();
    // The values stand in the order of WINDOW_OPTIONS, one for each row. The dialog was made
    // before the main window's controls were changed, so its copies of those rows are old and are
    // replaced by what the window has now.
    const tonmerle::WindowSettings onWindow = window.OptionSettings();
    for (size_t i = 0; i < tonmerle::WINDOW_OPTIONS.size(); ++i) {
      if (tonmerle::WINDOW_OPTIONS[i].control != 0) taken.values[i] = onWindow.values[i];
    }
    window.ApplyOptionSettings(taken);
    // Reading the settings back must give every changed value, before the job's options are
    // derived from them.
    QCOMPARE(window.OptionSettings().values, tonmerle::test::AwayFromDefaults().values);
    Get<QRadioButton>(window, 1016)->click();
    // Skipping is chosen by the radio button clicked above and not by a control from the table, so
    // it is applied to the expected options by name.
    tonmerle::FindOption("skip-existing")->apply(1, &expectedEncode, &expectedDecode);

    tonmerle::EncodeOptions encode;
    tonmerle::DecodeOptions decode;
    window.JobOptions(&encode, &decode);
    QCOMPARE(encode.bitRate, expectedEncode.bitRate);
    QCOMPARE(encode.codingSampleRate, expectedEncode.codingSampleRate);
    QCOMPARE(encode.frameSize, expectedEncode.frameSize);
    QCOMPARE(encode.channelRequest, expectedEncode.channelRequest);
    QCOMPARE(encode.complexity, expectedEncode.complexity);
    QCOMPARE(encode.vbrMode, expectedEncode.vbrMode);
    QCOMPARE(encode.maxPageDelay, expectedEncode.maxPageDelay);
    QCOMPARE(encode.loudness, expectedEncode.loudness);
    QCOMPARE(encode.tagCharset, expectedEncode.tagCharset);
    QCOMPARE(encode.skipExisting, 1);
    QCOMPARE(encode.carryTags, expectedEncode.carryTags);
    // The sizes are compared first, as the loop indexes both lists with the same i.
    QCOMPARE(encode.extraTags.entries.size(), expectedEncode.extraTags.entries.size());
    for (size_t i = 0; i < encode.extraTags.entries.size(); ++i) {
      QCOMPARE(encode.extraTags.entries[i].name, expectedEncode.extraTags.entries[i].name);
      QCOMPARE(encode.extraTags.entries[i].value, expectedEncode.extraTags.entries[i].value);
    }
    QCOMPARE(decode.outputFormat, expectedDecode.outputFormat);
    QCOMPARE(decode.channelRequest, expectedDecode.channelRequest);
    QCOMPARE(decode.skipExisting, 1);
    QCOMPARE(decode.trim, expectedDecode.trim);
    QCOMPARE(decode.carryTags, expectedDecode.carryTags);
    QCOMPARE(decode.applyGain, expectedDecode.applyGain);
    // Away from the defaults, as the table's rows make them.
    QVERIFY(encode.bitRate != 128000 && encode.codingSampleRate != 48000 &&
            encode.frameSize != 960 && encode.complexity != 10 && decode.outputFormat != 2 &&
            encode.loudness != tonmerle::LOUDNESS_OFF && encode.carryTags == 0 &&
            decode.trim == 1 && decode.applyGain != tonmerle::GAIN_OFF &&
            encode.tagCharset == "CP1252" && !encode.extraTags.entries.empty());
    // This one sets how the job runs and has no field in the two option structs, so it is read
    // from the settings.
    QCOMPARE(window.OptionSettings().Number("jobs"), 1);

    // The drop: a WAV and an Opus file, converted with those settings.
    TempDir in;
    QVERIFY(WriteTone(in / "tone.wav", 48000));
    QVERIFY(tonmerle::test::MakeOpusFile(in / "song.opus", 48000));
    BoxAnswerer answerer;
    // Skipping is on, but neither output exists yet, so both files are converted, one in each
    // direction.
    window.DropFiles({Native(in / "tone.wav"), Native(in / "song.opus")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    const tonmerle::test::OpusInfo info = tonmerle::test::ReadOpusInfo(in / "tone.opus");
    QVERIFY(info.ok);
    // The frame size is in samples at 48 kHz, 48 for each millisecond: 960 would be 20 ms. The
    // longest and the shortest packet are both compared, so every packet has that length.
    QCOMPARE(info.longestPacketMs, encode.frameSize / 48.0);
    QCOMPARE(info.shortestPacketMs, encode.frameSize / 48.0);
    QCOMPARE(info.originalRate, 48000u);      // the source's rate, not the coding rate
    QVERIFY2(info.kbitsWithoutOverhead < 64,  // the default would give about 128
             qPrintable(QString::number(info.kbitsWithoutOverhead)));
    // The loudness measured while encoding.
    const auto opus = tonmerle::test::ReadFileBytes(in / "tone.opus");
    const std::string opusText(opus.begin(), opus.end());
    QVERIFY(opusText.find("R128_TRACK_GAIN=") != std::string::npos);
    // The added tags, though the file's own are not carried.
    for (const tonmerle::TagEntry& added : encode.extraTags.entries) {
      QVERIFY2(opusText.find(added.name + "=" + added.value) != std::string::npos,
               added.name.c_str());
    }
    const tonmerle::test::DecodedWav decoded = tonmerle::test::ReadWav(in / "song.wav");
    QVERIFY(decoded.ok);
    // The decoded file has the sample format chosen in the window.
    QCOMPARE(decoded.format, decode.outputFormat);
  }

  // Album loudness chosen in the window measures an album per folder, as the command line
  // does: the files of one folder share their album gain, another folder has its own.
  void albumLoudnessIsMeasuredPerFolder() {
    TempDir in;
    const struct {
      const char* path;
      // From 0 to 1. The two folders differ clearly in level, and so do the two files within each,
      // so a gain measured per track could not come out equal.
      double amplitude;
    } tones[] = {
        {"quiet/a.wav", 0.05}, {"quiet/b.wav", 0.1}, {"loud/a.wav", 0.5}, {"loud/b.wav", 0.9}};
    for (const auto& tone : tones) {
      std::filesystem::create_directories((in / tone.path).parent_path());
      tonmerle::test::WavSpec spec;
      QVERIFY(tonmerle::test::WriteWav(in / tone.path, spec, 48000 * 2,
                                       tonmerle::test::Sine(440.0, spec.rate, tone.amplitude)));
    }
    BoxAnswerer answerer;
    MainWindow window;
    tonmerle::WindowSettings album = window.OptionSettings();
    // Set through the settings, as the dialog's OK would do it.
    album.SetNumber("loudness", tonmerle::LOUDNESS_ALBUM);
    window.ApplyOptionSettings(album);
    // The folder above both albums is dropped, so it is the subfolders that have to divide the
    // files into albums.
    window.DropFiles({Native(in.path())});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    // Reads the album gain from the comments as text, or gives an empty string when the tag is
    // missing. 16 is the length of "R128_ALBUM_GAIN="; the value runs to the first byte that is
    // neither a digit nor a minus sign.
    const auto gainOf = [&](const char* path) {
      const auto bytes = tonmerle::test::ReadFileBytes(in / path);
      const std::string text(bytes.begin(), bytes.end());
      const size_t at = text.find("R128_ALBUM_GAIN=");
      if (at == std::string::npos) return std::string();
      const size_t end = text.find_first_not_of("-0123456789", at + 16);
      return text.substr(at + 16, end - at - 16);
    };
    // Checked first, as two missing gains would be equal to each other.
    QVERIFY(!gainOf("quiet/a.opus").empty() && !gainOf("loud/a.opus").empty());
    QCOMPARE(gainOf("quiet/a.opus"), gainOf("quiet/b.opus"));
    QCOMPARE(gainOf("loud/a.opus"), gainOf("loud/b.opus"));
    QVERIFY(gainOf("quiet/a.opus") != gainOf("loud/a.opus"));
  }

  // An output that cannot be made says why: here its name is too long to exist.
  void failureReportNamesTheReason() {
    TempDir in;
    // With ".wav" the name has 255 bytes, the most that common Linux file systems take. The
    // output's ".opus" makes it 256, so the source can exist and its output cannot.
    const std::string stem(251, 'n');
    QVERIFY(WriteTone(in / (stem + ".wav"), 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.DropFiles({Native(in / (stem + ".wav"))});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    // The expected line is put together as the report does it: the name, then the text for the
    // result code with the system's error number, which is what brings the reason in.
    const QString expected =
        QString::fromStdString(stem + ".wav: ") +
        QString::fromStdString(tonmerle::FailureTextJapanese(tonmerle::RESULT_OUTPUT_CREATE,
                                                             tonmerle::KIND_ENCODE, ENAMETOOLONG));
    QVERIFY2(answerer.seen[0].informative.split('\n').contains(expected),
             qPrintable(answerer.seen[0].informative));
    // The words are checked directly as well, since the comparison above uses the program's own
    // function for its expected text.
    QVERIFY(answerer.seen[0].informative.contains(
        QStringLiteral("ファイル名がファイルシステムの上限を超えています")));
  }

  // What a converted file's tags lost on the way is listed in the report, in Japanese, and
  // the file still counts as converted.
  void notesOfConvertedFilesAreListed() {
    TempDir in;
    std::vector<unsigned char> wav = tonmerle::test::MakeWav(tonmerle::test::WavSpec{}, 4800,
                                                             tonmerle::test::Sine(440.0, 48000));
    // A LIST/INFO chunk of a title and a comment over the value cap, after the data.
    const std::string comment(tonmerle::kMaxTagValueBytes + 10, 'c');
    std::vector<unsigned char> info = {'I', 'N', 'F', 'O'};
    // Each entry is an id, a little-endian size and the text with its NUL. "Title" is within the
    // cap and is carried; only the comment gives a note.
    for (const auto& [id, text] : {std::pair<std::string, std::string>{"INAM", "Title"},
                                   std::pair<std::string, std::string>{"ICMT", comment}}) {
      info.insert(info.end(), id.begin(), id.end());
      // The size counts the NUL but not the pad byte that may follow.
      const auto size = static_cast<uint32_t>(text.size() + 1);
      for (int i = 0; i < 4; ++i) info.push_back(static_cast<unsigned char>(size >> (8 * i)));
      info.insert(info.end(), text.begin(), text.end());
      info.push_back(0);
      // RIFF chunks begin at even offsets. "Title" with its NUL is 6 bytes and needs no pad; an
      // odd length gets one.
      if (info.size() % 2 != 0) info.push_back(0);
    }
    const std::vector<unsigned char> list = {'L', 'I', 'S', 'T'};
    wav.insert(wav.end(), list.begin(), list.end());
    // The size of the LIST chunk covers "INFO" and both entries with their pad bytes.
    const auto infoSize = static_cast<uint32_t>(info.size());
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<unsigned char>(infoSize >> (8 * i)));
    wav.insert(wav.end(), info.begin(), info.end());
    // The RIFF size is written again at byte 4, little-endian, as the file has grown by the whole
    // chunk.
    const auto riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    QVERIFY(tonmerle::test::WriteFileBytes(in / "noted.wav", wav));

    BoxAnswerer answerer;
    MainWindow window;
    window.DropFiles({Native(in / "noted.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    // A note is no failure: the icon stays that of a clean end and the file is counted as
    // converted.
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Information);
    QCOMPARE(
        answerer.seen[0].informative,
        QStringLiteral(
            "変換 1件、スキップ 0件、失敗 0件\n\n変換時の注記:\nnoted.wav: "
            "INFOフィールド ICMTを引き継ぎませんでした（1.1 MiBで上限（1 MiB）を超えています）"));
    QVERIFY(std::filesystem::exists(in / "noted.opus"));
  }

  // A job whose every item was skipped says so with its counts; one that converted
  // something besides gets the plain box.
  void skippedItemsAreToldApartFromConvertedOnes() {
    TempDir in;
    QVERIFY(WriteTone(in / "kept.wav", 4800));
    // Three bytes that are no Opus file: an existing output is skipped for its name, whatever is
    // in it.
    QVERIFY(tonmerle::test::WriteFileBytes(in / "kept.opus", {'o', 'l', 'd'}));
    BoxAnswerer answerer;
    MainWindow window;
    Get<QRadioButton>(window, 1016)->click();
    window.DropFiles({Native(in / "kept.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, kAllSkipped);
    QCOMPARE(answerer.seen[0].informative, QStringLiteral("変換 0件、スキップ 1件、失敗 0件"));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Information);
    // Still three bytes, so the old file was not written over.
    QCOMPARE(tonmerle::test::ReadFileBytes(in / "kept.opus").size(), size_t{3});

    QVERIFY(WriteTone(in / "new.wav", 4800));
    // Waits until the window is back at rest, so that the next drop starts its job directly.
    QTRY_VERIFY(!window.JobRunning() && window.Control(1021)->isEnabled());
    window.DropFiles({Native(in / "kept.wav"), Native(in / "new.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換作業が完了しました。"));
    // One item was skipped and one converted, with no failure and nothing left out: the box has
    // only its headline.
    QCOMPARE(answerer.seen[1].informative, QString());
    QCOMPARE(tonmerle::test::ReadFileBytes(in / "kept.opus").size(), size_t{3});
    QVERIFY(std::filesystem::exists(in / "new.opus"));
  }

  // A drop that gives nothing to convert names what it left out: a folder that cannot be
  // opened, a dropped path that does not exist, a file that is not what its name says;
  // files of other kinds are only counted. Names are places below the dropped folder.
  void nothingToConvertNamesWhatWasLeftOut() {
    TempDir in;
    std::filesystem::create_directories(in / "music/locked");
    // Lies in the folder that cannot be opened, so it must not turn up in the report or its
    // counts.
    QVERIFY(WriteTone(in / "music/locked/hidden.wav", 4800));
    // Four letters where a WAV file has its RIFF header.
    QVERIFY(tonmerle::test::WriteFileBytes(in / "music/bad.wav", {'n', 'o', 'p', 'e'}));
    QVERIFY(tonmerle::test::WriteFileBytes(in / "music/cover.jpg", {'x'}));
    // The modes are set outright, whatever the umask is, so that another user can reach and read
    // all but the locked folder.
    QVERIFY(chmod(in.path().c_str(), 0755) == 0);
    QVERIFY(chmod((in / "music").c_str(), 0755) == 0);
    QVERIFY(chmod((in / "music/bad.wav").c_str(), 0644) == 0);
    QVERIFY(chmod((in / "music/cover.jpg").c_str(), 0644) == 0);
    QVERIFY(chmod((in / "music/locked").c_str(), 0) == 0);
    BoxAnswerer answerer;
    MainWindow window;
    // Root opens every folder: the files are collected as nobody.
    const bool root = geteuid() == 0;
    // The effective user is changed for the whole process, so it holds for the thread that
    // collects the files too. 65534 is the usual id of nobody.
    if (root) QVERIFY(seteuid(65534) == 0);
    window.DropFiles({Native(in / "music"), Native(in / "gone.wav")});
    // The box comes when the collection is over, so the old user must not be taken back before
    // this.
    QTRY_COMPARE(answerer.seen.size(), 1);
    if (root) QVERIFY(seteuid(0) == 0);
    // Opened again so that the temporary folder can be removed at the end.
    chmod((in / "music/locked").c_str(), 0755);

    const SeenBox box = answerer.seen[0];
    QCOMPARE(box.text, QStringLiteral("変換対象のアイテムがありません。"));
    QCOMPARE(box.title, QStringLiteral("警告"));
    const QString cannotOpen =
        QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_CANNOT_OPEN));
    const QString notWav =
        QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_NOT_WAV));
    // Three left out by name and one, cover.jpg, only counted. The order of the lines is part of
    // the check: first the file with the wrong content, then the two that could not be opened. The
    // dropped file goes by its bare name, the others by their place below "music".
    QCOMPARE(box.informative, QStringLiteral("除外したファイル 3件、対象外のファイル 1件\n\n"
                                             "除外したファイル:\n") +
                                  QStringLiteral("music/bad.wav: ") + notWav +
                                  QStringLiteral("\ngone.wav: ") + cannotOpen +
                                  QStringLiteral("\nmusic/locked: ") + cannotOpen);
    QVERIFY(!window.JobRunning());
    QTRY_VERIFY(window.Control(1021)->isEnabled());
    QCOMPARE(Get<QLabel>(window, 1041)->text(), QString());
  }

  // Files of the same name in different subfolders are told apart by their places; the
  // pairing rules and damaged sources give their reasons; a long list is cut short in the
  // box and given whole in the details.
  void reportNamesFilesByTheirPlaceInTheDrop() {
    TempDir in;
    // Differs from "OggS" in the fourth byte, so the file is known by its ending but not by its
    // content.
    const std::vector<unsigned char> damaged = {'O', 'g', 'g', 'x'};
    std::filesystem::create_directories(in / "music/a");
    std::filesystem::create_directories(in / "music/b");
    std::filesystem::create_directories(in / "music/many");
    QVERIFY(tonmerle::test::WriteFileBytes(in / "music/a/c.opus", damaged));
    QVERIFY(tonmerle::test::WriteFileBytes(in / "music/b/c.opus", damaged));
    // Eleven more damaged files, to make the list longer than the ten lines the box shows.
    for (int i = 0; i < 11; ++i) {
      const std::string name = "music/many/bad" + std::to_string(10 + i) + ".opus";
      QVERIFY(tonmerle::test::WriteFileBytes(in / name, damaged));
    }
    QVERIFY(WriteTone(in / "music/good.wav", 4800));
    // song.oga and song.opus both decode to song.wav: the second is left out.
    QVERIFY(tonmerle::test::MakeOpusFile(in / "music/song.oga", 4800));
    // The same bytes under a second name, so only the clash of the outputs can be the reason for
    // leaving one out.
    std::filesystem::copy_file(in / "music/song.oga", in / "music/song.opus");
    BoxAnswerer answerer;
    MainWindow window;
    window.DropFiles({Native(in / "music")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);

    const SeenBox box = answerer.seen[0];
    QCOMPARE(box.text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    const QString notOpus =
        QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_NOT_OPUS));
    const QString sameOutput =
        QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_SAME_OUTPUT));
    // In the order of the report: the files with wrong content by their places, then the one left
    // out for its output. That makes 2 + 11 + 1 = 14.
    QStringList listed = {QStringLiteral("music/a/c.opus: ") + notOpus,
                          QStringLiteral("music/b/c.opus: ") + notOpus};
    for (int i = 0; i < 11; ++i) {
      listed << QStringLiteral("music/many/bad%1.opus: ").arg(10 + i) + notOpus;
    }
    listed << QStringLiteral("music/song.opus: ") + sameOutput;
    const QStringList shown = box.informative.split('\n');
    // The two converted files are good.wav and song.oga.
    QCOMPARE(shown.mid(0, 4), (QStringList{QStringLiteral("変換 2件、スキップ 0件、失敗 0件"),
                                           QStringLiteral("除外したファイル 14件"), QString(),
                                           QStringLiteral("除外したファイル:")}));
    // Ten of the 14 are listed, and the last line counts the other 4.
    QCOMPARE(shown.mid(4), listed.mid(0, 10) << QStringLiteral("…ほか4件"));
    QCOMPARE(box.detail.split('\n'), QStringList{QStringLiteral("除外したファイル:")} << listed);
    QVERIFY(std::filesystem::exists(in / "music/good.opus"));
    QVERIFY(std::filesystem::exists(in / "music/song.wav"));
  }

  // The files of a drop are collected on a thread of its own, below the window's
  // priority: the window goes on serving its events meanwhile, shows that it is busy and
  // keeps another drop for later; the job starts when the collection is done.
  void collectionRunsOffTheWindowThread() {
    TempDir in;
    QVERIFY(WriteTone(in / "first.wav", 4800));
    QVERIFY(WriteTone(in / "second.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The gate holds the collecting thread until the test sets this promise. The thread waits on a
    // shared_future because, unlike the promise, it can be copied into the lambda.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Written on the collecting thread and read on the window's, hence atomic.
    std::atomic<bool> held{false};
    std::atomic<bool> otherThread{false};
    std::atomic<int> niceAtGate{0};
    const std::thread::id windowThread = std::this_thread::get_id();
    // Runs on the collecting thread. `held` is set last, so once the test sees it the two values
    // before it are there to read.
    window.SetCollectionGate([&, released] {
      otherThread = std::this_thread::get_id() != windowThread;
      niceAtGate = tonmerle::ThreadNiceValue();
      held = true;
      released.wait();
    });
    window.DropFiles({Native(in / "first.wav")});
    QTRY_VERIFY(held.load());
    QVERIFY(otherThread.load());
    // A higher nice value means a lower priority. 19 is the highest there is, so a window already
    // running at 19 leaves no room for a difference.
    QVERIFY(niceAtGate.load() > tonmerle::ThreadNiceValue() || tonmerle::ThreadNiceValue() == 19);
    QVERIFY(window.CollectingFiles());
    QVERIFY(!window.JobRunning());
    // The options are locked from the start of the collection, not only when the job begins.
    QVERIFY(!window.Control(1021)->isEnabled());
    QCOMPARE(Get<QLabel>(window, 1041)->text(), QStringLiteral("変換するファイルを調べています…"));
    // The window serves its events while the collection is held.
    int ticks = 0;
    // Three ticks of a 5 ms timer can only arrive if the event loop runs while the other thread
    // stands still.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    QTRY_VERIFY(ticks >= 3);
    // Arrives while the first drop is still being collected, before there is a job.
    window.DropFiles({Native(in / "second.wav")});
    QTest::qWait(20);
    // Released first, as the thread is waiting inside the gate; then the gate is taken away, since
    // its lambda refers to variables of this test.
    release.set_value();
    window.SetCollectionGate(nullptr);
    // Two boxes: the second drop was neither lost nor added to the first job.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換作業が完了しました。"));
    QTRY_VERIFY(!window.JobRunning() && !window.CollectingFiles());
    QVERIFY(std::filesystem::exists(in / "first.opus"));
    QVERIFY(std::filesystem::exists(in / "second.opus"));
  }

  // The window closed while a drop is being collected: nothing starts, nothing is left.
  void closedWhileCollecting() {
    TempDir in;
    QVERIFY(WriteTone(in / "late.wav", 4800));
    BoxAnswerer answerer;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Declared outside the block below, as is the future, so that both outlive the window whose
    // thread uses them.
    std::atomic<bool> held{false};
    {
      // The block ends the window's life before the checks, so that its destruction is part of
      // what is tested.
      MainWindow window;
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      window.SetCollectionGate([&, released] {
        held = true;
        released.wait();
      });
      window.DropFiles({Native(in / "late.wav")});
      QTRY_VERIFY(held.load());
      Get<QPushButton>(window, 1059)->click();
      QTRY_VERIFY(!window.isVisible());
      // The release has to come before the end of the block: until then the collecting thread is
      // held in the gate, while the window it works for is about to be destroyed.
      release.set_value();
    }
    // Time for a box that a late result might still open.
    QTest::qWait(50);
    QVERIFY(answerer.seen.isEmpty());
    QVERIFY(!std::filesystem::exists(in / "late.opus"));
  }

  // A chosen folder that does not exist yet is made, with the places of a dropped
  // folder's files below it, as the command line makes its output folder.
  void missingChosenFolderIsMade() {
    TempDir in;
    TempDir out;
    std::filesystem::create_directories(in / "music/sub");
    QVERIFY(WriteTone(in / "music/sub/a.wav", 4800));
    QVERIFY(WriteTone(in / "loose.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    Get<QRadioButton>(window, 1012)->click();
    // Two levels are missing, and the path ends in a slash, as a typed one may.
    Get<QLineEdit>(window, 1013)->setText(Native(out / "new/deeper") + QStringLiteral("/"));
    window.DropFiles({Native(in / "music"), Native(in / "loose.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[0].informative, QString());
    // The file dropped by itself goes directly into the folder; the one from the dropped folder
    // keeps its place below "music".
    QCOMPARE(FilesBelow(out / "new/deeper"),
             (std::set<std::string>{"loose.opus", "music/sub/a.opus"}));
  }

 private:
  // A member, as the application holds only a pointer to an installed translator: it has to live
  // through all the tests.
  QTranslator translator_;
};

// Makes the application object and runs the slots. The .moc file has to be included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
