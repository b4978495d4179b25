// The Ogg Opus reader on files built here with libogg: identification header parsing,
// finding the Opus stream among others, passing over comment headers, and packet
// delivery across damaged, multiplexed and chained data.
#include "decode/ogg_opus_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/decode/ogg_builder.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

using test::Bytes;
using test::Join;
using test::OpusHeadPacket;

Bytes Family1Head(int channels, int streams, int coupled, const Bytes& mapping, int version = 1) {
  return OpusHeadPacket(channels, 48000, 312, 1, streams, coupled, mapping, version);
}

Bytes WithExtraByte(Bytes packet) {
  packet.push_back(0);
  return packet;
}

struct HeadCase {
  const char* name;
  Bytes packet;
  int32_t expected;
};

TEST(ParseOpusHead, AcceptsAndRefusesAsTheRulesSay) {
  const Bytes stereo = OpusHeadPacket(2, 48000, 312);
  Bytes opusTags = test::OpusTagsPacket();
  opusTags.resize(19, 0);
  Bytes rateZero = stereo;
  rateZero[12] = rateZero[13] = rateZero[14] = rateZero[15] = 0;
  const Bytes surround = {0, 4, 1, 2, 3, 5};
  Bytes family255 = Family1Head(6, 4, 2, surround);
  family255[18] = 255;
  Bytes family20 = Family1Head(2, 1, 1, {0, 1});
  family20.resize(20);

  const std::vector<HeadCase> cases = {
      {"stereo family 0", stereo, 19},
      {"trailing byte on version 1", WithExtraByte(stereo), 0},
      {"trailing byte on version 2", WithExtraByte(OpusHeadPacket(2, 48000, 312, 0, 0, 0, {}, 2)),
       19},
      {"version 15", OpusHeadPacket(2, 48000, 312, 0, 0, 0, {}, 15), 19},
      {"version 16", OpusHeadPacket(2, 48000, 312, 0, 0, 0, {}, 16), 0},
      {"18 bytes", Bytes(stereo.begin(), stereo.end() - 1), -1},
      {"comment header", opusTags, -1},
      {"no channels", OpusHeadPacket(0, 48000), 0},
      {"rate 0, not given", rateZero, 19},
      {"family 0 with 3 channels", OpusHeadPacket(3, 48000), 0},
      {"family 1 5.1", Family1Head(6, 4, 2, surround), 27},
      {"family 1 silent channel", Family1Head(6, 4, 2, {0, 4, 1, 255, 3, 5}), 27},
      {"family 1 entry past the streams", Family1Head(6, 4, 2, {0, 4, 1, 6, 3, 5}), 0},
      {"more coupled than streams", Family1Head(2, 2, 3, {0, 1}), 0},
      {"256 decoded channels", Family1Head(2, 200, 56, {0, 1}), 0},
      {"family 1 in 20 bytes", family20, 0},
      {"family 1 mapping cut short", Family1Head(6, 4, 2, {0, 4, 1}), 0},
      {"family 255 like family 1", family255, 27},
      {"trailing byte on family 1 version 1", WithExtraByte(Family1Head(6, 4, 2, surround)), 0},
  };
  for (const HeadCase& c : cases) {
    OpusHeader header;
    EXPECT_EQ(ParseOpusHead(header, c.packet.data(), static_cast<uint32_t>(c.packet.size())),
              c.expected)
        << c.name;
  }
}

