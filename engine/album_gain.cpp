#include "engine/album_gain.h"

#include <map>
#include <span>
#include <string>
#include <vector>

#include "pipeline/comment_padding.h"
#include "platform/file.h"
#include "tags/gain_tags.h"

namespace tonmerle {

struct AlbumBook {
  struct Album {
    uint32_t members = 0;            // encode items of the folder
    uint32_t ended = 0;              // of which have ended
    std::vector<uint32_t> finished;  // the converted ones, by index, in the order they ended
    bool told = false;               // the ends of `finished` have been handed out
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
    if (added) book->albums.emplace_back();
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

Note AlbumGainNote(NoteKind kind) { return {.kind = kind, .subject = {.about = ABOUT_ALBUM_GAIN}}; }

void AddNote(ItemFacts& facts, NoteKind kind) {
  try {
    facts.notes.push_back(AlbumGainNote(kind));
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

}  // namespace

AlbumItemEnd EndAlbumItem(AlbumBook* book, uint32_t index, ResultCode result, ItemFacts& facts,
                          const ConversionItemList& items, std::mutex& lock,
                          const std::atomic<int32_t>& runFlag) {
  AlbumItemEnd end;
  if (AlbumMeter(book, index) == nullptr) {
    end.toTell.push_back(index);
    return end;
  }
  AlbumBook::Album& album = book->albums[static_cast<size_t>(book->albumOfItem[index])];
  std::vector<uint32_t> finished;
  {
    std::lock_guard<std::mutex> hold(lock);
    ++album.ended;
    if (result == RESULT_CONVERTED && book->meters[index].state) {
      album.finished.push_back(index);
    } else {
      book->meters[index].state.reset();
      end.toTell.push_back(index);
    }
    if (album.ended < album.members) return end;
    finished = album.finished;
    album.told = true;
  }
  end.toTell.insert(end.toTell.end(), finished.begin(), finished.end());
  if (finished.empty() || runFlag.load() == 0) return end;

  // The item's own facts here; an earlier item's note goes to the manager.
  const auto note = [&](uint32_t item, NoteKind kind) {
    if (item == index) {
      AddNote(facts, kind);
    } else {
      end.notes.emplace_back(item, AlbumGainNote(kind));
    }
  };
  std::vector<const LoudnessMeter*> meters;
  for (uint32_t item : finished) meters.push_back(&book->meters[item]);
  double lufs = 0;
  const bool measured = CombinedLoudness(meters, &lufs);
  for (uint32_t item : finished) book->meters[item].state.reset();
  if (!measured) {
    for (uint32_t item : finished) {
      note(item, NOTE_ALBUM_NOT_MEASURABLE);
    }
    return end;
  }
  const TagEntry gain{std::string(kR128AlbumGain), std::to_string(R128GainForLoudness(lufs))};

  // Every new file is made before any takes an old one's place, so that a stop in between
  // leaves the album as it was.
  std::vector<std::unique_ptr<OutputFile>> outputs(finished.size());
  for (size_t i = 0; i < finished.size() && runFlag.load() != 0; ++i) {
    outputs[i] = std::make_unique<OutputFile>();
    const ConversionItem& item = items.items[finished[i]];
    const int32_t filled = CopyWithCommentsFilled(item.outputPath, item.outputRoot,
                                                  std::span<const TagEntry>(&gain, 1), *outputs[i]);
    if (filled != PADDING_FILLED) {
      outputs[i].reset();
      note(finished[i], PaddingNote(filled));
    }
  }
  if (runFlag.load() == 0) return end;  // the new files are dropped with their owners
  for (size_t i = 0; i < finished.size(); ++i) {
    if (outputs[i] && !outputs[i]->Commit()) {
      note(finished[i], NOTE_NEW_FILE_NOT_MOVED);
    }
  }
  return end;
}

std::vector<uint32_t> UntoldAlbumItems(AlbumBook* book) {
  std::vector<uint32_t> untold;
  if (book == nullptr) return untold;
  for (AlbumBook::Album& album : book->albums) {
    if (album.told) continue;
    album.told = true;
    untold.insert(untold.end(), album.finished.begin(), album.finished.end());
  }
  return untold;
}

}  // namespace tonmerle
