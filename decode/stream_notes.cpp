/*
 * Builds the English notes from figures and takes them apart again. Each builder turns its numbers
 * into text and passes them with a template to FillNote; MatchNote walks the same template along a
 * finished note and hands the figures back as text.
 */
#include "decode/stream_notes.h"

#include <cstdio>

namespace tonmerle {
namespace {

constexpr std::string_view kSlot = "{}";

std::string Seconds(double seconds, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
  return text;
}

// Exactly 1 takes the singular; 0 takes the plural, as 2 does.
std::string Counted(std::string_view one, std::string_view many, uint64_t count) {
  return FillNote(count == 1 ? one : many, {std::to_string(count)});
}

}  // namespace

std::string FillNote(std::string_view form, const std::vector<std::string>& figures) {
  std::string text;
  auto figure = figures.begin();
  for (size_t at = 0; at < form.size();) {
    // The scan advances through the template alone, so braces inside an inserted figure are not
    // filled in turn.
    if (form.substr(at, kSlot.size()) == kSlot && figure != figures.end()) {
      text += *figure++;
      at += kSlot.size();
    } else {
      text += form[at++];
    }
  }
  return text;
}

// After a false return `figures` may still hold those matched before the mismatch.
bool MatchNote(std::string_view form, std::string_view note, std::vector<std::string>* figures) {
  figures->clear();
  size_t at = 0;
  for (size_t in = 0; in < form.size();) {
    if (form.substr(in, kSlot.size()) == kSlot) {
      // The run is greedy: in "0.98 s" it stops at the space, but a template with a digit or point
      // right after a slot could never match.
      const size_t start = at;
      while (at < note.size() && ((note[at] >= '0' && note[at] <= '9') || note[at] == '.')) ++at;
      if (at == start) return false;
      figures->emplace_back(note.substr(start, at - start));
      in += kSlot.size();
    } else {
      if (at >= note.size() || note[at] != form[in]) return false;
      ++at;
      ++in;
    }
  }
  // Text left over after the template's end refuses the note.
  return at == note.size();
}

std::string CutOffNote(double endSeconds) {
  return FillNote(kNoteCutOff, {Seconds(endSeconds, 3)});
}

std::string DamagedPagesNote(uint64_t pages, double missingSeconds) {
  return FillNote(pages == 1 ? kNoteDamagedPage : kNoteDamagedPages,
                  {std::to_string(pages), Seconds(missingSeconds, 2)});
}

std::string TimeGapNote(double missingSeconds) {
  return FillNote(kNoteTimeGap, {Seconds(missingSeconds, 2)});
}

std::string OrphanPagesNote(uint64_t pages) {
  return Counted(kNoteOrphanPage, kNoteOrphanPages, pages);
}

std::string ChainedCutsNote(uint64_t links) {
  return Counted(kNoteChainedCut, kNoteChainedCuts, links);
}

std::string OtherStreamsNote(uint64_t streams) {
  return Counted(kNoteOtherStream, kNoteOtherStreams, streams);
}

std::string ChainedTagsNote(uint64_t links) {
  return Counted(kNoteChainedTag, kNoteChainedTags, links);
}

}  // namespace tonmerle
