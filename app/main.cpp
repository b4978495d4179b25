// The program's entry: seeds the generator the encoder draws Ogg serial numbers from,
// shows the main window and runs the event loop until the window closes.
#include <QApplication>
#include <QTranslator>

#include "app/main_window.h"
#include "app/qt_translation.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  tonmerle::SeedRandom(tonmerle::MillisecondTick());
  QApplication application(argc, argv);
  QApplication::setDesktopFileName(QStringLiteral("tonmerle"));
  QTranslator translator;
  tonmerle::InstallQtJapaneseTranslation(&translator);
  tonmerle::MainWindow window;
  window.show();
  return QApplication::exec();
}
