#include "cli/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/shown_name.h"

namespace tonmerle {
namespace {

std::string Percent(double fraction) {
  if (!(fraction >= 0)) return "    ";  // 0 of 0: nothing to measure yet
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  return text;
}

}  // namespace

std::string FormatProgressLine(const ProgressLine& line, size_t width) {
  const std::string file = ShownName(line.currentFile);
  std::string text =
      "file " + Percent(line.fileFraction) + "  job " + Percent(line.jobFraction) + "  ";
  const size_t room = width > text.size() + 1 ? width - text.size() - 1 : 0;
  if (file.size() <= room) {
    text += file;
  } else if (room > 3) {
    text += "..." + file.substr(file.size() - (room - 3));
  }
  return text;
}

void DrawProgressLine(const ProgressLine& line) {
  winsize size{};
  size_t width = 80;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  std::fprintf(stderr, "\r\033[K%s", FormatProgressLine(line, width).c_str());
  std::fflush(stderr);
}

void ClearProgressLine() {
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace tonmerle
