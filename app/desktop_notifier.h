// The desktop notification at the end of a job that ran while the user was elsewhere:
// one org.freedesktop.Notifications "Notify" call on the session bus with the counts of
// converted, skipped and failed files, worded as the window's report words them. The
// call is sent without waiting for an answer; with no session bus, or no notification
// service on it, nothing is shown and nothing waits.
#pragma once

#include <QString>
#include <cstdint>

#include "app/app_id.h"
#include "engine/job.h"
#include "engine/tally.h"

namespace tonmerle {

// "変換 N件、スキップ N件、失敗 0件", or with failures "失敗 N件、変換 N件、スキップ N件"
// (failures first): the window's report and the notification word the
// counts alike. Stopped and unstarted items count as failed: a finished job has none.
QString JobCountsText(const JobTally& tally);

class DesktopNotifier {
 public:
  // appIcon and desktopEntry name the icon and the .desktop file (without ".desktop")
  // the desktop shows the notification with.
  explicit DesktopNotifier(QString appIcon = QLatin1String(kAppId),
                           QString desktopEntry = QLatin1String(kAppId));

  // Tells that the job has finished, with its counts. 1 when the call was handed to the
  // session bus, 0 when there is no session bus or no job.
  int32_t NotifyJobDone(const ConversionJob* job);

 private:
  const QString appIcon_;
  const QString desktopEntry_;
};

}  // namespace tonmerle
