// The window started with paths, as a file manager's "Open with" starts it: the paths are
// made absolute and built into a job as a drop is, but the job is only shown and asked
// about; nothing is written until the user answers はい, and then it runs with the
// options the window shows (here restored from a settings file). Paths handed over while
// a job runs wait their turn; a later start hands its paths to the first window over the
// local socket; --help and --version are read before any window.
#include "app/start_paths.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <set>
#include <thread>

#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/window_settings.h"
#include "engine/result_text.h"
#include "tests/app/box_answerer.h"
#include "tests/support/encode_fixture.h"
#include "tests/support/test_support.h"

using tonmerle::MainWindow;
using tonmerle::test::BoxAnswerer;
using tonmerle::test::TempDir;

namespace {

constexpr int kJobTimeoutMs = 60000;

QString Native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

bool WriteTone(const std::filesystem::path& path, uint32_t frames) {
  tonmerle::test::WavSpec spec;
  return tonmerle::test::WriteWav(path, spec, frames, tonmerle::test::Sine(440.0, spec.rate));
}

std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A restored output folder and int24 decodes, as the settings file of a user would give.
QByteArray ConfWithFolder(const std::filesystem::path& out) {
  return "[output]\ndestination=folder\nfolder=" + Native(out).toUtf8() +
         "\n[decode]\nformat=int24\n";
}

const QString kConfirmCaption = QStringLiteral("変換確認");

}  // namespace

class StartPathsTest : public QObject {
  Q_OBJECT

