#include "decode/ogg_opus_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/byte_order.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

namespace {

constexpr unsigned char kOpusHeadMagic[8] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
constexpr unsigned char kOpusTagsMagic[8] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};

// Takes libogg's packet buffer over and gives the stream a new one, holding the bytes it
// has not handed out yet when `keepRest` is set; null (nothing changed) when memory runs out.
TakenBytes TakeBody(ogg_stream_state& stream, bool keepRest) {
  const long rest = keepRest ? stream.body_fill - stream.body_returned : 0;
  const long storage = rest + 16 * 1024;
  auto* fresh = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(storage)));
  if (fresh == nullptr) return nullptr;
  if (rest > 0)
    std::memcpy(fresh, stream.body_data + stream.body_returned, static_cast<size_t>(rest));
  TakenBytes taken(stream.body_data);
  stream.body_data = fresh;
  stream.body_storage = storage;
  stream.body_fill = rest;
  stream.body_returned = 0;
  return taken;
}

// libogg may move the returned packet data or reallocate its buffer when a page is taken
// in; the current packet must survive a call that then fails, so it is kept aside first:
// a small one copied, a large one (a comment header) in the buffer libogg gathered it in,
// which the reader takes over instead of copying it.
void HoldCurrentPacket(OggOpusReader& reader) {
  ogg_packet& current = reader.packet;
  if (current.packet == nullptr || current.packet == reader.heldPacket.data()) return;
  const unsigned char* body = reader.streamInUse ? reader.stream.body_data : nullptr;
  const bool inBody = body != nullptr && current.packet >= body &&
                      current.packet + current.bytes <= body + reader.stream.body_fill;
  if (!inBody) return;  // already kept aside (in heldBuffer)
  if (current.bytes > kCopiedPacketBytes) {
    if (TakenBytes taken = TakeBody(reader.stream, true)) {
      reader.heldBuffer = std::move(taken);
      return;
    }
  }
  const auto* begin = current.packet;
  reader.heldPacket.assign(begin, begin + current.bytes);
  current.packet = reader.heldPacket.data();
}

struct SyncState {
  ogg_sync_state state;
  SyncState() { ogg_sync_init(&state); }
  ~SyncState() { ogg_sync_clear(&state); }
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;
};

// ParseOpusHead's verdict on the first packet of a beginning-of-stream page; -1 (not an
// identification header) also when the page completes no packet.
int32_t ParseFirstPacket(ogg_page& page, OpusHeader& header) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, ogg_page_serialno(&page));
  ogg_packet packet;
  int32_t verdict = OPUSHEAD_ABSENT;
  if (ogg_stream_pagein(&stream, &page) == 0 && ogg_stream_packetout(&stream, &packet) == 1) {
    verdict = ParseOpusHead(header, packet.packet, static_cast<uint32_t>(packet.bytes));
  }
  ogg_stream_clear(&stream);
  return verdict;
}

static_assert(OGG_PACKET_NO_BUFFER == OGG_CHUNK_NO_BUFFER - 1 &&
              OGG_PACKET_READ_FAILED == OGG_CHUNK_READ_FAILED - 1 &&
              OGG_PACKET_COUNT_REFUSED == OGG_CHUNK_COUNT_REFUSED - 1);

}  // namespace

OggOpusReader::OggOpusReader(File* input) : file(input) {
  ogg_sync_init(&sync);
  // Audio packets fit, so that holding one in the packet loop does not allocate.
  heldPacket.reserve(8192);
}

OggOpusReader::~OggOpusReader() {
  if (streamInUse) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
}

int32_t ReadOggChunk(OggOpusReader& reader) {
  char* buffer = ogg_sync_buffer(&reader.sync, kOggChunkBytes);
  if (buffer == nullptr) return OGG_CHUNK_NO_BUFFER;
  const int64_t got = reader.file != nullptr ? reader.file->Read(buffer, kOggChunkBytes) : -1;
  if (got < 0) return OGG_CHUNK_READ_FAILED;
  if (ogg_sync_wrote(&reader.sync, static_cast<long>(got)) != 0) return OGG_CHUNK_COUNT_REFUSED;
  return static_cast<int32_t>(got);
}

