/*
 * Turns the command line into a start request and a list of local files. ReadStartRequest looks
 * only for the help and version switches, while StartPaths resolves arguments to absolute paths,
 * which OpenStartPaths passes on to the window. The functions share no state.
 */
#include "app/start_paths.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include "app/main_window.h"

namespace tonmerle {

int32_t ReadStartRequest(const QStringList& arguments) {
  QCommandLineParser parser;
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
  parser.addOption(help);
  parser.addOption(version);
  // An unknown option is no error here: QApplication takes its own from the same line.
  parser.parse(arguments);
  // Help is tested first, so a line with both switches, such as -v -h, gives START_HELP.
  if (parser.isSet(help)) return START_HELP;
  if (parser.isSet(version)) return START_VERSION;
  return START_WINDOW;
}

QString HelpText() {
  return QStringLiteral(
      "Usage: tonmerle [PATH...]\n"
      "Opens the window that converts WAV files to Ogg Opus and Ogg Opus files to WAV.\n"
      "FLAC, AIFF (.aif, .aiff, .aifc), Wave64 (.w64) and CAF (.caf) files are encoded to\n"
      "Ogg Opus as WAV files are.\n"
      "Files and folders dropped on the window are converted at once with the options it\n"
      "shows, or after the job that runs. The PATHs given here are shown as a pending job\n"
      "that starts only when it is confirmed in the window; when a window is open already,\n"
      "they are handed to it.\n"
      "\n"
      "  -h, --help     print this help and end\n"
      "  -v, --version  print the version and end\n"
      "\n"
      "tonmerle-cli converts from a terminal or a script.\n");
}

QString VersionText() { return QStringLiteral("Tonmerle 0.02\n"); }

// Entries are not checked for being options or the program's name, so the caller passes a list
// without that name.
QStringList StartPaths(const QStringList& arguments) {
  QStringList paths;
  for (const QString& argument : arguments) {
    // An empty argument would resolve to the current folder itself and bring all of it into the
    // job.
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

void OpenStartPaths(MainWindow* window, const QStringList& arguments) {
  const QStringList paths = StartPaths(arguments);
  if (!paths.isEmpty()) window->OpenStartPaths(paths);
}

}  // namespace tonmerle
