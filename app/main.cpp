// The program's entry: seeds the generator the encoder draws Ogg serial numbers from,
// shows the main window with the options remembered from the last run, drops the paths
// it was started with on it and runs the event loop until the window closes.
#include <QApplication>
#include <QSettings>
#include <QTranslator>
#include <csignal>

#include "app/main_window.h"
#include "app/qt_translation.h"
#include "app/start_paths.h"
#include "app/window_settings.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  tonmerle::SeedRandom(tonmerle::MillisecondTick());
  // Past a file size limit a write should fail (the item ends with a write error and its
  // partial output is removed) rather than the process being killed mid-job.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setDesktopFileName(QStringLiteral("tonmerle"));
  QTranslator translator;
  tonmerle::InstallQtJapaneseTranslation(&translator);
  const std::unique_ptr<QSettings> settings = tonmerle::OpenUserSettings();
  tonmerle::MainWindow window;
  window.RememberOptionsIn(settings.get());
  window.show();
  // Files and folders from a file manager's "Open with": a drop with the restored options.
  tonmerle::DropStartPaths(&window, QApplication::arguments().mid(1));
  return QApplication::exec();
}
