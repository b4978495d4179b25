/*
 * Broadcasts a job's progress on the session bus; state changes and new values go through one send
 * that states progress and visibility together.
 */
#include "app/launcher_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace tonmerle {

LauncherProgress::LauncherProgress(QString appUri) : appUri_(std::move(appUri)) {}

void LauncherProgress::SetProgressState(TaskbarState state) {
  // Kept for the value updates that follow, which repeat it in their signals. It is atomic because
  // those may come from another thread.
  visible_ = state == TASKBAR_NORMAL;
  Send(0.0, visible_);
}

void LauncherProgress::SetProgressValue(uint64_t completed, uint64_t total) {
  // The check for 0 avoids 0 / 0, which would send NaN.
  const double progress =
      total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total);
  Send(progress, visible_);
}

void LauncherProgress::Send(double progress, bool visible) {
  // QDBusConnection is thread-safe; the dispatcher thread sends from here too.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal(
      QStringLiteral("/com/canonical/unity/launcherentry/tonmerle"),
      QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), progress);
  properties.insert(QStringLiteral("progress-visible"), visible);
  signal << appUri_ << properties;
  // A signal has no reply, so nothing waits here.
  bus.send(signal);
}

}  // namespace tonmerle
