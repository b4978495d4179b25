// Reading back Ogg files in the tests, through libogg and apart from the program's own
// reader (decode/ogg_opus_reader.h): every page with its place in the file and its header
// fields, and the packets of the file's first logical stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tonmerle::test {

struct OggPageRead {
  size_t offset = 0;       // where the page begins in the file
  size_t headerBytes = 0;  // 27 + the segment count
  size_t bodyBytes = 0;
  int64_t granule = 0;
  bool bos = false;
  bool eos = false;
  bool continued = false;  // the page begins with the rest of a packet
  int packets = 0;         // packets that end on the page
  long serial = 0;

  size_t end() const { return offset + headerBytes + bodyBytes; }
};

struct OggPacketRead {
  std::vector<unsigned char> bytes;
  int64_t granule = -1;  // as libogg gives it: the page's granule for a page's last packet
  int64_t number = 0;    // 0 for the first packet of the stream
  bool bos = false;
  bool eos = false;
};

struct OggRead {
  bool complete = false;           // every byte belongs to a page (none skipped, none left over)
  std::vector<OggPageRead> pages;  // every page whose checksum holds, in file order
  std::vector<OggPacketRead> packets;  // the first logical stream's, in order
};

OggRead ReadOgg(const std::vector<unsigned char>& bytes);
OggRead ReadOgg(const std::filesystem::path& path);

}  // namespace tonmerle::test
