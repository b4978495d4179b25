// The launcher progress of a real job: a private session bus started here receives the
// com.canonical.Unity.LauncherEntry "Update" signals the window's job sends.
#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QTest>
#include <QVariantMap>

#include "app/main_window.h"
#include "tests/app/box_answerer.h"
#include "tests/app/private_bus.h"
#include "tests/support/test_support.h"

namespace {

// One received signal, cut down to what the test checks: which launcher entry it is for, and the
// two properties read out of the signal's map.
struct Update {
  QString appUri;
  double progress;
  bool visible;
};

// Qt D-Bus delivers signals only to slots, so the listener has to be a QObject with a slot.
class UpdateListener : public QObject {
  Q_OBJECT
 public:
  // In order of arrival, so the last entry is the state the launcher shows now.
  QList<Update> updates;
 public slots:
  void update(const QString& appUri, const QVariantMap& properties) {
    // A property that is not in the map reads as 0.0 or false, so a signal without
    // "progress-visible" counts as hidden.
    updates << Update{appUri, properties.value(QStringLiteral("progress")).toDouble(),
                      properties.value(QStringLiteral("progress-visible")).toBool()};
  }
};

}  // namespace

class LauncherTest : public QObject {
  Q_OBJECT

 private slots:
  void jobProgressReachesTheLauncher() {
    QVERIFY(!tonmerle::test::PrivateBusAddress().isEmpty());
    QDBusConnection listenerBus =
        QDBusConnection::connectToBus(tonmerle::test::PrivateBusAddress(), "listener");
    QVERIFY(listenerBus.isConnected());
    UpdateListener listener;
    // Empty service and path strings match any sender and any object. The connection is made
    // before the window exists, so that the first update cannot be missed.
    QVERIFY(listenerBus.connect(
        QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));

    tonmerle::test::TempDir in;
    tonmerle::test::WavSpec spec;
    for (const char* name : {"a.wav", "b.wav"}) {
      QVERIFY(tonmerle::test::WriteWav(in / name, spec, 48000 * 3,
                                       tonmerle::test::Sine(440.0, spec.rate)));
    }
    tonmerle::test::BoxAnswerer answerer;
    tonmerle::MainWindow window;
    window.DropFiles({QString::fromStdString((in / "a.wav").string()),
                      QString::fromStdString((in / "b.wav").string())});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 60000);
    // The answerer records a box before it presses the button, so the job may still be there when
    // `seen` grows.
    QTRY_VERIFY(!window.JobRunning());
    // The last update hides the indicator.
    QTRY_VERIFY(!listener.updates.isEmpty() && !listener.updates.last().visible);

    // The job shows the indicator, moves it up to full and hides it when it is released.
    QList<Update> updates = listener.updates;
    while (!updates.isEmpty() && !updates.last().visible) updates.removeLast();
    // One update alone could not show both the start at 0 and the end at 1.
    QVERIFY(updates.size() >= 2);
    for (const Update& update : updates) {
      QCOMPARE(update.appUri, QStringLiteral("application://io.github.tonmerle.Tonmerle.desktop"));
    }
    QVERIFY(updates.first().visible);
    QCOMPARE(updates.first().progress, 0.0);
    double previous = 0.0;
    double last = -1.0;
    for (qsizetype i = 0; i < updates.size(); ++i) {
      // The hidden updates at the end were cut off above, so a hidden one here would mean that the
      // indicator vanished in the middle of the job. Progress may repeat a value but not fall.
      QVERIFY(updates[i].visible);
      QVERIFY(updates[i].progress >= previous);
      previous = updates[i].progress;
      last = updates[i].progress;
    }
    QCOMPARE(last, 1.0);
  }
};

int main(int argc, char** argv) {
  return tonmerle::test::RunWithPrivateBus<LauncherTest>(argc, argv);
}

#include "launcher_test.moc"
