// The window's command line: `tonmerle [--help | --version] [PATH...]`. A file manager's
// "Open with Tonmerle" runs `tonmerle %F` with the chosen files. The paths are built into
// a job as a drop of the same paths onto the window is (folders walked, paths that do not
// exist or cannot be read left out), but that job waits for the user's yes before
// anything is written (MainWindow::OpenStartPaths).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace tonmerle {

class MainWindow;

enum StartRequest : int32_t {
  START_WINDOW = 0,   // open the window (with the paths, if any)
  START_HELP = 1,     // print HelpText() and end, with no window and no display
  START_VERSION = 2,  // print VersionText() and end
};

// What the arguments (the program's name first) ask for: --help / -h or --version / -v
// before a "--". Anything else, Qt's own options (-platform ...) included, is left to
// the window.
int32_t ReadStartRequest(const QStringList& arguments);
QString HelpText();
QString VersionText();  // "Tonmerle 0.02", as tonmerle-cli --version says

// The program's arguments after its name, as absolute local paths: relative paths are
// taken from the current folder, file: URLs become their local paths and other addresses
// are left out (a drop takes only local files).
QStringList StartPaths(const QStringList& arguments);
// Hands StartPaths(arguments) to the window as start paths; nothing when there are none.
void OpenStartPaths(MainWindow* window, const QStringList& arguments);

}  // namespace tonmerle
