// Takes a screenshot of the main window for the README, under an X server such as Xvfb
// (scripts/screenshot). With WAV paths after the output name, it drops them on the window
// and takes the picture once the job is half done; with --confirm before the paths, it
// opens them as the program's start paths and takes the picture of the window with its
// question about the pending job (which is then answered いいえ, so nothing is written);
// with --settings, the picture of the window with its settings dialog (詳細設定…) open.
// The picture is taken by ImageMagick's `import` from the X server, as the window is on
// screen.
//
//   tonmerle-screenshot OUTPUT.png [--confirm|--settings] [FILE.wav ...]
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QTimer>
#include <QTranslator>
#include <cstdio>

#include "app/app_id.h"
#include "app/main_window.h"
#include "app/qt_translation.h"
#include "app/settings_dialog.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  tonmerle::SeedRandom(tonmerle::MillisecondTick());
  QApplication application(argc, argv);
  QApplication::setDesktopFileName(QLatin1String(tonmerle::kAppId));
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr, "usage: tonmerle-screenshot OUTPUT.png [FILE.wav ...]\n");
    return 2;
  }
  QTranslator translator;
  tonmerle::InstallQtJapaneseTranslation(&translator);
  tonmerle::MainWindow window;
  window.show();

  const QString output = arguments[1];
  const bool settings = arguments.value(2) == QStringLiteral("--settings");
  const bool confirm = settings || arguments.value(2) == QStringLiteral("--confirm");
  const QStringList drop = arguments.mid(confirm ? 3 : 2);
  if (settings) {
    QTimer::singleShot(0, &window, [&window] { window.OpenSettingsDialog(); });
  } else if (confirm) {
    window.OpenStartPaths(drop);
  } else if (!drop.isEmpty()) {
    window.DropFiles(drop);
  }

  int result = 1;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (confirm) {
      QDialog* box = nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && (qobject_cast<QMessageBox*>(widget) ||
                                    qobject_cast<tonmerle::SettingsDialog*>(widget))) {
          box = qobject_cast<QDialog*>(widget);
        }
      }
      if (box == nullptr) return;
      poll.stop();
      if (settings) {
        // The dialog alone, whole on the screen (there is no window manager to place it).
        box->move(0, 0);
        QTimer::singleShot(500, box, [&result, box, output] {
          result =
              QProcess::execute(QStringLiteral("import"),
                                {QStringLiteral("-window"), QString::number(box->winId()), output});
          box->reject();
          QApplication::exit(result == 0 ? 0 : 1);
        });
        return;
      }
      // The box lies over the window: the picture is the screen's part both cover.
      const QRect area = window.frameGeometry().united(box->frameGeometry());
      result = QProcess::execute(
          QStringLiteral("import"),
          {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
           QStringLiteral("%1x%2+%3+%4")
               .arg(area.width())
               .arg(area.height())
               .arg(area.x())
               .arg(area.y()),
           output});
      if (auto* question = qobject_cast<QMessageBox*>(box)) {
        question->button(QMessageBox::No)->click();
      } else {
        box->reject();
      }
      QApplication::exit(result == 0 ? 0 : 1);
      return;
    }
    if (!drop.isEmpty()) {
      auto* overall = qobject_cast<QProgressBar*>(window.Control(tonmerle::CONTROL_JOB_PROGRESS));
      if (!window.JobRunning()) {
        std::fprintf(stderr, "the job ended before the picture was taken\n");
        QApplication::exit(1);
        return;
      }
      if (overall->value() < 5000) return;
    }
    poll.stop();
    // The window's pixels are on the X server already; `import` reads them from there.
    result = QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"),
                                                          QString::number(window.winId()), output});
    QApplication::exit(result == 0 ? 0 : 1);
  });
  // Give the window manager-less server a moment to map and paint the window.
  QTimer::singleShot(800, [&] { poll.start(50); });
  return QApplication::exec();
}
