/*
 * Turns a 440 Hz sine into an Opus file by writing it as a temporary WAV and running the encode
 * pipeline on it within the test process.
 */
#include "tests/support/encode_fixture.h"

#include "encode/encode_pipeline.h"
#include "tests/support/test_support.h"

namespace tonmerle::test {

bool MakeOpusFile(const std::filesystem::path& path, uint32_t frames) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // The name is fixed per folder, so calls for the same folder must not overlap.
  const std::filesystem::path source = path.parent_path() / "source-for-opus.wav";
  if (!WriteWav(source, WavSpec{}, frames, Sine(440, 48000))) return false;
  ConversionItem item;
  item.inputPath = source;
  item.outputPath = path;
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  request.item = &item;
  const bool encoded = EncodeOggOpus(&request) == RESULT_CONVERTED;
  std::filesystem::remove(source, ignored);
  return encoded;
}

}  // namespace tonmerle::test
