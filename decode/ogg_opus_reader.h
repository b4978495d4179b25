// Reading an Ogg Opus file (RFC 7845) for the decode pipeline: 4096-byte chunks into
// libogg's synchroniser, finding the Opus stream by its beginning-of-stream page and
// identification header, passing over the comment header, then handing out the stream's
// packets one at a time with the number of file bytes each step read; in a chained file,
// the next link's Opus stream after each one. On the way it counts what it passes over:
// pages missing from the Opus stream, pages of streams that never began, other logical
// streams. ProbeOggOpus answers from a file's first bytes alone whether it holds an Opus
// stream.
//
// The reader neither opens nor closes its file. The current packet's data stays valid
// until the next call that takes a packet or releases the reader.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pipeline/opus_header.h"
#include "platform/file.h"

namespace tonmerle {

enum SearchResult : int32_t {
  SEARCH_FOUND = 0,      // the Opus stream is in use; the current packet is its OpusHead
  SEARCH_NOT_BOS = 1,    // a page without the beginning-of-stream flag came first
  SEARCH_REFUSED = 2,    // an OpusHead that breaks the acceptance rules
  SEARCH_EXHAUSTED = 3,  // no (more) whole page in what has been read
};

constexpr uint32_t kOggChunkBytes = 4096;

// Bytes taken over from libogg, which allocates with malloc.
struct FreeBytes {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using TakenBytes = std::unique_ptr<unsigned char, FreeBytes>;

// A packet up to this size is copied aside when the reader must keep it; a larger one (a
// comment header) keeps the buffer libogg gathered it in, which the reader takes over.
constexpr long kCopiedPacketBytes = 64 * 1024;

struct OggOpusReader {
  File* file = nullptr;       // the input, owned by the caller
  ogg_sync_state sync{};      // libogg's page synchroniser
  ogg_stream_state stream{};  // the Opus logical stream, valid while streamInUse
  bool streamInUse = false;   // set by FindOpusStream once it follows a serial number
  ogg_page page{};            // the page last taken from the sync state
  ogg_packet packet{};        // the current packet (OpusHead after SEARCH_FOUND)
  // Granule position (48 kHz) of the last page handed to the Opus stream, -1 when that page
  // completed no packet. Every packet delivered since that page completed on it, so this
  // is the end time of the page the current packet belongs to.
  int64_t pageGranule = -1;
  // Granule position (48 kHz) of the page on which the stream's first audio packet ends,
  // as SkipOpusTags found it past the comment header however many pages that takes: the
  // latest time the stream can start. -1 until then, when that page states none, and
  // when the stream ends within its headers.
  int64_t firstAudioGranule = -1;
  // Where the current packet is kept once libogg may move or free its bytes (a call that
  // takes pages in): a copy of a small packet, or libogg's former buffer holding a large
  // one, let go once the next packet is current.
  std::vector<unsigned char> heldPacket;
  TakenBytes heldBuffer;
  // Set when a packet above kMaxCommentHeaderBytes was passed over unread (libogg would
  // have gathered it whole).
  bool passedOverPacket = false;
  // While set (SkipOpusTags with a comment sink), a comment header passed over for its size
  // leaves its first kMaxCommentHeaderBytes in cutComments: the buffer libogg had gathered
  // them in.
  bool keepCutComments = false;
  TakenBytes cutComments;

  // Set by SkipOpusTags once it delivered the stream's first audio packet.
  bool audioBegun = false;
  // Sequence number of the last page of the Opus stream taken in; -1 before the first.
  int64_t lastPageNo = -1;
  // A page of the Opus stream without the beginning-of-stream flag was taken in: every
  // stream of this link has begun, so a beginning-of-stream page now begins the next link.
  bool pastFirstPage = false;
  // `page` is a beginning-of-stream page that NextOggPacket met after the stream's own
  // beginning-of-stream pages: the first page of the next link, left for FindNextLink
  // together with the file bytes read by that call (heldBytes).
  bool pageHeld = false;
  uint32_t heldBytes = 0;
  // What was passed over, over the whole file: pages missing from the Opus streams by their
  // sequence numbers (pages dropped for a bad checksum, or cut out), pages of streams whose
  // beginning-of-stream page never came, and logical streams begun beside the decoded ones
  // (other codecs, further Opus streams in one link).
  uint64_t pagesMissing = 0;
  uint64_t orphanPages = 0;
  uint32_t otherStreams = 0;
  // Serial numbers of the streams begun so far (up to kMaxKnownStreams); once more began,
  // no page counts as an orphan.
  std::vector<int32_t> knownSerials;
  bool serialsOverflowed = false;

