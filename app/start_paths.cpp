#include "app/start_paths.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include "app/main_window.h"

namespace tonmerle {

QStringList StartPaths(const QStringList& arguments) {
  QStringList paths;
  for (const QString& argument : arguments) {
    if (argument.isEmpty()) continue;
    QString path = argument;
    static const QRegularExpression kUrl(QStringLiteral("^([a-zA-Z][a-zA-Z0-9+.-]*:/|file:)"));
    if (kUrl.match(argument).hasMatch()) {
      // As a drop does, only local files are taken from addresses.
      const QUrl url(argument);
      if (!url.isLocalFile()) continue;
      path = url.toLocalFile();
    }
    // A drop names every file with its full path; so does the current-file label.
    paths << QDir::cleanPath(QDir::current().absoluteFilePath(path));
  }
  return paths;
}

void DropStartPaths(MainWindow* window, const QStringList& arguments) {
  const QStringList paths = StartPaths(arguments);
  if (!paths.isEmpty()) window->DropFiles(paths);
}

}  // namespace tonmerle
