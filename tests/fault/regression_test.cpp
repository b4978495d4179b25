// Inputs that the fuzzers found to crash or misbehave, rebuilt in the test, with what
// each must give now.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "tests/fault/fault_support.h"
#include "tests/support/test_support.h"

// Present in sanitizer runtimes, which keep their own heap that mallinfo2 does not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tonmerle::fault {
namespace {

size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Records the most memory in use at any progress report of an item, above a baseline
// taken before the item started.
struct PeakMemory {
  size_t baseline = AllocatedBytes();
  size_t peak = 0;
  static int32_t Report(uint32_t, uint32_t, void* context) {
    auto* self = static_cast<PeakMemory*>(context);
    const size_t now = AllocatedBytes();
    self->peak = std::max(self->peak, now > self->baseline ? now - self->baseline : 0);
    return 1;
  }
};

void Put32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The encoder sized its read block from the bytes per second that the file states: a tiny
// file stating 0xFFFFFFFF made it allocate a gigabyte. It is now bounded, and the file
// encodes.
TEST(FuzzRegressionTest, StatedBytesPerSecondDoesNotSizeMemory) {
  test::TempDir dir;
  test::WavSpec spec;
  spec.rate = 8000;
  std::vector<unsigned char> wav = test::MakeWav(spec, 4000, test::Sine(440, 8000));
  for (uint32_t stated : {0xFFFFFFFFu, 0x7FFFFFF0u, 1u << 26}) {
    SCOPED_TRACE(stated);
    Put32(wav, 28, stated);  // bytesPerSecond of the 16-byte "fmt " chunk
    ASSERT_TRUE(test::WriteFileBytes(dir / "in.wav", wav));
    ConversionItem item;
    item.kind = KIND_ENCODE;
    item.inputPath = dir / "in.wav";
    item.outputPath = dir / "in.opus";
    EncodeOptions options;
    options.complexity = 1;
    PeakMemory memory;
    EncodeRequest request;
    request.item = &item;
    request.options = &options;
    request.progress = &PeakMemory::Report;
    request.context = &memory;
    EXPECT_EQ(EncodeOggOpus(&request), RESULT_CONVERTED);
    EXPECT_LT(memory.peak, size_t{64} << 20);
    EXPECT_TRUE(fs::exists(item.outputPath));
  }
}

}  // namespace
}  // namespace tonmerle::fault