namespace {

// libogg grows a stream's packet buffer by one page at a time (with realloc), so a packet
// of many pages (a comment header with a cover) is copied once per page: quadratic in its
// size where realloc cannot move pages. Growing it by half ahead of libogg keeps that
// linear; the buffer never grows past what the largest packet read needs.
void ReserveBody(ogg_stream_state& stream, long more) {
  constexpr long kSlack = 1024 + 2 * 65536;
  if (stream.body_storage - stream.body_fill > more + 1024) return;
  const long needed = stream.body_fill + more + kSlack;
  const long most = static_cast<long>(kMaxCommentHeaderBytes) + kSlack;
  const long wanted =
      std::max(needed, std::min(most, stream.body_storage + stream.body_storage / 2));
  // libogg allocates and frees this buffer with malloc and free.
  if (void* grown = std::realloc(stream.body_data, static_cast<size_t>(wanted))) {
    stream.body_data = static_cast<unsigned char*>(grown);
    stream.body_storage = wanted;
  }
}

// The first kMaxCommentHeaderBytes of the unfinished packet the stream holds, when it is a
// comment header, into cutComments: libogg's buffer, taken over with them at its start
// (nothing when memory runs out: the audio goes on).
void KeepCutComments(OggOpusReader& reader) {
  ogg_stream_state& stream = reader.stream;
  if (std::memcmp(stream.body_data + stream.body_returned, kOpusTagsMagic, 8) != 0) return;
  if (stream.body_returned > 0) {
    std::memmove(stream.body_data, stream.body_data + stream.body_returned,
                 static_cast<size_t>(stream.body_fill - stream.body_returned));
    stream.body_fill -= stream.body_returned;
    stream.body_returned = 0;
  }
  reader.cutComments = TakeBody(stream, false);
}

bool KnownStream(const OggOpusReader& reader, int32_t serial) {
  return std::find(reader.knownSerials.begin(), reader.knownSerials.end(), serial) !=
         reader.knownSerials.end();
}

void RememberStream(OggOpusReader& reader, int32_t serial) {
  if (KnownStream(reader, serial)) return;
  if (reader.knownSerials.size() < kMaxKnownStreams) {
    reader.knownSerials.push_back(serial);
  } else {
    reader.serialsOverflowed = true;
  }
}

// A page the Opus stream in use takes in: its own, after its first.
bool OwnPage(const OggOpusReader& reader) {
  return reader.streamInUse && !ogg_page_bos(&reader.page) &&
         ogg_page_serialno(&reader.page) == reader.stream.serialno;
}

// Drops a page of another stream: the beginning of a stream is counted, as is a page of a
// stream that never began (its first page was damaged or is missing).
void PassOverPage(OggOpusReader& reader) {
  const int32_t serial = ogg_page_serialno(&reader.page);
  if (ogg_page_bos(&reader.page)) {
    if (!reader.streamInUse || serial != reader.stream.serialno) ++reader.otherStreams;
    RememberStream(reader, serial);
  } else if (!KnownStream(reader, serial) && !reader.serialsOverflowed) {
    ++reader.orphanPages;
  }
}

// Hands the current page to the stream, counting the pages its sequence numbers say are
// missing before it.
void TakeOwnPage(OggOpusReader& reader) {
  const int64_t pageNo = ogg_page_pageno(&reader.page);
  if (reader.lastPageNo >= 0 && pageNo > reader.lastPageNo + 1) {
    reader.pagesMissing += static_cast<uint64_t>(pageNo - reader.lastPageNo - 1);
  }
  reader.lastPageNo = pageNo;
  reader.pastFirstPage = true;
  ReserveBody(reader.stream, reader.page.body_len);
  if (ogg_stream_pagein(&reader.stream, &reader.page) == 0) {
    reader.pageGranule = ogg_page_granulepos(&reader.page);
  }
}

// A beginning-of-stream page of an Opus stream, after the stream in use passed its own
// first page: the next link of a chained file begins. (One of another codec is taken for
// a stream begun late beside this one, and dropped.)
bool BeginsNextLink(OggOpusReader& reader) {
  if (!ogg_page_bos(&reader.page) || !reader.streamInUse || !reader.pastFirstPage) return false;
  OpusHeader header;
  return ParseFirstPacket(reader.page, header) != OPUSHEAD_ABSENT;
}

// Lets go of the stream in use and of what belongs to it alone.
void ForgetStream(OggOpusReader& reader) {
  if (reader.streamInUse) ogg_stream_clear(&reader.stream);
  reader.streamInUse = false;
  reader.packet = ogg_packet{};  // it may have lain in the stream's buffer
  reader.pageGranule = -1;
  reader.firstAudioGranule = -1;
  reader.lastPageNo = -1;
  reader.pastFirstPage = false;
  reader.audioBegun = false;
  reader.passedOverPacket = false;
}

// The current page is a beginning-of-stream page: follows its stream when its first packet
// is an identification header, which it parses. ParseOpusHead's verdict; for any other
// stream (OPUSHEAD_ABSENT) nothing is followed and the stream is counted as another.
int32_t TakeBeginning(OggOpusReader& reader, OpusHeader& header) {
  ForgetStream(reader);
  const int32_t serial = ogg_page_serialno(&reader.page);
  RememberStream(reader, serial);
  if (ogg_stream_init(&reader.stream, serial) != 0) return OPUSHEAD_ABSENT;
  reader.streamInUse = true;
  ogg_stream_pagein(&reader.stream, &reader.page);
  reader.pageGranule = ogg_page_granulepos(&reader.page);
  reader.lastPageNo = ogg_page_pageno(&reader.page);
  ogg_packet first;
  if (ogg_stream_packetout(&reader.stream, &first) == 1) {
    const int32_t parsed = ParseOpusHead(header, first.packet, static_cast<uint32_t>(first.bytes));
    if (parsed != OPUSHEAD_ABSENT) {
      reader.packet = first;
      return parsed;
    }
  }
  // Another codec's stream: forget it, its later pages are dropped by serial number.
  ForgetStream(reader);
  ++reader.otherStreams;
  return OPUSHEAD_ABSENT;
}

}  // namespace

