// The progress line the command line keeps redrawing on stderr while a job runs on a
// terminal: "file  42%  job  17%  <current input>", cut to the terminal's width; for an
// input of unknown length "read 12.5 MiB  <current input>".
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tonmerle {

struct ProgressLine {
  std::string currentFile;             // the input being converted; empty before the first
  double fileFraction = std::nan("");  // 0..1; negative or NaN: nothing to measure yet
  double jobFraction = std::nan("");
  uint64_t bytesRead = 0;  // of an input of unknown length (standard input); 0: none
};

// The line's text for a terminal `width` columns wide (one column is left free). A long
// path keeps its end, "..." in place of its start: the file name tells files apart. The
// path is measured in the columns its characters take (two for CJK characters) and cut
// only between characters.
std::string FormatProgressLine(const ProgressLine& line, size_t width);

// Draws over the previous line on stderr, at the terminal's width (80 when unknown).
void DrawProgressLine(const ProgressLine& line);
// Leaves an empty line for the summary to start on.
void ClearProgressLine();

}  // namespace tonmerle
