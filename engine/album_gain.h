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
  // The items whose end is now to be told (ProgressDisplay::ItemEnded): a converted item of
  // an album is told only once its album has ended, when every converted item of the album
  // is told at once (its notes then final); any other item at once. In the order they ended.
  std::vector<uint32_t> toTell;
  // Notes for items other than the one that ended, which have been booked already: the
  // manager, which owns their facts, adds them.
  std::vector<std::pair<uint32_t, Note>> notes;
};

// Called by the worker when item `index` has ended with `result`, before the result is
// booked (so the job cannot end before the album's files are written); `facts` are the
// item's own, not yet booked, and only they are written here. When the item completes
// its album and `runFlag` is still set, writes the album gain into every converted output
// of the album; whatever cannot be written is a note of its item. A stop seen before the
// new files are moved into place leaves every old one as it was. `lock` guards the book.
AlbumItemEnd EndAlbumItem(AlbumBook* book, uint32_t index, ResultCode result, ItemFacts& facts,
                          const ConversionItemList& items, std::mutex& lock,
                          const std::atomic<int32_t>& runFlag);

// The converted items of the albums that never ended (a stop came first), whose end has not
// been told; each is given once. Called once the workers are gone.
std::vector<uint32_t> UntoldAlbumItems(AlbumBook* book);

}  // namespace tonmerle
