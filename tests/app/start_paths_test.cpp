// The window started with paths, as a file manager's "Open with" starts it: the paths are
// made absolute and dropped on the window, the job runs with the options the window
// shows (here restored from a settings file) and ends with the usual report; a missing
// path and a folder are left out as a drop leaves them out.
#include "app/start_paths.h"

#include <QDir>
#include <QSettings>
#include <QTest>
#include <QUrl>
#include <set>

#include "app/main_window.h"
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

  void startedWithPathsRunsAJobWithTheRestoredOptions() {
    TempDir in;
    TempDir out;
    QVERIFY(WriteTone(in / "tone.wav", 48000));
    QVERIFY(tonmerle::test::MakeOpusFile(in / "song.opus", 48000));
    std::filesystem::create_directory(in / "album");
    QVERIFY(WriteTone(in / "album" / "inside.wav", 4800));
    const QByteArray conf = "[output]\ndestination=folder\nfolder=" + Native(out.path()).toUtf8() +
                            "\n[decode]\nformat=int24\n";
    QVERIFY(tonmerle::test::WriteFileBytes(in / "tonmerle.conf",
                                           std::vector<unsigned char>(conf.begin(), conf.end())));
    QSettings settings(Native(in / "tonmerle.conf"), QSettings::IniFormat);

    BoxAnswerer answerer;
    MainWindow window;
    window.RememberOptionsIn(&settings);
    window.show();
    tonmerle::DropStartPaths(&window, {Native(in / "tone.wav"), Native(in / "missing.wav"),
                                       Native(in / "album"), Native(in / "song.opus")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    // Nothing failed, but the start path that does not exist is named with its reason.
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(answerer.seen[0].title, QStringLiteral("作業完了"));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(answerer.seen[0].informative,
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

  void startedWithOnlyMissingPathsWarnsAsADrop() {
    TempDir in;
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    tonmerle::DropStartPaths(&window, {Native(in / "gone.wav"), Native(in / "gone.opus")});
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
};

QTEST_MAIN(StartPathsTest)
#include "start_paths_test.moc"
