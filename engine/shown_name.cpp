/*
 * Walks the bytes once, escaping control characters and copying the rest, so other UTF-8 text
 * comes through unchanged.
 */
#include "engine/shown_name.h"

#include <cstdio>

namespace tonmerle {

std::string ShownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0u;
    char escaped[8];
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control character: 0x9B alone is an escape sequence's start to a terminal.
      std::snprintf(escaped, sizeof escaped, "\\u%04X", next);
      shown += escaped;
      ++i;
    } else if (byte >= 0x20 && byte != 0x7F) {
      shown += name[i];
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\r') {
      shown += "\\r";
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace tonmerle
