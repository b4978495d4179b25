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
    // Converted or skipped, their end not yet told (see EndAlbumItem), in the order they ended.
    std::vector<uint32_t> waiting;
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

Note AlbumGainNote(NoteKind kind, std::string name = {}) {
  return {.kind = kind, .subject = {.about = ABOUT_ALBUM_GAIN, .name = std::move(name)}};
}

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
// What it finds goes into `facts` for item `index` (the worker's own), into `end` for the
// others (booked already: the manager adds it).
void WriteAlbumGain(AlbumBook* book, const AlbumBook::Album& album, const ConversionItemList& items,
                    const std::vector<uint32_t>& finished, const std::vector<uint32_t>& kept,
                    uint32_t index, ItemFacts& facts, AlbumItemEnd& end,
                    const std::atomic<int32_t>& runFlag) {
  const auto note = [&](uint32_t item, NoteKind kind, std::string name = {}) {
    if (item == index) {
      AddNote(facts, AlbumGainNote(kind, std::move(name)));
    } else {
      end.notes.emplace_back(item, AlbumGainNote(kind, std::move(name)));
    }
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
    if (!isKept) continue;
    if (item == index) {
      facts.albumGainUpdated = true;
    } else {
      end.gainUpdated.push_back(item);
    }
  }
}

}  // namespace

AlbumItemEnd EndAlbumItem(AlbumBook* book, uint32_t index, ResultCode result, bool measured,
                          ItemFacts& facts, const ConversionItemList& items, std::mutex& lock,
                          const std::atomic<int32_t>& runFlag) {
  AlbumItemEnd end;
  if (AlbumMeter(book, index) == nullptr) {
    end.toTell.push_back(index);
    return end;
  }
  AlbumBook::Album& album = book->albums[static_cast<size_t>(book->albumOfItem[index])];
  std::vector<uint32_t> finished;
  std::vector<uint32_t> kept;
  {
    std::lock_guard<std::mutex> hold(lock);
    ++album.ended;
    if (result == RESULT_CONVERTED && book->meters[index].state) {
      album.finished.push_back(index);
    } else if (result == RESULT_SKIPPED && measured && book->meters[index].state) {
      album.kept.push_back(index);
    } else {
      if (result == RESULT_SKIPPED) album.unheard.push_back(index);
      book->meters[index].state.reset();
    }
    // Converted and skipped items may still get the album's notes; the others have theirs.
    if (result == RESULT_CONVERTED || result == RESULT_SKIPPED) {
      album.waiting.push_back(index);
    } else {
      end.toTell.push_back(index);
    }
    if (album.ended < album.members) return end;
    end.toTell.insert(end.toTell.end(), album.waiting.begin(), album.waiting.end());
    album.waiting.clear();
    finished = album.finished;
    kept = album.kept;
  }
  if (runFlag.load() == 0) return end;
  WriteAlbumGain(book, album, items, finished, kept, index, facts, end, runFlag);
  return end;
}

std::vector<uint32_t> UntoldAlbumItems(AlbumBook* book) {
  std::vector<uint32_t> untold;
  if (book == nullptr) return untold;
  for (AlbumBook::Album& album : book->albums) {
    untold.insert(untold.end(), album.waiting.begin(), album.waiting.end());
    album.waiting.clear();
  }
  return untold;
}

}  // namespace tonmerle
