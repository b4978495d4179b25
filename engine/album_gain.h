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
#include <utility>
#include <vector>

#include "engine/job.h"
#include "pipeline/loudness.h"
#include "platform/note.h"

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

// What the end of an item means for its album, for the manager to book.
struct AlbumItemEnd {
  // The items whose end is now to be told (ProgressDisplay::ItemEnded): a converted or
  // skipped item of an album is told only once its album has ended, when all of them are
  // told at once (their notes then final); any other item at once. In the order they ended.
  std::vector<uint32_t> toTell;
  // Notes for items other than the one that ended, which have been booked already: the
  // manager, which owns their facts, adds them.
  std::vector<std::pair<uint32_t, Note>> notes;
  // Other items whose kept output had its album gain brought up to date
  // (ItemFacts::albumGainUpdated), for the manager to set.
  std::vector<uint32_t> gainUpdated;
};

// Called by the worker when item `index` has ended with `result` (`measured`: a skipped
// item measured from its source), before the result is booked (so the job cannot end
// before the album's files are written); `facts` are the item's own, not yet booked, and
// only they are written here. When the item completes its album and `runFlag` is still
// set, writes the album gain into the album's outputs, one at a time; whatever cannot be
// written is a note of its item. A stop seen before a file is moved into place leaves it
// as it was. `lock` guards the book.
AlbumItemEnd EndAlbumItem(AlbumBook* book, uint32_t index, ResultCode result, bool measured,
                          ItemFacts& facts, const ConversionItemList& items, std::mutex& lock,
                          const std::atomic<int32_t>& runFlag);

// The converted and skipped items of the albums that never ended (a stop came first),
// whose end has not been told; each is given once. Called once the workers are gone.
std::vector<uint32_t> UntoldAlbumItems(AlbumBook* book);

}  // namespace tonmerle
