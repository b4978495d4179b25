// The vendor text written into the comment header of every Ogg Opus file we make. It is
// part of the program; the bytes carry no terminator.
#pragma once

#include <cstdint>

namespace tonmerle {

// The text's bytes and, through `length`, their count (13 for "Tonmerle 0.02").
const unsigned char* VendorText(uint32_t* length);

}  // namespace tonmerle
