// The album gain of a job encoded with LOUDNESS_ALBUM: the encode items that share a
// source folder form an album. Each item is measured into a meter of its own; when the
// last item of an album has ended, every output of the album's converted items gets the
// R128_ALBUM_GAIN of all their audio taken together (libebur128's loudness over several
// meters), written into a new file that replaces the finished one in one rename. Items
// that failed or were skipped count in no album; an album that never ends (a stop) leaves
// each finished file as it is, with its track gain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/job.h"
#include "pipeline/loudness.h"

namespace tonmerle {

struct AlbumBook;
struct AlbumBookDeleter {
  void operator()(AlbumBook* book) const;
};
using AlbumBookPtr = std::unique_ptr<AlbumBook, AlbumBookDeleter>;

// The albums of the items; empty when the job asks for no album gain or has no encode item.
AlbumBookPtr MakeAlbumBook(const ConversionJob& job);

// The meter of item `index`, or null for an item in no album.
LoudnessMeter* AlbumMeter(AlbumBook* book, uint32_t index);

// Called by the worker when item `index` has ended with `result`, before the result is
// booked (so the job cannot end before the album's files are written); `facts` are the
// item's own, not yet booked. When the item completes its album and `runFlag` is still
// set, writes the album gain into every converted output of the album; whatever cannot
// be written is a note of its item (other items' notes are added under `lock`). A stop
// seen before the new files are moved into place leaves every old one as it was.
void EndAlbumItem(AlbumBook* book, ConversionItemList& items, uint32_t index, ResultCode result,
                  ItemFacts& facts, std::mutex& lock, const std::atomic<int32_t>& runFlag);

}  // namespace tonmerle
