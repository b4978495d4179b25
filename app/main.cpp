// The program's entry: answers --help and --version without a window, hands the paths it
// was started with to a window that is open already, or else seeds the generator the
// encoder draws Ogg serial numbers from, shows the main window with the options
// remembered from the last run, offers the paths as a pending job and runs the event
// loop until the window closes.
#include <QApplication>
#include <QSettings>
#include <QTranslator>
#include <csignal>
#include <cstdio>

#include "app/app_id.h"
#include "app/main_window.h"
#include "app/qt_translation.h"
#include "app/single_instance.h"
#include "app/start_paths.h"
#include "app/window_settings.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Before QApplication, which ends the program when there is no display.
  switch (tonmerle::ReadStartRequest(arguments)) {
    case tonmerle::START_HELP:
      std::fputs(tonmerle::HelpText().toLocal8Bit().constData(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case tonmerle::START_VERSION:
      std::fputs(tonmerle::VersionText().toLocal8Bit().constData(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    default:
      break;
  }

  tonmerle::SeedRandom(tonmerle::MillisecondTick());
  // Past a file size limit a write should fail (the item ends with a write error and its
  // partial output is removed) rather than the process being killed mid-job.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setDesktopFileName(QLatin1String(tonmerle::kAppId));
  const QStringList paths = tonmerle::StartPaths(QApplication::arguments().mid(1));

  tonmerle::SingleInstance instance(tonmerle::InstanceSocketPath());
  if (instance.Claim(paths) == tonmerle::INSTANCE_HANDED) return 0;

  QTranslator translator;
  tonmerle::InstallQtJapaneseTranslation(&translator);
  const std::unique_ptr<QSettings> settings = tonmerle::OpenUserSettings();
  tonmerle::MainWindow window;
  window.RememberOptionsIn(settings.get());
  window.show();
  // Files from a file manager's "Open with", or a later `tonmerle PATH...`: a pending
  // job with the restored options, started on the user's yes.
  if (!paths.isEmpty()) window.OpenStartPaths(paths);
  QObject::connect(&instance, &tonmerle::SingleInstance::PathsHanded, &window,
                   [&window](const QStringList& handed) {
                     window.raise();
                     window.activateWindow();
                     if (!handed.isEmpty()) window.OpenStartPaths(handed);
                   });
  return QApplication::exec();
}