int32_t NextOggPacket(OggOpusReader& reader) {
  int64_t bytes = 0;
  bool held = false;
  const auto counted = [&bytes] {
    return static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
  };
  for (;;) {
    if (reader.streamInUse) {
      ogg_packet next;
      // -1 reports a hole where pages went missing, once; the packets behind it are
      // already held and come out of the next call, so ask again before taking a page: at
      // the end of the file there would be no page to take and they would be lost.
      int out;
      while ((out = ogg_stream_packetout(&reader.stream, &next)) == -1) {
      }
      if (out == 1) {
        reader.packet = next;
        reader.heldBuffer.reset();  // a packet kept aside is no longer current
        return counted();
      }
      // All the stream holds now is one unfinished packet. Past the largest packet we
      // would read (a comment header of kMaxCommentHeaderBytes) it is dropped instead of
      // gathered: after the reset libogg passes over the continued segments of the pages
      // that follow itself, so a huge packet costs one page of memory at a time, not its
      // size, and the packets after it come out as usual.
      if (reader.stream.body_fill - reader.stream.body_returned > kMaxCommentHeaderBytes) {
        if (reader.keepCutComments) KeepCutComments(reader);
        ogg_stream_reset(&reader.stream);
        reader.passedOverPacket = true;
      }
    }
    const int taken = ogg_sync_pageout(&reader.sync, &reader.page);
    if (taken == 1) {
      if (BeginsNextLink(reader)) {
        // The stream ended without its end-of-stream page.
        reader.pageHeld = true;
        reader.heldBytes = static_cast<uint32_t>(counted());
        return OGG_PACKET_NEXT_LINK;
      }
      if (!OwnPage(reader)) {
        PassOverPage(reader);
        continue;
      }
      if (!held) {
        HoldCurrentPacket(reader);
        held = true;
      }
      TakeOwnPage(reader);
      continue;
    }
    // After lost sync (-1) the synchroniser has skipped to the next capture pattern; whole
    // pages may already sit behind it, so look there before reading: at the end of the
    // file a read would find nothing and those pages would be lost.
    if (taken < 0) continue;
    const int32_t got = ReadOggChunk(reader);
    if (got <= 0) return got < 0 ? got - 1 : OGG_PACKET_END_OF_FILE;
    bytes += got;
  }
}

int32_t ParseOpusHead(OpusHeader& header, const unsigned char* data, uint32_t length) {
  if (data == nullptr || length < 19 || std::memcmp(data, kOpusHeadMagic, 8) != 0) {
    return OPUSHEAD_ABSENT;
  }
  OpusHeader parsed;
  parsed.version = data[8];
  parsed.channelCount = data[9];
  parsed.preSkip = static_cast<int32_t>(GetLe16(data + 10));
  parsed.inputSampleRate = GetLe32(data + 12);
  parsed.outputGain = static_cast<int16_t>(GetLe16(data + 16));
  parsed.mappingFamily = data[18];
  // The upper four bits of the version mark an incompatible revision. An input sample rate
  // of 0 means "not given" (RFC 7845): the stream decodes at 48 kHz like any other rate
  // the decoder does not run at.
  if (parsed.version >= 16 || parsed.channelCount == 0) return OPUSHEAD_REFUSED;

  uint32_t size = 19;
  if (parsed.mappingFamily != 0) {
    if (length < 21) return OPUSHEAD_REFUSED;
    parsed.streamCount = data[19];
    parsed.coupledCount = data[20];
    if (parsed.coupledCount > parsed.streamCount) return OPUSHEAD_REFUSED;
    if (parsed.streamCount + parsed.coupledCount > 255) return OPUSHEAD_REFUSED;
    size = 21 + static_cast<uint32_t>(parsed.channelCount);
    if (length < size) return OPUSHEAD_REFUSED;
    const int32_t decodedChannels = parsed.streamCount + parsed.coupledCount;
    for (int32_t i = 0; i < parsed.channelCount; ++i) {
      const unsigned char entry = data[21 + i];
      if (entry != 255 && entry >= decodedChannels) return OPUSHEAD_REFUSED;
      parsed.channelMapping[i] = entry;
    }
  } else {
    if (parsed.channelCount > 2) return OPUSHEAD_REFUSED;
    parsed.streamCount = 1;
    parsed.coupledCount = parsed.channelCount - 1;
    parsed.channelMapping[0] = 0;
    parsed.channelMapping[1] = 1;
  }
  // Versions 0 and 1 define the whole packet; later minor versions may append fields.
  if (parsed.version <= 1 && length > size) return OPUSHEAD_REFUSED;
  header = parsed;
  return static_cast<int32_t>(size);
}