 private slots:
  void argumentsBecomeAbsolutePaths() {
    TempDir dir;
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(Native(dir.path())));
    const QString here = QDir::currentPath();
    const QStringList paths = tonmerle::StartPaths(
        {QStringLiteral("a.wav"), QStringLiteral("sub/../b.opus"), QString(),
         QStringLiteral("/abs/c.wav"), QUrl::fromLocalFile(QStringLiteral("/x/d e.wav")).toString(),
         QStringLiteral("https://example.org/f.wav"), QStringLiteral("folder/")});
    QVERIFY(QDir::setCurrent(saved));
    QCOMPARE(paths, (QStringList{here + "/a.wav", here + "/b.opus", "/abs/c.wav", "/x/d e.wav",
                                 here + "/folder"}));
  }

  // The pending job is shown and asked about; a No writes nothing (not even the folder
  // a walked folder's files would go to), a Yes runs the job with the restored options.
  void startPathsWaitForAYesAndThenRunWithTheRestoredOptions() {
    TempDir in;
    TempDir out;
    QVERIFY(WriteTone(in / "tone.wav", 48000));
    QVERIFY(tonmerle::test::MakeOpusFile(in / "song.opus", 48000));
    std::filesystem::create_directory(in / "album");
    QVERIFY(WriteTone(in / "album" / "inside.wav", 4800));
    const QByteArray conf = ConfWithFolder(out.path());
    QVERIFY(tonmerle::test::WriteFileBytes(in / "tonmerle.conf",
                                           std::vector<unsigned char>(conf.begin(), conf.end())));
    QSettings settings(Native(in / "tonmerle.conf"), QSettings::IniFormat);
    const QStringList arguments{Native(in / "tone.wav"), Native(in / "missing.wav"),
                                Native(in / "album"), Native(in / "song.opus")};

    BoxAnswerer answerer;
    MainWindow window;
    window.RememberOptionsIn(&settings);
    window.show();
    QString pendingLabel;
    answerer.onBox = [&](const tonmerle::test::SeenBox&) {
      pendingLabel = qobject_cast<QLabel*>(window.Control(1041))->text();
    };
    answerer.Queue(QMessageBox::No);
    tonmerle::OpenStartPaths(&window, arguments);
    QTRY_COMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].title, kConfirmCaption);
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Question);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("3個のファイルを変換します。\n出力先: %1\n\n"
                                                   "変換を開始しますか？")
                                        .arg(Native(out.path())));
    QCOMPARE(answerer.seen[0].buttons.size(), 2);
    // What the job would leave out is said before the answer, with the reason.
    QCOMPARE(answerer.seen[0].informative,
             QStringLiteral("除外したファイル 1件\n\n除外するファイル:\nmissing.wav: ") +
                 QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_CANNOT_OPEN)));
    QCOMPARE(pendingLabel, QStringLiteral("変換待ち: 3個のファイル → %1").arg(Native(out.path())));
    // Answered No: nothing written, the window idle and empty again.
    QTest::qWait(300);
    QVERIFY(!window.JobRunning());
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(Names(out.path()).empty());
    QCOMPARE(qobject_cast<QLabel*>(window.Control(1041))->text(), QString());
    QVERIFY(window.Control(1021)->isEnabled());

    answerer.Queue(QMessageBox::Yes);
    tonmerle::OpenStartPaths(&window, arguments);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, kJobTimeoutMs);
    QCOMPARE(answerer.seen[1].title, kConfirmCaption);
    // Nothing failed, but the start path that does not exist is named with its reason.
    QCOMPARE(answerer.seen[2].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[2].title, QStringLiteral("作業完了"));
    QCOMPARE(answerer.seen[2].icon, QMessageBox::Warning);
    QCOMPARE(answerer.seen[2].informative,
             QStringLiteral("変換 3件、スキップ 0件、失敗 0件\n除外したファイル 1件\n\n"
                            "除外したファイル:\nmissing.wav: ") +
                 QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_CANNOT_OPEN)));
    QTRY_VERIFY(!window.JobRunning());

    // Into the restored output folder; the folder is walked as a dropped one, its files
    // keeping their place below a folder of its name.
    QCOMPARE(Names(out.path()), (std::set<std::string>{"tone.opus", "song.wav", "album"}));
    QCOMPARE(Names(out / "album"), (std::set<std::string>{"inside.opus"}));
    QVERIFY(!std::filesystem::exists(in / "missing.opus"));
    const auto decoded = tonmerle::test::ReadWav(out / "song.wav");
    QVERIFY(decoded.ok);
    QCOMPARE(decoded.format, 3);  // int24, restored
    const auto bytes = tonmerle::test::ReadFileBytes(out / "tone.opus");
    QVERIFY(bytes.size() > 100 && std::string(bytes.begin(), bytes.begin() + 4) == "OggS");
  }

  // The question names the outputs a yes would replace (or skip); a No keeps them as
  // they are, a dropped file still converts at once.
  void questionCountsTheOutputsAYesWouldReplace() {
    // Into an output folder: an output beside its source pairs with it and is left out.
    TempDir in;
    QVERIFY(WriteTone(in / "a.wav", 4800));
    QVERIFY(WriteTone(in / "b.wav", 4800));
    const std::filesystem::path out = in / "out";
    std::filesystem::create_directory(out);
    const std::vector<unsigned char> kept{'m', 'i', 'n', 'e'};
    QVERIFY(tonmerle::test::WriteFileBytes(out / "a.opus", kept));

    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    qobject_cast<QRadioButton*>(window.Control(1012))->click();  // into the chosen folder
    qobject_cast<QLineEdit*>(window.Control(1013))->setText(Native(out));
    tonmerle::OpenStartPaths(&window, {Native(in / "a.wav"), Native(in / "b.wav")});
    QTRY_COMPARE(answerer.seen.size(), 1);  // answered No
    QCOMPARE(answerer.seen[0].text,
             QStringLiteral("2個のファイルを変換します。\n出力先: ") + Native(out) +
                 QStringLiteral(
                     "\n出力先にある1個のファイルは上書きされます。\n\n変換を開始しますか？"));
    QCOMPARE(answerer.seen[0].informative, QStringLiteral("上書きされるファイル:\nout/a.opus"));
    QTest::qWait(300);
    QCOMPARE(tonmerle::test::ReadFileBytes(out / "a.opus"), kept);
    QVERIFY(!std::filesystem::exists(out / "b.opus"));

    qobject_cast<QRadioButton*>(window.Control(1016))->click();  // skip existing outputs
    tonmerle::OpenStartPaths(&window, {Native(in / "a.wav")});
    QTRY_COMPARE(answerer.seen.size(), 2);
    QVERIFY(answerer.seen[1].text.contains(
        QStringLiteral("出力先にある1個のファイルはスキップします。")));
    QCOMPARE(answerer.seen[1].informative, QStringLiteral("スキップするファイル:\nout/a.opus"));

    // A drop asks nothing.
    window.DropFiles({Native(in / "b.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, kJobTimeoutMs);
    QCOMPARE(answerer.seen[2].text, QStringLiteral("変換作業が完了しました。"));
    QVERIFY(std::filesystem::exists(out / "b.opus"));
    QCOMPARE(tonmerle::test::ReadFileBytes(out / "a.opus"), kept);
  }

  // Paths handed over while a job runs are not lost: they are asked about once the job's
  // report is closed.
  void startPathsHandedDuringAJobWaitTheirTurn() {
    TempDir in;
    QVERIFY(WriteTone(in / "long.wav", 48000 * 10));
    QVERIFY(WriteTone(in / "later.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    window.DropFiles({Native(in / "long.wav")});
    QTRY_VERIFY(window.JobRunning());
    tonmerle::OpenStartPaths(&window, {Native(in / "later.wav")});
    answerer.Queue(QMessageBox::Ok);
    answerer.Queue(QMessageBox::Yes);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 3, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].title, QStringLiteral("作業完了"));
    QCOMPARE(answerer.seen[1].title, kConfirmCaption);
    QVERIFY(answerer.seen[1].text.startsWith(QStringLiteral("1個のファイルを変換します。")));
    QCOMPARE(answerer.seen[2].title, QStringLiteral("作業完了"));
    QTRY_VERIFY(!window.JobRunning());
    QVERIFY(std::filesystem::exists(in / "later.opus"));
  }

  void startedWithOnlyMissingPathsWarnsAsADrop() {
    TempDir in;
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    tonmerle::OpenStartPaths(&window, {Native(in / "gone.wav"), Native(in / "gone.opus")});
    QTRY_COMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換対象のアイテムがありません。"));
    QCOMPARE(answerer.seen[0].title, QStringLiteral("警告"));
    // Each is named with its reason.
    const QString reason =
        QString::fromUtf8(tonmerle::LeftOutTextJapanese(tonmerle::LEFT_OUT_CANNOT_OPEN));
    QCOMPARE(answerer.seen[0].informative,
             QStringLiteral("除外したファイル 2件\n\n除外したファイル:\ngone.wav: ") + reason +
                 QStringLiteral("\ngone.opus: ") + reason);
    QVERIFY(!window.JobRunning());
    QTRY_VERIFY(window.Control(1021)->isEnabled());
  }

  void helpAndVersionAreReadBeforeTheWindow_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("request");
    QTest::newRow("paths") << QStringList{"tonmerle", "/a.wav"} << int(tonmerle::START_WINDOW);
    QTest::newRow("nothing") << QStringList{"tonmerle"} << int(tonmerle::START_WINDOW);
    QTest::newRow("--help") << QStringList{"tonmerle", "--help"} << int(tonmerle::START_HELP);
    QTest::newRow("-h after a path")
        << QStringList{"tonmerle", "/a.wav", "-h"} << int(tonmerle::START_HELP);
    QTest::newRow("--version") << QStringList{"tonmerle", "--version"}
                               << int(tonmerle::START_VERSION);
    QTest::newRow("Qt's own option") << QStringList{"tonmerle", "-platform", "offscreen", "/a.wav"}
                                     << int(tonmerle::START_WINDOW);
    QTest::newRow("a file named --help after --")
        << QStringList{"tonmerle", "--", "--help"} << int(tonmerle::START_WINDOW);
  }
  void helpAndVersionAreReadBeforeTheWindow() {
    QFETCH(QStringList, arguments);
    QFETCH(int, request);
    QCOMPARE(tonmerle::ReadStartRequest(arguments), request);
  }

  // A later start hands its paths to the first over the socket and is told they were
  // taken; the first hears them once each. A socket file no window listens on is taken
  // over.
  void laterStartHandsItsPathsToTheFirst() {
    TempDir dir;
    const QString socket = Native(dir / "instance.socket");
    QVERIFY(tonmerle::test::WriteFileBytes(dir / "instance.socket", {}));  // stale
    tonmerle::SingleInstance first(socket);
    QCOMPARE(first.Claim({}), tonmerle::INSTANCE_FIRST);
    QSignalSpy handed(&first, &tonmerle::SingleInstance::PathsHanded);

    const QStringList paths{QStringLiteral("/音楽/a b.wav"), QStringLiteral("/x/c.opus")};
    for (const QStringList& sent : {paths, QStringList{}}) {
      std::atomic<int32_t> claim{99};
      // The later start blocks on its answer, as its own process would.
      std::thread later([&] {
        tonmerle::SingleInstance second(socket);
        claim = second.Claim(sent);
      });
      QTRY_COMPARE(claim.load(), int32_t{tonmerle::INSTANCE_HANDED});
      later.join();
    }
    QCOMPARE(handed.size(), 2);
    QCOMPARE(handed[0][0].toStringList(), paths);
    QCOMPARE(handed[1][0].toStringList(), QStringList{});
  }
};

QTEST_MAIN(StartPathsTest)
#include "start_paths_test.moc"
