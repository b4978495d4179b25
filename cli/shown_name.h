// How a path is written on the command line's progress line and in its summary: control
// characters (a newline, a tab, an escape) are shown escaped, so that one file is always
// one line and a name cannot move the cursor or redraw the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tonmerle {

// The name with \n, \t, \r and the other control bytes (below 0x20, and 0x7F) as \n, \t,
// \r and \xNN; every other byte (UTF-8 included) as it is.
std::string ShownName(std::string_view name);

}  // namespace tonmerle