SearchResult FindOpusStream(OggOpusReader& reader, OpusHeader& header) {
  for (;;) {
    // Garbage in front of the first page makes this -1: such a file is not searched further.
    if (ogg_sync_pageout(&reader.sync, &reader.page) != 1) return SEARCH_EXHAUSTED;
    if (!ogg_page_bos(&reader.page)) return SEARCH_NOT_BOS;
    const int32_t parsed = TakeBeginning(reader, header);
    if (parsed != OPUSHEAD_ABSENT) return parsed > 0 ? SEARCH_FOUND : SEARCH_REFUSED;
  }
}

int32_t FindNextLink(OggOpusReader& reader, OpusHeader& header, uint32_t* bytes) {
  int64_t read = reader.heldBytes;
  reader.heldBytes = 0;
  const auto give = [&](int32_t result) {
    *bytes = static_cast<uint32_t>(std::min<int64_t>(read, std::numeric_limits<int32_t>::max()));
    return result;
  };
  // The stream that ended stays known: the pages its link still holds of other streams
  // are dropped as theirs.
  ForgetStream(reader);
  for (;;) {
    if (!reader.pageHeld) {
      const int taken = ogg_sync_pageout(&reader.sync, &reader.page);
      if (taken < 0) continue;
      if (taken == 0) {
        const int32_t got = ReadOggChunk(reader);
        if (got < 0) return give(got - 1);
        if (got == 0) return give(SEARCH_EXHAUSTED);
        read += got;
        continue;
      }
    }
    reader.pageHeld = false;
    if (!ogg_page_bos(&reader.page)) {
      PassOverPage(reader);
      continue;
    }
    const int32_t parsed = TakeBeginning(reader, header);
    if (parsed != OPUSHEAD_ABSENT) return give(parsed > 0 ? SEARCH_FOUND : SEARCH_REFUSED);
  }
}

bool EndsInsideAPage(OggOpusReader& reader) {
  constexpr unsigned char kCapture[4] = {'O', 'g', 'g', 'S'};
  const long left = reader.sync.fill - reader.sync.returned;
  if (left <= 0 || reader.sync.data == nullptr) return false;
  const auto compared = static_cast<size_t>(std::min<long>(left, 4));
  return std::memcmp(reader.sync.data + reader.sync.returned, kCapture, compared) == 0;
}

uint32_t SkipOpusTags(OggOpusReader& reader, const CommentSink* sink) {
  const bool sinking = sink != nullptr && sink->take != nullptr;
  reader.keepCutComments = sinking;
  reader.cutComments.reset();
  reader.firstAudioGranule = -1;
  reader.audioBegun = false;
  bool first = true;
  uint32_t bytes = 0;
  for (;;) {
    const int32_t got = NextOggPacket(reader);
    if (got < 0) break;
    bytes += static_cast<uint32_t>(got);
    ogg_packet& current = reader.packet;
    if (current.bytes < 8 || std::memcmp(current.packet, kOpusTagsMagic, 8) != 0) {
      // The first audio packet: it ended on the page last taken in.
      reader.firstAudioGranule = reader.pageGranule;
      reader.audioBegun = true;
      break;
    }
    const bool over = current.bytes > kMaxCommentHeaderBytes;
    if (first && over) reader.passedOverPacket = true;
    if (sinking && first) {
      const auto size = static_cast<size_t>(std::min<long>(current.bytes, kMaxCommentHeaderBytes));
      sink->take(current.packet, size, over, sink->context);
      // Handed on: not kept, so that the next page costs no copy of it, and the buffer
      // libogg gathered a large one in is let go.
      if (current.bytes > kCopiedPacketBytes) TakeBody(reader.stream, true);
      current.packet = nullptr;
      current.bytes = 0;
    }
    first = false;
  }
  // A header passed over while it was gathered: its start, kept on the way.
  if (sinking && first && reader.passedOverPacket && reader.cutComments != nullptr) {
    sink->take(reader.cutComments.get(), kMaxCommentHeaderBytes, true, sink->context);
  }
  reader.cutComments.reset();
  reader.keepCutComments = false;
  return bytes;
}

