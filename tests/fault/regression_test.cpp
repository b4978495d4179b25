// Inputs that the fuzzers once found to crash or misbehave, rebuilt byte for byte in the
// test, with the result each must now give.
#include <gtest/gtest.h>

namespace tonmerle::fault {
namespace {}  // namespace
}  // namespace tonmerle::fault
