#include "cli/progress_line.h"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "engine/shown_name.h"

namespace tonmerle {
namespace {

std::string Percent(double fraction) {
  if (!(fraction >= 0)) return "    ";  // 0 of 0: nothing to measure yet
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  return text;
}

// One character of a UTF-8 text: where its bytes start and how many columns a terminal
// gives it. Bytes that do not form a character count one column each, as a terminal shows
// them as one replacement sign.
struct Glyph {
  size_t start;
  int columns;
};

// The columns of a character, as the C library's tables for UTF-8 say (CJK characters
// take two, combining marks none), whatever the program's own locale is; one column
// where no UTF-8 locale is at hand or the character is not printable.
int Columns(char32_t character) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 1;
  const locale_t previous = uselocale(utf8);
  const int columns = wcwidth(static_cast<wchar_t>(character));
  uselocale(previous);
  return columns < 0 ? 1 : columns;
}

std::vector<Glyph> Glyphs(const std::string& text) {
  std::vector<Glyph> glyphs;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t size = lead < 0x80                   ? 1
                  : lead >= 0xC2 && lead < 0xE0 ? 2
                  : lead >= 0xE0 && lead < 0xF0 ? 3
                  : lead >= 0xF0 && lead < 0xF5 ? 4
                                                : 0;
    char32_t character = size == 1   ? lead
                         : size == 2 ? lead & 0x1F
                         : size == 3 ? lead & 0x0F
                                     : lead & 0x07;
    for (size_t k = 1; k < size; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        size = 0;
        break;
      }
      character = (character << 6) | (next & 0x3F);
    }
    if (size == 0) {
      glyphs.push_back({i, 1});
      ++i;
      continue;
    }
    glyphs.push_back({i, size == 1 ? 1 : Columns(character)});
    i += size;
  }
  return glyphs;
}

}  // namespace

std::string FormatProgressLine(const ProgressLine& line, size_t width) {
  const std::string file = ShownName(line.currentFile);
  std::string text;
  if (line.bytesRead != 0 && !(line.fileFraction >= 0)) {
    char read[32];
    std::snprintf(read, sizeof read, "read %.1f MiB  ",
                  static_cast<double>(line.bytesRead) / (1024.0 * 1024.0));
    text = read;
  } else {
    text = "file " + Percent(line.fileFraction) + "  job " + Percent(line.jobFraction) + "  ";
  }
  const size_t room = width > text.size() + 1 ? width - text.size() - 1 : 0;
  // Cut by columns and between characters: a path cut inside a character's bytes, or by
  // bytes where its characters are two columns wide, would garble or wrap the line.
  const std::vector<Glyph> glyphs = Glyphs(file);
  size_t columns = 0;
  for (const Glyph& glyph : glyphs) columns += static_cast<size_t>(glyph.columns);
  if (columns <= room) {
    text += file;
  } else if (room > 3) {
    size_t kept = 0;
    size_t start = file.size();
    for (auto glyph = glyphs.rbegin(); glyph != glyphs.rend(); ++glyph) {
      if (kept + static_cast<size_t>(glyph->columns) > room - 3) break;
      kept += static_cast<size_t>(glyph->columns);
      start = glyph->start;
    }
    text += "..." + file.substr(start);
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