bool ProbeOggOpus(const unsigned char* data, size_t size, OpusHeader* header) {
  if (data == nullptr && size != 0) return false;
  SyncState sync;
  char* buffer = ogg_sync_buffer(&sync.state, static_cast<long>(size));
  if (buffer == nullptr) return false;
  if (size != 0) std::memcpy(buffer, data, size);
  if (ogg_sync_wrote(&sync.state, static_cast<long>(size)) != 0) return false;
  ogg_page page;
  while (ogg_sync_pageout(&sync.state, &page) == 1) {
    if (!ogg_page_bos(&page)) return false;
    OpusHeader parsed;
    const int32_t verdict = ParseFirstPacket(page, parsed);
    if (verdict == OPUSHEAD_REFUSED) return false;
    if (verdict > 0) {
      if (header != nullptr) *header = parsed;
      return true;
    }
  }
  return false;
}

namespace {

// The granule position of the last page of stream `serial` in `bytes` on which a packet
// ends (whole pages only, checksums verified by libogg); -1 where there is none.
int64_t LastGranule(const std::vector<unsigned char>& bytes, long serial) {
  int64_t last = -1;
  SyncState sync;
  char* buffer = ogg_sync_buffer(&sync.state, static_cast<long>(bytes.size()));
  if (buffer == nullptr || bytes.empty()) return last;
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync.state, static_cast<long>(bytes.size()));
  ogg_page page;
  for (long got; (got = ogg_sync_pageseek(&sync.state, &page)) != 0;) {
    if (got < 0 || ogg_page_serialno(&page) != serial) continue;
    const int64_t granule = ogg_page_granulepos(&page);
    if (granule >= 0) last = granule;  // -1: no packet ends on this page
  }
  return last;
}

// `bytes` bytes of `input` from `offset`, read with pread so that the file position
// stays; empty when they cannot be read.
std::vector<unsigned char> ReadAt(const File& input, uint64_t offset, uint32_t bytes) {
  std::vector<unsigned char> data(bytes);
  uint32_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(input.Descriptor(), data.data() + done, bytes - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<uint32_t>(n);
  }
  return data;
}

}  // namespace

int64_t CommentHeaderBytes(const File& input, int32_t serial) {
  uint64_t size = 0;
  if (input.IsStream() || !input.Size(&size)) return -1;
  // Other streams' pages may lie between; past this much of the file the header is no
  // longer looked for.
  const uint64_t reach = std::min<uint64_t>(size, 2 * uint64_t{kMaxCommentHeaderBytes});
  int packet = 0;  // of the stream: 0 the identification header, 1 the comment header
  int64_t bytes = 0;
  for (uint64_t offset = 0; offset + 27 <= reach;) {
    std::vector<unsigned char> head = ReadAt(input, offset, 27);
    if (head.empty() || std::memcmp(head.data(), "OggS", 4) != 0) return -1;
    const uint32_t segments = head[26];
    const std::vector<unsigned char> lacing = ReadAt(input, offset + 27, segments);
    if (lacing.size() != segments) return -1;
    uint64_t body = 0;
    for (const unsigned char lace : lacing) body += lace;
    if (static_cast<int32_t>(GetLe32(head.data() + 14)) == serial) {
      for (const unsigned char lace : lacing) {
        if (packet == 1) bytes += lace;
        if (bytes > static_cast<int64_t>(kMaxCommentHeaderBytes)) return bytes;
        if (lace < 255 && ++packet == 2) return bytes;
      }
    }
    offset += 27 + segments + body;
  }
  return -1;
}

bool FindLastGranule(const File& input, long serial, int64_t* last) {
  uint64_t size = 0;
  if (!input.Size(&size) || size == 0) return false;
  const auto span = static_cast<uint32_t>(std::min<uint64_t>(size, kGranuleScanBytes));
  *last = LastGranule(ReadAt(input, size - span, span), serial);
  return *last >= 0;
}

}  // namespace tonmerle
