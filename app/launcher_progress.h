// The launcher progress indicator: the job's TaskbarProgress, shown by docks and panels
// that read the com.canonical.Unity.LauncherEntry "Update" signal on the session bus.
// Where no session bus answers, nothing is sent and nothing is reported.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

#include "app/app_id.h"
#include "engine/job.h"

namespace tonmerle {

class LauncherProgress : public TaskbarProgress {
 public:
  // appUri names the desktop entry the indicator belongs to.
  explicit LauncherProgress(QString appUri = QStringLiteral("application://") +
                                             QLatin1String(kAppId) + QStringLiteral(".desktop"));

  // TASKBAR_NORMAL shows the indicator at 0; TASKBAR_NOPROGRESS hides it.
  void SetProgressState(TaskbarState state) override;
  // completed / total (0 when total is 0), 0..1. Safe to call from any thread.
  void SetProgressValue(uint64_t completed, uint64_t total) override;

 private:
  void Send(double progress, bool visible);

  const QString appUri_;
  std::atomic<bool> visible_{false};
};

}  // namespace tonmerle