TEST(ParseOpusHead, FillsTheRecord) {
  Bytes packet = OpusHeadPacket(2, 44100, 312);
  packet[16] = 0x00;  // output gain -256 (Q7.8: -1 dB), sign-extended
  packet[17] = 0xFF;
  OpusHeader header;
  ASSERT_EQ(ParseOpusHead(header, packet.data(), static_cast<uint32_t>(packet.size())), 19);
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(header.channelCount, 2);
  EXPECT_EQ(header.preSkip, 312);
  EXPECT_EQ(header.inputSampleRate, 44100u);
  EXPECT_EQ(header.outputGain, -256);
  EXPECT_EQ(header.mappingFamily, 0);
  EXPECT_EQ(header.streamCount, 1);
  EXPECT_EQ(header.coupledCount, 1);
  EXPECT_EQ(header.channelMapping[0], 0);
  EXPECT_EQ(header.channelMapping[1], 1);

  const Bytes mono = OpusHeadPacket(1, 16000, 0);
  ASSERT_EQ(ParseOpusHead(header, mono.data(), static_cast<uint32_t>(mono.size())), 19);
  EXPECT_EQ(header.streamCount, 1);
  EXPECT_EQ(header.coupledCount, 0);
  EXPECT_EQ(header.channelMapping[0], 0);
  EXPECT_EQ(header.channelMapping[1], 1);

  const Bytes surround = Family1Head(6, 4, 2, {0, 4, 1, 2, 3, 5});
  ASSERT_EQ(ParseOpusHead(header, surround.data(), static_cast<uint32_t>(surround.size())), 27);
  EXPECT_EQ(header.mappingFamily, 1);
  EXPECT_EQ(header.streamCount, 4);
  EXPECT_EQ(header.coupledCount, 2);
  EXPECT_EQ(header.channelMapping[1], 4);
  EXPECT_EQ(header.channelMapping[5], 5);
}

// Packet lists compared without printing every byte of them on failure.
::testing::AssertionResult SamePackets(const std::vector<Bytes>& actual,
                                       const std::vector<Bytes>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " packets delivered, " << expected.size() << " expected";
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i])
      return ::testing::AssertionFailure() << "packet " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// A reader over bytes written to a temporary file.
class ReaderFixture : public ::testing::Test {
 protected:
  OggOpusReader& Open(const Bytes& bytes) {
    const auto path = dir_ / "in.opus";
    EXPECT_TRUE(test::WriteFileBytes(path, bytes));
    file_ = File::OpenRead(path);
    EXPECT_TRUE(file_.IsOpen());
    reader_ = std::make_unique<OggOpusReader>(&file_);
    return *reader_;
  }

  // Reads the first chunk and searches it, as the decode pipeline does.
  SearchResult Search(const Bytes& bytes, OpusHeader& header) {
    OggOpusReader& reader = Open(bytes);
    EXPECT_GE(ReadOggChunk(reader), 0);
    return FindOpusStream(reader, header);
  }

  // Every packet after the headers, as its first byte and size.
  std::vector<Bytes> RemainingPackets(OggOpusReader& reader) {
    std::vector<Bytes> packets;
    packets.emplace_back(reader_->packet.packet, reader_->packet.packet + reader_->packet.bytes);
    while (NextOggPacket(reader) >= 0) {
      packets.emplace_back(reader.packet.packet, reader.packet.packet + reader.packet.bytes);
    }
    return packets;
  }

  test::TempDir dir_;
  File file_;
  std::unique_ptr<OggOpusReader> reader_;
};

Bytes VorbisBosPage(int serial, size_t size = 30) {
  test::OggBuilder vorbis(serial);
  Bytes packet = {0x01, 'v', 'o', 'r', 'b', 'i', 's'};
  packet.resize(size, 0);
  vorbis.Add(packet, 0, false, true);
  return vorbis.pages.front();
}

TEST_F(ReaderFixture, FindOpusStreamCases) {
  test::StreamSpec spec;
  spec.serial = 777;
  const auto opus = test::OpusStreamPages(spec);
  const Bytes garbage = {'x', 'y', 'z'};
  Bytes refusedHead = Join(test::OpusStreamPages(spec));
  {
    // Channel count 0 in the OpusHead page: rebuild that page.
    test::OggBuilder builder(777);
    builder.Add(OpusHeadPacket(0, 48000), 0, false, true);
    refusedHead =
        Join({builder.pages.front(), Join(std::vector<Bytes>(opus.begin() + 1, opus.end()))});
  }
  struct Case {
    const char* name;
    Bytes file;
    SearchResult expected;
  };
  const std::vector<Case> cases = {
      {"plain stream", Join(opus), SEARCH_FOUND},
      {"after a Vorbis stream", Join({VorbisBosPage(5), Join(opus)}), SEARCH_FOUND},
      {"first page not BOS", Join(std::vector<Bytes>(opus.begin() + 1, opus.end())),
       SEARCH_NOT_BOS},
      {"garbage in front", Join({garbage, Join(opus)}), SEARCH_EXHAUSTED},
      {"empty file", Bytes{}, SEARCH_EXHAUSTED},
      {"refused header", refusedHead, SEARCH_REFUSED},
      {"header past the first chunk", Join({VorbisBosPage(5, 5000), Join(opus)}), SEARCH_EXHAUSTED},
      {"only a Vorbis stream", VorbisBosPage(5), SEARCH_EXHAUSTED},
  };
  for (const Case& c : cases) {
    OpusHeader header;
    EXPECT_EQ(Search(c.file, header), c.expected) << c.name;
    if (c.expected == SEARCH_FOUND) {
      EXPECT_EQ(reader_->stream.serialno, 777) << c.name;
      EXPECT_EQ(header.channelCount, 2) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader_->packet.packet), 8), "OpusHead");
    }
    reader_.reset();
  }
}

