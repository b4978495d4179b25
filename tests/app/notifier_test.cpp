// The desktop notification at the end of a job, on a private session bus started here
// with a small notification service of the test's own: sent when the window is not the
// active window, with the counts as the report words them; not sent when it is active;
// and with a service that never answers, or none at all, the job still ends with its
// usual report and the window takes the next drop.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QRadioButton>
#include <QTest>
#include <QVariantMap>

#include "app/desktop_notifier.h"
#include "app/main_window.h"
#include "tests/app/box_answerer.h"
#include "tests/app/private_bus.h"
#include "tests/support/test_support.h"

using tonmerle::MainWindow;
using tonmerle::test::BoxAnswerer;
using tonmerle::test::TempDir;

namespace {

constexpr int kJobTimeoutMs = 60000;
const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

struct Notification {
  QString appName;
  uint replacesId;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expireTimeout;
};

// The part of the notification service the window uses. With `answer` off it keeps every
// call without replying, as a service that hangs would.
class FakeNotifications : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  bool answer = true;
  QList<Notification> received;
  QList<QDBusMessage> unanswered;

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout) {
    received << Notification{appName, replacesId, appIcon, summary,
                             body,    actions,    hints,   expireTimeout};
    if (!answer) {
      setDelayedReply(true);
      unanswered << message();
      return 0;
    }
    return static_cast<uint>(received.size());
  }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
  }
};

// Registers the fake service on its own connection for the test's duration.
class ServiceOnBus {
 public:
  explicit ServiceOnBus(FakeNotifications* service)
      : bus_(QDBusConnection::connectToBus(tonmerle::test::PrivateBusAddress(),
                                           QStringLiteral("service"))) {
    registered_ = bus_.isConnected() &&
                  bus_.registerObject(kPath, service, QDBusConnection::ExportAllSlots) &&
                  bus_.registerService(kService);
  }
  ~ServiceOnBus() {
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
  }
  bool registered() const { return registered_; }

 private:
  QDBusConnection bus_;
  bool registered_ = false;
};

bool WriteTone(const std::filesystem::path& path, uint32_t frames) {
  tonmerle::test::WavSpec spec;
  return tonmerle::test::WriteWav(path, spec, frames, tonmerle::test::Sine(440.0, spec.rate));
}

QString Native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A round trip through the window's own connection to the service: everything the window
// sent before it has been delivered once this returns.
bool SyncWithService() {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                     QStringLiteral("GetServerInformation"));
  // The service answers from this thread's event loop.
  return QDBusConnection::sessionBus().call(call, QDBus::BlockWithGui).type() ==
         QDBusMessage::ReplyMessage;
}

// Two files converted and one that fails (a folder stands where its output would go).
QStringList MixedDrop(const TempDir& in) {
  if (!WriteTone(in / "a.wav", 4800) || !WriteTone(in / "b.wav", 4800) ||
      !WriteTone(in / "c.wav", 4800)) {
    return {};
  }
  std::filesystem::create_directory(in / "c.opus");
  return {Native(in / "a.wav"), Native(in / "b.wav"), Native(in / "c.wav")};
}

}  // namespace

class NotifierTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(!tonmerle::test::PrivateBusAddress().isEmpty()); }

  // The bus knows no service it could start: none installed on the machine (a notification
  // daemon, a desktop's services) can answer in place of the tests' own.
  void busStartsNoServiceOfTheMachine() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(reply.arguments().value(0).toStringList(),
             QStringList{QStringLiteral("org.freedesktop.DBus")});
  }

  void countsAreWordedAsTheReport() {
    tonmerle::ConversionJob job;
    const int results[] = {0, 1, 0, 7, 2, -1, 0};
    for (int result : results) {
      tonmerle::ConversionItem item;
      item.result = result;
      job.items.items.push_back(item);
    }
    QCOMPARE(tonmerle::JobCountsText(tonmerle::TallyJob(&job)),
             QStringLiteral("失敗 3件、変換 3件、スキップ 1件"));
  }

  void sentWhenTheWindowIsInactive() {
    FakeNotifications service;
    ServiceOnBus registration(&service);
    QVERIFY(registration.registered());
    TempDir in;
    const QStringList drop = MixedDrop(in);
    QCOMPARE(drop.size(), 3);
    BoxAnswerer answerer;
    MainWindow window;  // never shown: not the active window
    window.DropFiles(drop);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QVERIFY(
        answerer.seen[0].informative.contains(QStringLiteral("失敗 1件、変換 2件、スキップ 0件")));
    QTRY_COMPARE(service.received.size(), 1);
    const Notification& sent = service.received[0];
    QCOMPARE(sent.appName, QStringLiteral("Tonmerle"));
    QCOMPARE(sent.replacesId, 0u);
    QCOMPARE(sent.appIcon, QStringLiteral("io.github.tonmerle.Tonmerle"));
    QCOMPARE(sent.summary, QStringLiteral("変換作業が完了しました。"));
    QCOMPARE(sent.body, QStringLiteral("失敗 1件、変換 2件、スキップ 0件"));
    QVERIFY(sent.actions.isEmpty());
    QCOMPARE(sent.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("io.github.tonmerle.Tonmerle"));
    QCOMPARE(sent.expireTimeout, -1);

    // One call per job.
    QVERIFY(SyncWithService());
    QCOMPARE(service.received.size(), 1);
  }

  void notSentWhenTheWindowIsActive() {
    FakeNotifications service;
    ServiceOnBus registration(&service);
    QVERIFY(registration.registered());
    TempDir in;
    QVERIFY(WriteTone(in / "a.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.DropFiles({Native(in / "a.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QVERIFY(SyncWithService());
    QCOMPARE(service.received.size(), 0);
  }

  // A service that takes the call and never answers holds nothing up: the report comes,
  // and the next drop runs a job (and is told again) while the first call still waits.
  void serviceThatNeverAnswersHoldsNothingUp() {
    FakeNotifications service;
    service.answer = false;
    ServiceOnBus registration(&service);
    QVERIFY(registration.registered());
    TempDir in;
    QVERIFY(WriteTone(in / "a.wav", 4800));
    QVERIFY(WriteTone(in / "b.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.DropFiles({Native(in / "a.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QTRY_COMPARE(service.received.size(), 1);
    QTRY_VERIFY(!window.JobRunning() && window.Control(1021)->isEnabled());
    window.DropFiles({Native(in / "b.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("変換作業が完了しました。"));
    QTRY_COMPARE(service.received.size(), 2);
    QCOMPARE(service.unanswered.size(), 2);
    QVERIFY(std::filesystem::exists(in / "b.opus"));
  }

  // No service on the bus: the call goes out and is dropped by the bus; the job's report
  // and the next job are as without notifications.
  void noServiceOnTheBus() {
    TempDir in;
    QVERIFY(WriteTone(in / "a.wav", 4800));
    QVERIFY(WriteTone(in / "b.wav", 4800));
    BoxAnswerer answerer;
    MainWindow window;
    window.DropFiles({Native(in / "a.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, kJobTimeoutMs);
    QCOMPARE(answerer.seen[0].text, QStringLiteral("変換作業が完了しました。"));
    QTRY_VERIFY(!window.JobRunning() && window.Control(1021)->isEnabled());
    window.DropFiles({Native(in / "b.wav")});
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, kJobTimeoutMs);
    QVERIFY(std::filesystem::exists(in / "b.opus"));

    // And a service that registers afterwards gets nothing left over.
    FakeNotifications late;
    ServiceOnBus registration(&late);
    QVERIFY(registration.registered());
    QVERIFY(SyncWithService());
    QCOMPARE(late.received.size(), 0);
  }
};

int main(int argc, char** argv) {
  return tonmerle::test::RunWithPrivateBus<NotifierTest>(argc, argv);
}

#include "notifier_test.moc"
