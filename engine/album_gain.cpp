#include "engine/album_gain.h"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/comment_padding.h"
#include "platform/file.h"
#include "tags/gain_tags.h"

namespace tonmerle {

struct AlbumBook {
  struct Album {
    std::filesystem::path folder;
    uint32_t members = 0;                 // encode items of the folder
    uint32_t ended = 0;                   // of which have ended
    std::vector<uint32_t> finished = {};  // the converted ones, by index
    std::vector<uint32_t> kept;           // skipped (their output kept) and measured, by index
    std::vector<uint32_t> unheard;        // skipped and not measured, by index
    std::vector<uint32_t> waiting;        // ended, their end not yet told (see EndAlbumItem)
  };
  std::vector<Album> albums;
  std::vector<int32_t> albumOfItem;   // -1: in no album
  std::vector<LoudnessMeter> meters;  // one per item (empty for the others)
};

void AlbumBookDeleter::operator()(AlbumBook* book) const { delete book; }

AlbumBookPtr MakeAlbumBook(const ConversionJob& job) {
  if (job.encodeOptions.loudness != LOUDNESS_ALBUM) return nullptr;
  AlbumBookPtr book(new AlbumBook);
  const std::vector<ConversionItem>& items = job.items.items;
  book->albumOfItem.assign(items.size(), -1);
  book->meters.resize(items.size());
  std::map<std::filesystem::path, int32_t> byFolder;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != KIND_ENCODE) continue;
    const std::filesystem::path folder = items[i].inputPath.parent_path().lexically_normal();
    const auto [at, added] = byFolder.emplace(folder, static_cast<int32_t>(book->albums.size()));
    if (added) {
      book->albums.emplace_back();
      book->albums.back().folder = folder;
    }
    book->albumOfItem[i] = at->second;
    ++book->albums[static_cast<size_t>(at->second)].members;
  }
  if (book->albums.empty()) return nullptr;
  return book;
}

LoudnessMeter* AlbumMeter(AlbumBook* book, uint32_t index) {
  if (book == nullptr || index >= book->albumOfItem.size() || book->albumOfItem[index] < 0) {
    return nullptr;
  }
  return &book->meters[index];
}

namespace {

void AddNote(ItemFacts& facts, Note note) {
  try {
    facts.notes.push_back(std::move(note));
  } catch (const std::bad_alloc&) {
    // A note that cannot be kept costs nothing else.
  }
}

NoteKind PaddingNote(int32_t result) {
  switch (result) {
    case PADDING_NO_ROOM:
      return NOTE_NO_ROOM_IN_FILE;
    case PADDING_WRITE:
      return NOTE_NEW_FILE_NOT_WRITTEN;
    default:
      return NOTE_FILE_NOT_READ_BACK;
  }
}

// Writes the album gain into the album's outputs once the album has ended: the converted
// ones (their padding) and the kept ones whose gain differs (theirs replaced). One file
// at a time, each replaced in one rename as it is done: a stop between two files leaves
// the rest as they were, and the next run with the album's files brings them in line.
void WriteAlbumGain(AlbumBook* book, const AlbumBook::Album& album, ConversionItemList& items,
                    const std::vector<uint32_t>& finished, const std::vector<uint32_t>& kept,
                    std::mutex& lock, const std::atomic<int32_t>& runFlag) {
  // The booked facts of the item, under the lock.
  const auto note = [&](uint32_t item, NoteKind kind, std::string name = {}) {
    std::lock_guard<std::mutex> hold(lock);
    AddNote(items.items[item].facts,
            {.kind = kind, .subject = {.about = ABOUT_ALBUM_GAIN, .name = std::move(name)}});
  };
  std::vector<uint32_t> all = finished;
  all.insert(all.end(), kept.begin(), kept.end());
  const auto release = [&] {
    for (uint32_t item : all) book->meters[item].state.reset();
  };
  if (finished.empty() && kept.empty()) return;
  if (!album.unheard.empty()) {
    // A kept file that could not be measured: a gain of the rest would be another album's.
    release();
    for (uint32_t item : all) note(item, NOTE_ALBUM_INCOMPLETE, album.folder.string());
    for (uint32_t item : album.unheard) note(item, NOTE_ALBUM_INCOMPLETE, album.folder.string());
    return;
  }
  if (runFlag.load() == 0) return release();
  std::vector<const LoudnessMeter*> meters;
  for (uint32_t item : all) meters.push_back(&book->meters[item]);
  double lufs = 0;
  const bool measuredAll = CombinedLoudness(meters, &lufs);
  release();
  if (!measuredAll) {
    for (uint32_t item : finished) note(item, NOTE_ALBUM_NOT_MEASURABLE);
    return;
  }
  const TagEntry gain{std::string(kR128AlbumGain), std::to_string(R128GainForLoudness(lufs))};
  for (uint32_t item : all) {
    if (runFlag.load() == 0) return;
    const ConversionItem& output = items.items[item];
    OutputFile file;
    const int32_t written = CopyWithCommentsReplaced(output.outputPath, output.outputRoot,
                                                     std::span<const TagEntry>(&gain, 1), file);
    const bool isKept = std::find(kept.begin(), kept.end(), item) != kept.end();
    if (written == PADDING_UNCHANGED) continue;
    if (written != PADDING_FILLED || !file.Commit()) {
      note(item, written != PADDING_FILLED ? PaddingNote(written) : NOTE_NEW_FILE_NOT_MOVED);
      if (isKept) note(item, NOTE_ALBUM_INCOMPLETE, album.folder.string());
      continue;
    }
    if (isKept) {
      std::lock_guard<std::mutex> hold(lock);
      items.items[item].facts.albumGainUpdated = true;
    }
  }
}

}  // namespace

std::vector<uint32_t> EndAlbumItem(AlbumBook* book, ConversionItemList& items, uint32_t index,
                                   ResultCode result, bool measured, std::mutex& lock,
                                   const std::atomic<int32_t>& runFlag) {
  if (AlbumMeter(book, index) == nullptr) return {index};
  AlbumBook::Album& album = book->albums[static_cast<size_t>(book->albumOfItem[index])];
  std::vector<uint32_t> finished;
  std::vector<uint32_t> kept;
  std::vector<uint32_t> members;
  {
    std::lock_guard<std::mutex> hold(lock);
    ++album.ended;
    album.waiting.push_back(index);
    if (result == RESULT_CONVERTED && book->meters[index].state) {
      album.finished.push_back(index);
    } else if (result == RESULT_SKIPPED && measured && book->meters[index].state) {
      album.kept.push_back(index);
    } else {
      if (result == RESULT_SKIPPED) album.unheard.push_back(index);
      book->meters[index].state.reset();
    }
    // A stop tells every end at once: the album will not end.
    if (runFlag.load() == 0) return std::exchange(album.waiting, {});
    if (album.ended < album.members) return {};
    finished = album.finished;
    kept = album.kept;
    members = std::exchange(album.waiting, {});
  }
  WriteAlbumGain(book, album, items, finished, kept, lock, runFlag);
  return members;
}

std::vector<uint32_t> TakeWaitingItems(AlbumBook* book) {
  std::vector<uint32_t> waiting;
  if (book == nullptr) return waiting;
  for (AlbumBook::Album& album : book->albums) {
    waiting.insert(waiting.end(), album.waiting.begin(), album.waiting.end());
    album.waiting.clear();
  }
  return waiting;
}

}  // namespace tonmerle