TEST(ProbeOggOpus, AcceptsAnOpusHeadInTheWholePagesOfTheGivenBytesOnly) {
  test::StreamSpec spec;
  spec.channels = 1;
  const auto opus = test::OpusStreamPages(spec);
  const Bytes head = opus.front();
  test::OggBuilder refused(9);
  refused.Add(OpusHeadPacket(0, 48000), 0, false, true);
  test::OggBuilder rateZero(9);
  rateZero.Add(OpusHeadPacket(1, 0), 0, false, true);
  struct Case {
    const char* name;
    Bytes data;
    size_t size;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"plain stream", Join(opus), kOggProbeBytes, true},
      {"after a Vorbis stream", Join({VorbisBosPage(5), head}), 512, true},
      {"refused header first", Join({refused.pages.front(), head}), 512, false},
      {"first page not BOS", opus[1], 512, false},
      {"garbage in front", Join({Bytes{'x'}, head}), 512, false},
      {"page cut by the size", head, head.size() - 1, false},
      {"nothing", Bytes{}, 0, false},
      {"rate not given", Join({rateZero.pages.front(), opus[1]}), 512, true},
  };
  for (const Case& c : cases) {
    const size_t size = std::min(c.size, c.data.size());
    OpusHeader header;
    EXPECT_EQ(ProbeOggOpus(c.data.data(), size, &header), c.expected) << c.name;
    EXPECT_EQ(ProbeOggOpus(c.data.data(), size, nullptr), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(header.channelCount, 1) << c.name;
    }
  }
}

