// How a text that comes from a file (a path, a tag's name or value, a note that quotes
// them) is shown by the front ends: the command line's progress line, summary and usage
// errors, and the window's report. Control characters are shown escaped, so that one file
// is always one line and a name cannot move the cursor, redraw the terminal or set its
// title.
#pragma once

#include <string>
#include <string_view>

namespace tonmerle {

// The text with \n, \t, \r and the other control bytes (below 0x20, and 0x7F) as \n, \t,
// \r and \xNN, and the C1 control characters (U+0080 to U+009F, in UTF-8) as \uNNNN;
// every other byte (UTF-8 included) as it is.
std::string ShownName(std::string_view name);

}  // namespace tonmerle