  explicit OggOpusReader(File* input);
  ~OggOpusReader();  // frees the sync state and, while in use, the stream state
  OggOpusReader(const OggOpusReader&) = delete;
  OggOpusReader& operator=(const OggOpusReader&) = delete;
};

// Failures of ReadOggChunk.
enum : int32_t {
  OGG_CHUNK_NO_BUFFER = -1,      // libogg could not provide its buffer
  OGG_CHUNK_READ_FAILED = -2,    // reading the file failed (or the reader has no file)
  OGG_CHUNK_COUNT_REFUSED = -3,  // libogg refused the count read
};
// Negative results of NextOggPacket: the end of the file or of the link, or a chunk failure
// one below ReadOggChunk's code for it.
enum : int32_t {
  OGG_PACKET_END_OF_FILE = -1,    // the file ended before another packet of the stream
  OGG_PACKET_NO_BUFFER = -2,      // OGG_CHUNK_NO_BUFFER on the way
  OGG_PACKET_READ_FAILED = -3,    // OGG_CHUNK_READ_FAILED on the way
  OGG_PACKET_COUNT_REFUSED = -4,  // OGG_CHUNK_COUNT_REFUSED on the way
  OGG_PACKET_NEXT_LINK = -5,      // the next link began before the stream's end-of-stream
                                  // page (its first page is held for FindNextLink)
};

// How many streams' serial numbers the reader remembers.
constexpr size_t kMaxKnownStreams = 256;
// The non-positive results of ParseOpusHead.
enum : int32_t {
  OPUSHEAD_ABSENT = -1,  // not an identification header (no "OpusHead", too short)
  OPUSHEAD_REFUSED = 0,  // an identification header that breaks an acceptance rule
};

// Bytes read into the sync state (0 at the end of the file), or an OGG_CHUNK_* failure.
[[nodiscard]] int32_t ReadOggChunk(OggOpusReader& reader);
// Makes the next packet of the Opus stream current. Bytes read by this call (0 when it was
// buffered), or OGG_PACKET_END_OF_FILE, OGG_PACKET_NEXT_LINK, or a read failure
// (OGG_PACKET_NO_BUFFER .. OGG_PACKET_COUNT_REFUSED). On a negative result the current
// packet is unchanged. Pages of other streams are dropped; one of a stream that never
// began counts in orphanPages, a gap in the stream's page numbers in pagesMissing.
[[nodiscard]] int32_t NextOggPacket(OggOpusReader& reader);
// The bytes the header occupies (19, or 21 + channels), OPUSHEAD_ABSENT or
// OPUSHEAD_REFUSED. `header` is valid after a positive result.
[[nodiscard]] int32_t ParseOpusHead(OpusHeader& header, const unsigned char* data, uint32_t length);
// Searches the pages already in the sync state; reads nothing from the file.
[[nodiscard]] SearchResult FindOpusStream(OggOpusReader& reader, OpusHeader& header);
// After the stream's end-of-stream packet, or OGG_PACKET_NEXT_LINK: reads on to the Opus
// stream of the next link of a chained file, passing over the pages of other streams.
// SEARCH_FOUND (the new stream is in use, the current packet is its OpusHead, `header`
// holds it), SEARCH_REFUSED (its OpusHead breaks a rule), SEARCH_EXHAUSTED (the file ends
// without another Opus stream), or a read failure (OGG_PACKET_NO_BUFFER ..
// OGG_PACKET_COUNT_REFUSED). `bytes` receives the file bytes read, also on a failure.
[[nodiscard]] int32_t FindNextLink(OggOpusReader& reader, OpusHeader& header, uint32_t* bytes);
// True when the bytes the file ended with begin an Ogg page that never completed (a file
// cut off inside a page). Meaningful once a read found the end of the file.
[[nodiscard]] bool EndsInsideAPage(OggOpusReader& reader);
// What SkipOpusTags hands the first comment packet to, in place: `take` is called once,
// with bytes valid during the call only; `cut` says they are the first
// kMaxCommentHeaderBytes of a larger comment header.
struct CommentSink {
  void (*take)(const unsigned char* data, size_t size, bool cut, void* context) = nullptr;
  void* context = nullptr;
};

// Passes over the comment packets; returns the file bytes read doing so. The current
// packet is then the first audio packet (audioBegun), and firstAudioGranule is set. With a
// `sink`, the first comment packet goes to it on the way, unless the stream has none; it
// is then no longer kept as the current packet, so that it costs no copy: when no audio
// packet follows, the current packet is empty (0 bytes). A packet above
// kMaxCommentHeaderBytes sets passedOverPacket, and gives the sink its first
// kMaxCommentHeaderBytes when memory allows: the comments wholly inside them can still be
// read.
uint32_t SkipOpusTags(OggOpusReader& reader, const CommentSink* sink = nullptr);

// How much of a file's start ProbeOggOpus is given to decide whether it is Ogg Opus.
constexpr uint32_t kOggProbeBytes = 512;

// Answers "is this an Ogg Opus stream?" from the first bytes of a file (the job builder
// hands it kOggProbeBytes). True when, among the pages wholly inside `data`, a
// beginning-of-stream page whose first packet is an identification header that
// ParseOpusHead accepts comes before any other kind of page and before any refused
// header. `header` (may be null) receives that header after a true answer.
[[nodiscard]] bool ProbeOggOpus(const unsigned char* data, size_t size, OpusHeader* header);

// The size of stream `serial`'s comment header (its second packet) in bytes, told from the
// page headers of `input` alone (read beside a reader of the same file; its position
// stays), before the header is gathered: what the tag work will have to hold. Counting
// stops past kMaxCommentHeaderBytes. -1 when the pages cannot be followed that far (a
// stream, a read failure, damaged or missing pages, no second packet).
[[nodiscard]] int64_t CommentHeaderBytes(const File& input, int32_t serial);

// How far from the end of a file FindLastGranule looks for pages.
constexpr uint32_t kGranuleScanBytes = 64 * 1024;

// The granule position of the last page of stream `serial` on which a packet ends, read
// from the last kGranuleScanBytes of `input` beside a reader of the same file (its
// position stays). False when no such page lies there (or the file cannot be read).
[[nodiscard]] bool FindLastGranule(const File& input, long serial, int64_t* last);

}  // namespace tonmerle
