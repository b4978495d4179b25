// Filling comments into a file's reserved comment padding, on arbitrary bytes taken as an
// Ogg Opus file (page checksums made right, so that the pages are read): the layout reader
// and the filling never read or write outside what they hold, the file itself is never
// written, a filled header parses with the new comment last, and a copy leaves nothing
// behind when it is dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/comment_padding.h"
#include "platform/file.h"
#include "tags/vorbis_comment.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tonmerle;
using tonmerle::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  fuzz::FixOggChecksums(bytes);
  const std::filesystem::path path = fuzz::WriteScratchFile("in.opus", bytes.data(), bytes.size());
  const TagEntry gain{"R128_ALBUM_GAIN", "-1234"};

  File file = File::OpenRead(path);
  CommentHeaderLayout layout;
  if (ReadCommentHeaderLayout(file, layout)) {
    size_t covered = 0;
    for (const CommentPage& page : layout.pages) {
      Require(page.packetOffset == covered, "pages that do not follow each other");
      covered += page.bodyBytes;
    }
    Require(covered == layout.packet.size(), "pages that do not hold the packet");
    OpusComments before;
    const int32_t counted = ParseOpusComments(layout.packet.data(), layout.packet.size(), before);
    if (FillCommentPadding(layout, std::span<const TagEntry>(&gain, 1)) == PADDING_FILLED) {
      OpusComments after;
      const int32_t now = ParseOpusComments(layout.packet.data(), layout.packet.size(), after);
      Require(counted < 0 || now == counted + 1, "a filled header that lost or gained comments");
      Require(now <= 0 || (after.tags.entries.back().name == gain.name &&
                           after.tags.entries.back().value == gain.value),
              "the filled comment is not the last one");
    }
  }
  {
    OutputFile output;
    CopyWithCommentsFilled(path, {}, std::span<const TagEntry>(&gain, 1), output);
  }
  std::vector<uint8_t> again(bytes.size());
  File reread = File::OpenRead(path);
  Require(reread.Read(again.data(), static_cast<uint32_t>(again.size())) ==
                  static_cast<int64_t>(again.size()) &&
              again == bytes,
          "the file itself was written");
  fuzz::ClearScratch("in.opus");
  Require(fuzz::ScratchEntries().size() == 1, "a copy left something behind");
  return 0;
}