TEST_F(ReaderFixture, MultiplexedStreamDeliversOnlyOpusPackets) {
  test::StreamSpec spec;
  spec.packets = 30;
  const auto opus = test::OpusStreamPages(spec);
  // Vorbis BOS, Opus BOS, then Vorbis pages between the Opus pages.
  test::OggBuilder other(99);
  other.Add({0x01, 'v', 'o', 'r', 'b', 'i', 's'}, 0, false, true);
  for (int i = 0; i < 5; ++i) other.Add(Bytes(200, static_cast<unsigned char>(i)), i, false, true);
  std::vector<Bytes> pages = {other.pages[0], opus[0]};
  for (size_t i = 1; i < opus.size(); ++i) {
    pages.push_back(opus[i]);
    if (i < other.pages.size()) pages.push_back(other.pages[i]);
  }
  OpusHeader header;
  ASSERT_EQ(Search(Join(pages), header), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  const auto packets = RemainingPackets(*reader_);
  const auto expected = test::SinePackets(2, 30);
  EXPECT_TRUE(SamePackets(packets, expected));
}

// NextOggPacket ends with the first link; FindNextLink then gives the next link's Opus
// stream, and the end of the file after the last.
TEST_F(ReaderFixture, ChainedStreamEndsWithTheFirst) {
  test::StreamSpec first;
  first.packets = 12;
  test::StreamSpec second = first;
  second.serial = 4321;
  second.channels = 1;
  OpusHeader header;
  ASSERT_EQ(Search(Join({Join(test::OpusStreamPages(first)), Join(test::OpusStreamPages(second))}),
                   header),
            SEARCH_FOUND);
  EXPECT_EQ(header.channelCount, 2);
  SkipOpusTags(*reader_);
  const auto packets = RemainingPackets(*reader_);
  ASSERT_EQ(packets.size(), 12u);
  EXPECT_TRUE(SamePackets(packets, test::SinePackets(2, 12)));

  uint32_t bytes = 0;
  ASSERT_EQ(FindNextLink(*reader_, header, &bytes), SEARCH_FOUND);
  EXPECT_EQ(reader_->stream.serialno, 4321);
  EXPECT_EQ(header.channelCount, 1);
  SkipOpusTags(*reader_);
  EXPECT_TRUE(SamePackets(RemainingPackets(*reader_), test::SinePackets(1, 12)));
  EXPECT_EQ(FindNextLink(*reader_, header, &bytes), SEARCH_EXHAUSTED);
  EXPECT_EQ(reader_->otherStreams, 0u);
}

// What the reader passes over in files of one or more links, counted: pages missing from
// the Opus stream, pages of a stream that never began, streams beside the decoded one; and
// a link cut before its end ends with OGG_PACKET_NEXT_LINK.
TEST_F(ReaderFixture, PassedOverPagesAndStreamsAreCounted) {
  test::StreamSpec spec;
  spec.packetsPerPage = 5;
  const auto opus = test::OpusStreamPages(spec);  // 2 header pages, 10 audio pages
  test::StreamSpec otherSpec = spec;
  otherSpec.serial = 55;
  const auto other = test::OpusStreamPages(otherSpec);
  const auto flipped = [](std::vector<Bytes> pages, size_t index) {
    pages[index][pages[index].size() / 2] ^= 0x40;
    return pages;
  };
  auto cutOut = opus;
  cutOut.erase(cutOut.begin() + 5);
  auto twoDamaged = flipped(flipped(opus, 4), 8);
  auto unfinished = opus;  // the last page lost: no end-of-stream page
  unfinished.pop_back();
  // Another stream's pages between ours: its BOS page after ours, the rest after each page.
  const auto interleave = [&](const std::vector<Bytes>& beside) {
    std::vector<Bytes> pages = {opus[0], beside[0]};
    for (size_t i = 1; i < opus.size(); ++i) {
      pages.push_back(opus[i]);
      if (i < beside.size()) pages.push_back(beside[i]);
    }
    return Join(pages);
  };
  test::OggBuilder vorbis(77);
  vorbis.Add({0x01, 'v', 'o', 'r', 'b', 'i', 's'}, 0, false, true);
  for (int i = 0; i < 11; ++i) vorbis.Add(Bytes(100, 1), 0, false, true);

  struct Case {
    const char* name;
    Bytes file;
    int links;
    int packets;
    int nextLinks;
    uint64_t missing;
    uint64_t orphans;
    uint32_t others;
  };
  const Case cases[] = {
      {"whole stream", Join(opus), 1, 50, 0, 0, 0, 0},
      {"a damaged page", Join(flipped(opus, 5)), 1, 45, 0, 1, 0, 0},
      {"a page cut out", Join(cutOut), 1, 45, 0, 1, 0, 0},
      {"two damaged pages", Join(twoDamaged), 1, 40, 0, 2, 0, 0},
      {"two links", Join({Join(opus), Join(other)}), 2, 100, 0, 0, 0, 0},
      {"the same stream twice", Join({Join(opus), Join(opus)}), 2, 100, 0, 0, 0, 0},
      {"the second link's first page damaged", Join({Join(opus), Join(flipped(other, 0))}), 1, 50,
       0, 0, 11, 0},
      {"a link cut before its end", Join({Join(unfinished), Join(other)}), 2, 95, 1, 0, 0, 0},
      {"a Vorbis stream interleaved", interleave(vorbis.pages), 1, 50, 0, 0, 0, 1},
      {"two Opus streams interleaved", interleave(other), 1, 50, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpusHeader header;
    ASSERT_EQ(Search(c.file, header), SEARCH_FOUND);
    int links = 0;
    int packets = 0;
    int nextLinks = 0;
    for (;;) {
      ++links;
      SkipOpusTags(*reader_);
      if (reader_->audioBegun) ++packets;
      int32_t got = 0;
      while (!reader_->packet.e_o_s && (got = NextOggPacket(*reader_)) >= 0) ++packets;
      if (got == OGG_PACKET_NEXT_LINK) ++nextLinks;
      uint32_t bytes = 0;
      if (FindNextLink(*reader_, header, &bytes) != SEARCH_FOUND) break;
    }
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(nextLinks, c.nextLinks);
    EXPECT_EQ(reader_->pagesMissing, c.missing);
    EXPECT_EQ(reader_->orphanPages, c.orphans);
    EXPECT_EQ(reader_->otherStreams, c.others);
    reader_.reset();
  }
}

// A comment header goes to the sink where libogg gathered it, and nothing of its size
// stays with the reader once it has been handed on: not a copy, not libogg's buffer.
TEST_F(ReaderFixture, ACommentHeaderGoesToTheSinkUncopied) {
  constexpr size_t kHeaderBytes = 3 << 20;
  test::StreamSpec spec;
  spec.packets = 20;
  spec.tagsPacket = test::OpusTagsPacket();
  spec.tagsPacket.resize(kHeaderBytes, 'x');  // bytes after the comments are ignored
  struct Seen {
    OggOpusReader* reader = nullptr;
    int calls = 0;
    size_t size = 0;
    bool cut = false;
    bool inPlace = false;
    static void Take(const unsigned char* data, size_t size, bool cut, void* context) {
      auto* self = static_cast<Seen*>(context);
      const ogg_stream_state& stream = self->reader->stream;
      ++self->calls;
      self->size = size;
      self->cut = cut;
      self->inPlace =
          data >= stream.body_data && data + size <= stream.body_data + stream.body_fill;
    }
  };
  OpusHeader header;
  ASSERT_EQ(Search(Join(test::OpusStreamPages(spec)), header), SEARCH_FOUND);
  Seen seen;
  seen.reader = reader_.get();
  const CommentSink sink{&Seen::Take, &seen};
  SkipOpusTags(*reader_, &sink);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.size, kHeaderBytes);
  EXPECT_FALSE(seen.cut);
  EXPECT_TRUE(seen.inPlace);
  EXPECT_TRUE(reader_->audioBegun);
  EXPECT_EQ(reader_->heldBuffer, nullptr);
  EXPECT_LE(reader_->heldPacket.capacity(), static_cast<size_t>(kCopiedPacketBytes));
  EXPECT_LT(reader_->stream.body_storage, 1 << 20);
  EXPECT_TRUE(SamePackets(RemainingPackets(*reader_), test::SinePackets(2, 20)));

  // Without a sink the header is passed over, and let go as the audio arrives.
  OpusHeader again;
  ASSERT_EQ(Search(Join(test::OpusStreamPages(spec)), again), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  EXPECT_TRUE(reader_->audioBegun);
  EXPECT_EQ(reader_->heldBuffer, nullptr);
  EXPECT_LT(reader_->stream.body_storage, 1 << 20);
}

// The size of the comment header from the page headers alone, before it is gathered.
TEST_F(ReaderFixture, CommentHeaderBytesAreToldFromThePageHeaders) {
  test::StreamSpec spec;
  spec.packets = 10;
  spec.tagsPacket = test::OpusTagsPacket();
  spec.tagsPacket.resize(200'000, 'x');
  const auto opus = test::OpusStreamPages(spec);
  test::StreamSpec bare = spec;
  bare.tags = false;
  // Pages of another stream between ours.
  test::StreamSpec otherSpec = spec;
  otherSpec.serial = 77;
  const auto other = test::OpusStreamPages(otherSpec);
  std::vector<Bytes> interleaved;
  for (size_t i = 0; i < opus.size(); ++i) {
    if (i < other.size()) interleaved.push_back(other[i]);
    interleaved.push_back(opus[i]);
  }
  Bytes cut = Join(opus);
  cut.resize(100'000);
  auto damaged = opus;
  damaged[2][0] = 'X';  // no capture pattern where a page should begin
  struct Case {
    const char* name;
    Bytes file;
    int64_t expected;
  };
  const Case cases[] = {
      {"a header over several pages", Join(opus), 200'000},
      {"its pages between another stream's", Join(interleaved), 200'000},
      {"no comment header: the first audio packet", Join(test::OpusStreamPages(bare)),
       static_cast<int64_t>(test::SinePackets(2, 1)[0].size())},
      {"cut inside the header", cut, -1},
      {"a page without its capture pattern", Join(damaged), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.file);
    EXPECT_EQ(CommentHeaderBytes(file_, spec.serial), c.expected);
  }
}

TEST_F(ReaderFixture, CommentHeadersArePassedOver) {
  // Without a comment header the second packet is the first audio packet; several
  // comment packets in a row are all passed over.
  test::StreamSpec spec;
  spec.packets = 3;
  spec.tags = false;
  OpusHeader header;
  ASSERT_EQ(Search(Join(test::OpusStreamPages(spec)), header), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  EXPECT_EQ(reader_->firstAudioGranule, 2880);  // the three packets share a page
  EXPECT_TRUE(SamePackets(RemainingPackets(*reader_), test::SinePackets(2, 3)));
  reader_.reset();

  test::OggBuilder builder(1);
  builder.Add(OpusHeadPacket(2, 48000), 0, false, true);
  builder.Add(test::OpusTagsPacket(), 0);
  builder.Add(test::OpusTagsPacket(), 0, false, true);
  const auto audio = test::SinePackets(2, 2);
  builder.Add(audio[0], 960);
  builder.Add(audio[1], 1920, true);
  ASSERT_EQ(Search(Join(builder.pages), header), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  EXPECT_EQ(reader_->firstAudioGranule, 1920);
  EXPECT_TRUE(SamePackets(RemainingPackets(*reader_), audio));
}

TEST_F(ReaderFixture, EndOfFileLeavesTheCurrentPacket) {
  test::StreamSpec spec;
  spec.packets = 0;
  OpusHeader header;
  ASSERT_EQ(Search(Join(test::OpusStreamPages(spec)), header), SEARCH_FOUND);
  const uint32_t skipped = SkipOpusTags(*reader_);
  EXPECT_EQ(skipped, 0u);                     // the tags page lies within the first chunk
  EXPECT_EQ(reader_->firstAudioGranule, -1);  // no audio packet
  ASSERT_GE(reader_->packet.bytes, 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader_->packet.packet), 8), "OpusTags");
  EXPECT_EQ(NextOggPacket(*reader_), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader_->packet.packet), 8), "OpusTags");
}

TEST_F(ReaderFixture, PacketsReportTheBytesRead) {
  test::StreamSpec spec;
  spec.packets = 400;
  const Bytes file = Join(test::OpusStreamPages(spec));
  ASSERT_GT(file.size(), 3 * kOggChunkBytes);
  OggOpusReader& reader = Open(file);
  int64_t total = ReadOggChunk(reader);
  OpusHeader header;
  ASSERT_EQ(FindOpusStream(reader, header), SEARCH_FOUND);
  total += SkipOpusTags(reader);
  int packets = 1;
  for (int32_t got; (got = NextOggPacket(reader)) >= 0;) {
    total += got;
    ++packets;
  }
  EXPECT_EQ(packets, 400);
  // Every byte was read once; the last read found the end of the file.
  EXPECT_EQ(total, static_cast<int64_t>(file.size()));
}

// Lost sync in the last chunk of the file: whole pages behind the damage are still
// delivered instead of being left in the synchroniser when the next read finds the end.
TEST_F(ReaderFixture, PagesBehindDamageInTheLastChunkAreDelivered) {
  test::StreamSpec spec;
  spec.packets = 40;
  spec.packetsPerPage = 4;
  auto pages = test::OpusStreamPages(spec);
  const size_t damaged = pages.size() - 3;  // three pages from the end
  pages[damaged][pages[damaged].size() / 2] ^= 0x55;
  // A page of another stream in front of the damaged page puts that page at the start of
  // the file's last chunk (filler that is not a page would lose sync earlier).
  size_t offset = 0;
  for (size_t i = 0; i < damaged; ++i) offset += pages[i].size();
  size_t gap = (kOggChunkBytes - offset % kOggChunkBytes) % kOggChunkBytes;
  if (gap < 64) gap += kOggChunkBytes;
  // A page of `body` bytes takes 27 + body / 255 + 1 + body bytes; some sizes cannot be had.
  const auto pageSize = [](size_t bytes) { return 27 + bytes / 255 + 1 + bytes; };
  size_t body = 0;
  while (pageSize(body) < gap) ++body;
  if (pageSize(body) != gap) {
    gap += kOggChunkBytes;
    while (pageSize(body) < gap) ++body;
  }
  test::OggBuilder other(99);
  other.Add(Bytes(body, 'x'), 0, false, true);
  ASSERT_EQ(other.pages.front().size(), gap);
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(damaged), other.pages.front());
  const Bytes file = Join(pages);
  ASSERT_LE(file.size() - (offset + gap), kOggChunkBytes);

  OpusHeader header;
  ASSERT_EQ(Search(file, header), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  const auto packets = RemainingPackets(*reader_);
  auto expected = test::SinePackets(2, 40);
  // The damaged page held packets 28..31 (pages 0 and 1 are the headers).
  expected.erase(expected.begin() + 28, expected.begin() + 32);
  EXPECT_TRUE(SamePackets(packets, expected));
}

// A damaged page just before the last one leaves a hole in the stream; libogg reports
// the hole once and still holds the last page's packets, which must come out. Once in a
// file that fits the first chunk, once in one whose last pages arrive with later reads.
TEST_F(ReaderFixture, PacketsAfterAHoleBeforeTheLastPageAreDelivered) {
  struct Case {
    int packets;
    int packetsPerPage;
  };
  for (const Case c : {Case{12, 4}, Case{400, 10}}) {
    SCOPED_TRACE(c.packets);
    test::StreamSpec spec;
    spec.packets = c.packets;
    spec.packetsPerPage = c.packetsPerPage;
    auto pages = test::OpusStreamPages(spec);
    const size_t damaged = pages.size() - 2;
    pages[damaged][pages[damaged].size() / 2] ^= 0x55;

    OpusHeader header;
    ASSERT_EQ(Search(Join(pages), header), SEARCH_FOUND);
    SkipOpusTags(*reader_);
    auto expected = test::SinePackets(2, c.packets);
    // Pages 0 and 1 are the headers; the damaged page held the last packets but one page.
    const int first = c.packets - 2 * c.packetsPerPage;
    expected.erase(expected.begin() + first, expected.begin() + first + c.packetsPerPage);
    EXPECT_TRUE(SamePackets(RemainingPackets(*reader_), expected));
    reader_.reset();
  }
}

// A call that takes pages in and then finds the end of the file leaves the current
// packet as it was, bytes included, although libogg has moved its buffers meanwhile.
TEST_F(ReaderFixture, FailedCallKeepsTheCurrentPacketBytes) {
  test::OggBuilder builder(3);
  builder.Add(OpusHeadPacket(2, 48000), 0, false, true);
  builder.Add(test::OpusTagsPacket(), 0, false, true);
  builder.Add(Bytes(100000, 0xAB), 960, true);  // spans two pages
  ASSERT_EQ(builder.pages.size(), 4u);
  builder.pages.pop_back();  // the packet never completes
  OpusHeader header;
  ASSERT_EQ(Search(Join(builder.pages), header), SEARCH_FOUND);
  SkipOpusTags(*reader_);
  const Bytes current(reader_->packet.packet, reader_->packet.packet + reader_->packet.bytes);
  EXPECT_EQ(current, test::OpusTagsPacket());
  EXPECT_EQ(NextOggPacket(*reader_), -1);
  EXPECT_EQ(Bytes(reader_->packet.packet, reader_->packet.packet + reader_->packet.bytes),
            test::OpusTagsPacket());
}

TEST_F(ReaderFixture, ReadFailuresAreReported) {
  const auto path = dir_ / "unreadable.opus";
  ASSERT_TRUE(test::WriteFileBytes(path, Join(test::OpusStreamPages({}))));
  File writeOnly(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(writeOnly.IsOpen());
  OggOpusReader reader(&writeOnly);
  EXPECT_EQ(ReadOggChunk(reader), -2);
  EXPECT_LT(NextOggPacket(reader), -1);
}

}  // namespace
}  // namespace tonmerle
