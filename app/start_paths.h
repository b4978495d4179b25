// The paths the window is started with: a file manager's "Open with Tonmerle" runs
// `tonmerle %F` with the chosen files and folders. They are taken exactly as a drop of
// the same paths onto the window, with the options it shows: folders are walked as
// dropped folders are, and paths that do not exist or cannot be read are left out as a
// drop leaves them out.
#pragma once

#include <QStringList>

namespace tonmerle {

class MainWindow;

// The program's arguments after its name, as absolute local paths: relative paths are
// taken from the current folder, file: URLs become their local paths and other addresses
// are left out (a drop takes only local files).
QStringList StartPaths(const QStringList& arguments);
// Drops StartPaths(arguments) on the window; nothing when there are none.
void DropStartPaths(MainWindow* window, const QStringList& arguments);

}  // namespace tonmerle
