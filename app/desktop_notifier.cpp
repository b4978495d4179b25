#include "app/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace tonmerle {

QString JobCountsText(const JobTally& tally) {
  const uint32_t failed = tally.failed + tally.stopped + tally.notStarted;
  // Failures come first, where a glance finds them.
  if (failed != 0) {
    return QStringLiteral("失敗 %1件、変換 %2件、スキップ %3件")
        .arg(failed)
        .arg(tally.converted)
        .arg(tally.skipped);
  }
  return QStringLiteral("変換 %1件、スキップ %2件、失敗 0件")
      .arg(tally.converted)
      .arg(tally.skipped);
}

DesktopNotifier::DesktopNotifier(QString appIcon, QString desktopEntry)
    : appIcon_(std::move(appIcon)), desktopEntry_(std::move(desktopEntry)) {}

int32_t DesktopNotifier::NotifyJobDone(const ConversionJob* job) {
  if (job == nullptr) return 0;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 0;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), desktopEntry_);
  call << QStringLiteral("Tonmerle")                  // app_name
       << static_cast<uint32_t>(0)                    // replaces_id: a new notification
       << appIcon_                                    // app_icon
       << QStringLiteral("変換作業が完了しました。")  // summary
       << JobCountsText(TallyJob(job))                // body
       << QStringList()                               // actions
       << hints                                       // hints
       << static_cast<int32_t>(-1);                   // expire_timeout: the server's own
  // send() hands the call to the bus and returns; the answer (the notification's id, or
  // an error when no service has the name) is dropped when it arrives.
  return bus.send(call) ? 1 : 0;
}

}  // namespace tonmerle
