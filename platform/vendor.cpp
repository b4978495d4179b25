/*
 * Hands out a pointer to static storage, which callers must not free; `length` may be null.
 */
#include "platform/vendor.h"

namespace tonmerle {
namespace {
constexpr unsigned char kVendor[] = {'T', 'o', 'n', 'm', 'e', 'r', 'l', 'e', ' ', '0', '.', '0', '2'};
}

const unsigned char* VendorText(uint32_t* length) {
  if (length != nullptr) *length = sizeof kVendor;
  return kVendor;
}

}  // namespace tonmerle
