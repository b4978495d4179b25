// The notes a decode gives about the stream it read, beside a converted item: a file cut
// off, pages damaged or missing, a jump of the time stamps, streams not decoded, chained
// streams' tags left out. Each note's English text is a template whose "{}" stand for its
// figures, in order; the engine words them in Japanese from the same templates.
// Times are in seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tonmerle {

inline constexpr std::string_view kNoteCutOff =
    "cut off: ends at {} s, its header pages promise more";
inline constexpr std::string_view kNoteDamagedPage = "{} damaged page skipped, {} s missing";
inline constexpr std::string_view kNoteDamagedPages = "{} damaged pages skipped, {} s missing";
inline constexpr std::string_view kNoteTimeGap = "its time stamps jump: {} s missing";
inline constexpr std::string_view kNoteOrphanPage =
    "{} page of a stream whose first page is missing skipped";
inline constexpr std::string_view kNoteOrphanPages =
    "{} pages of a stream whose first page is missing skipped";
inline constexpr std::string_view kNoteChainedCut = "{} chained stream cut off before its end";
inline constexpr std::string_view kNoteChainedCuts = "{} chained streams cut off before their end";
inline constexpr std::string_view kNoteOtherStream = "{} other stream of the file not decoded";
inline constexpr std::string_view kNoteOtherStreams = "{} other streams of the file not decoded";
inline constexpr std::string_view kNoteChainedTag =
    "tags of {} later chained stream not carried: a WAV file holds one set";
inline constexpr std::string_view kNoteChainedTags =
    "tags of {} later chained streams not carried: a WAV file holds one set";

// `form` with each "{}" replaced by the next of `figures` (a "{}" left over stays).
std::string FillNote(std::string_view form, const std::vector<std::string>& figures);
// True when `note` is `form` with a figure (digits and points) in place of each "{}";
// `figures` then holds them in order.
bool MatchNote(std::string_view form, std::string_view note, std::vector<std::string>* figures);

// "cut off: ends at 1.000 s, ...": where the decoded audio ends.
std::string CutOffNote(double endSeconds);
// "2 damaged pages skipped, 0.98 s missing".
std::string DamagedPagesNote(uint64_t pages, double missingSeconds);
// "its time stamps jump: 0.98 s missing".
std::string TimeGapNote(double missingSeconds);
// The counted notes: the singular or plural template with the count.
std::string OrphanPagesNote(uint64_t pages);
std::string ChainedCutsNote(uint64_t links);
std::string OtherStreamsNote(uint64_t streams);
std::string ChainedTagsNote(uint64_t links);

}  // namespace tonmerle
