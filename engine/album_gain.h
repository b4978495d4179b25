// The album gain of a job encoded with LOUDNESS_ALBUM: the encode items that share a
// source folder form an album. Each item is measured into a meter of its own (an item
// skipped because its output exists is measured from its source, not encoded); when the
// last item of an album has ended, every output of the album gets the R128_ALBUM_GAIN of
// all the album's audio taken together (libebur128's loudness over several meters): the
// converted ones in their padding, the kept ones whose album gain differs with it
// replaced, each written into a new file that replaces the old one in one rename. Items
// that failed count in no album; a kept file that could not be measured leaves every file
// as it is, with a note naming the album incomplete; an album that never ends (a stop)
// leaves each finished file as it is, with its track gain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// Called by the worker when item `index` has ended with `result` (`measured`: a skipped
// item measured from its source), once the result and facts are booked but before the
// worker is free (so the job cannot end before the album's files are written). When the
// item completes its album and `runFlag` is still set, writes the album gain into the
// album's outputs; whatever cannot be written is a note of its item (added to the booked
// facts under `lock`). Gives the items whose end may now be told (their
// notes final): the item itself when it is in no album; an album's items all at once
// when it ends, or whenever the run has been stopped.
std::vector<uint32_t> EndAlbumItem(AlbumBook* book, ConversionItemList& items, uint32_t index,
                                   ResultCode result, bool measured, std::mutex& lock,
                                   const std::atomic<int32_t>& runFlag);

// The items that ended in albums that never ended (a stop), not yet told; called once the
// workers have ended.
std::vector<uint32_t> TakeWaitingItems(AlbumBook* book);

}  // namespace tonmerle
