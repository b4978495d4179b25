// Reading an Ogg Opus file (RFC 7845) for the decode pipeline: 4096-byte chunks into
// libogg's synchroniser, finding the Opus stream by its beginning-of-stream page and
// identification header, passing over the comment header, then handing out the stream's
// packets one at a time with the number of file bytes each step read. ProbeOggOpus
// answers from a file's first bytes alone whether it holds an Opus stream.
//
// The reader neither opens nor closes its file. The current packet's data stays valid
// until the next call that takes a packet or releases the reader.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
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
  // A copy of the current packet made before libogg may move or free its bytes; the
  // current packet points here after a call that failed but had taken pages in.
  std::vector<unsigned char> heldPacket;
  // Set when a packet above kMaxCommentHeaderBytes was passed over unread (libogg would
  // have gathered it whole).
  bool passedOverPacket = false;
  // While set (SkipOpusTags with comments wanted), a comment header passed over for its
  // size leaves its first kMaxCommentHeaderBytes in cutComments.
  bool keepCutComments = false;
  std::vector<unsigned char> cutComments;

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
// Negative results of NextOggPacket: the end of the file, or a chunk failure one below
// ReadOggChunk's code for it.
enum : int32_t {
  OGG_PACKET_END_OF_FILE = -1,    // the file ended before another packet of the stream
  OGG_PACKET_NO_BUFFER = -2,      // OGG_CHUNK_NO_BUFFER on the way
  OGG_PACKET_READ_FAILED = -3,    // OGG_CHUNK_READ_FAILED on the way
  OGG_PACKET_COUNT_REFUSED = -4,  // OGG_CHUNK_COUNT_REFUSED on the way
};
// The non-positive results of ParseOpusHead.
enum : int32_t {
  OPUSHEAD_ABSENT = -1,  // not an identification header (no "OpusHead", too short)
  OPUSHEAD_REFUSED = 0,  // an identification header that breaks an acceptance rule
};

// Bytes read into the sync state (0 at the end of the file), or an OGG_CHUNK_* failure.
[[nodiscard]] int32_t ReadOggChunk(OggOpusReader& reader);
// Makes the next packet of the Opus stream current. Bytes read by this call (0 when it was
// buffered), or OGG_PACKET_END_OF_FILE, or a read failure below it (OGG_PACKET_*). On a
// negative result the current packet is unchanged.
[[nodiscard]] int32_t NextOggPacket(OggOpusReader& reader);
// The bytes the header occupies (19, or 21 + channels), OPUSHEAD_ABSENT or
// OPUSHEAD_REFUSED. `header` is valid after a positive result.
[[nodiscard]] int32_t ParseOpusHead(OpusHeader& header, const unsigned char* data, uint32_t length);
// Searches the pages already in the sync state; reads nothing from the file.
[[nodiscard]] SearchResult FindOpusStream(OggOpusReader& reader, OpusHeader& header);
// Passes over the comment packets; returns the file bytes read doing so. The current
// packet is then the first audio packet, and firstAudioGranule is set. With `comments`,
// the first comment packet's bytes are copied there on the way (it is left empty when the
// stream has none). A packet above kMaxCommentHeaderBytes sets passedOverPacket, and gives
// `comments` its first kMaxCommentHeaderBytes when memory allows: the comments wholly
// inside them can still be read.
uint32_t SkipOpusTags(OggOpusReader& reader, std::vector<unsigned char>* comments = nullptr);

// How much of a file's start ProbeOggOpus is given to decide whether it is Ogg Opus.
constexpr uint32_t kOggProbeBytes = 512;

// Answers "is this an Ogg Opus stream?" from the first bytes of a file (the job builder
// hands it kOggProbeBytes). True when, among the pages wholly inside `data`, a
// beginning-of-stream page whose first packet is an identification header that
// ParseOpusHead accepts comes before any other kind of page and before any refused
// header. `header` (may be null) receives that header after a true answer.
[[nodiscard]] bool ProbeOggOpus(const unsigned char* data, size_t size, OpusHeader* header);

// How far from the end of a file FindLastGranule looks for pages.
constexpr uint32_t kGranuleScanBytes = 64 * 1024;

// The granule position of the last page of stream `serial` on which a packet ends, read
// from the last kGranuleScanBytes of `input` beside a reader of the same file (its
// position stays). False when no such page lies there (or the file cannot be read).
[[nodiscard]] bool FindLastGranule(const File& input, long serial, int64_t* last);

}  // namespace tonmerle
