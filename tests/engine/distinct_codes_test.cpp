// Every named result of a module has a value of its own: a caller that compares a result
// with one name must never match another. The sets are those one function (or one family
// of functions) returns; a duplicate fails the build through the static_asserts, and the
// test names the pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "audio/audio_source.h"
#include "audio/wav_file.h"
#include "decode/ogg_opus_reader.h"
#include "engine/job.h"
#include "engine/manager.h"
#include "pipeline/item.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tags/wav_tags.h"

namespace tonmerle {
namespace {

// Pairs each result constant with its own spelling and gathers the pairs into sets, so that the
// same tables serve the compiler and the running test. Constants of different types are widened to
// one integer type, which lets a single pairwise comparison handle them all. Each table reaches
// the checks through the list of sets, first in a constant expression and then in the test body.
// Comparison stays inside a set, so two sets may use the same number.
struct Named {
  const char* name;
  int64_t value;
};
// The # operator takes the argument as written, so the name is the constant's spelling even if it
// is a macro. The explicit cast lets an enumerator initialise the integer member without a
// narrowing error.
#define NAMED(x) \
  Named { #x, static_cast < int64_t>(x) }

// The span only refers to its table, which must therefore have static storage, as the constexpr
// arrays below do; otherwise the sets could not be constants. The owner text serves the failure
// message alone.
struct CodeSet {
  const char* owner;
  std::span<const Named> codes;
};

// These are seventeen names, and the ends pinned further down, -1 for RESULT_UNFINISHED and 15 for
// RESULT_DECODE, span exactly seventeen values.
constexpr Named kResultCodes[] = {
    NAMED(RESULT_UNFINISHED),    NAMED(RESULT_CONVERTED),  NAMED(RESULT_SKIPPED),
    NAMED(RESULT_STOPPED),       NAMED(RESULT_NO_REQUEST), NAMED(RESULT_ENCODER_SETUP),
    NAMED(RESULT_DECODER_SETUP), NAMED(RESULT_INPUT_OPEN), NAMED(RESULT_OUTPUT_CREATE),
    NAMED(RESULT_STREAM),        NAMED(RESULT_BAD_HEADER), NAMED(RESULT_VENDOR_TOO_LONG),
    NAMED(RESULT_READ),          NAMED(RESULT_WRITE),      NAMED(RESULT_CONVERT),
    NAMED(RESULT_ENCODE),        NAMED(RESULT_DECODE),
};
constexpr Named kDetails[] = {
    NAMED(DETAIL_NONE),          NAMED(DETAIL_WAV_LIMIT),      NAMED(DETAIL_LINK_OUTSIDE),
    NAMED(DETAIL_NOT_A_FILE),    NAMED(DETAIL_INPUT_SHORT),    NAMED(DETAIL_AUDIO_MD5),
    NAMED(DETAIL_INPUT_DAMAGED), NAMED(DETAIL_CHAIN_CHANNELS), NAMED(DETAIL_CHAIN_RATE)};
constexpr Named kSourceCodes[] = {
    NAMED(SOURCE_OK),          NAMED(SOURCE_CANNOT_OPEN), NAMED(SOURCE_NOT_AUDIO),
    NAMED(SOURCE_TRUNCATED),   NAMED(SOURCE_SHORT),       NAMED(SOURCE_MD5_MISMATCH),
    NAMED(SOURCE_READ_FAILED), NAMED(SOURCE_BAD_RATE),    NAMED(SOURCE_CODING_NOT_READ),
    NAMED(SOURCE_CODED_STREAM)};
constexpr Named kSoundCodes[] = {NAMED(SOUND_OK),           NAMED(SOUND_CANNOT_OPEN),
                                 NAMED(SOUND_NOT_READABLE), NAMED(SOUND_TRUNCATED),
                                 NAMED(SOUND_SHORT),        NAMED(SOUND_MD5_MISMATCH),
                                 NAMED(SOUND_READ_FAILED)};
// WAV_NOT_OPEN and RESULT_UNFINISHED are both -1, which is allowed because they stand in different
// sets.
constexpr Named kWavCodes[] = {
    NAMED(WAV_OK),
    NAMED(WAV_CANNOT_OPEN),
    NAMED(WAV_IO_FAILED),
    NAMED(WAV_NOT_RIFF_WAVE),
    NAMED(WAV_BAD_SIZE),
    NAMED(WAV_BAD_FORMAT),
    NAMED(WAV_TRUNCATED),
    NAMED(WAV_NOT_OPEN),
    NAMED(WAV_LESS_THAN_FRAME),
    NAMED(WAV_TRANSFER_FAILED),
    NAMED(WAV_BYTES_FAILED),
};
// The reader's codes are split by function rather than by header, so a chunk code is not compared
// with a packet code.
constexpr Named kChunkCodes[] = {NAMED(OGG_CHUNK_NO_BUFFER), NAMED(OGG_CHUNK_READ_FAILED),
                                 NAMED(OGG_CHUNK_COUNT_REFUSED)};
constexpr Named kPacketCodes[] = {NAMED(OGG_PACKET_END_OF_FILE), NAMED(OGG_PACKET_NO_BUFFER),
                                  NAMED(OGG_PACKET_READ_FAILED), NAMED(OGG_PACKET_COUNT_REFUSED),
                                  NAMED(OGG_PACKET_NEXT_LINK)};
constexpr Named kOpusHeadCodes[] = {NAMED(OPUSHEAD_ABSENT), NAMED(OPUSHEAD_REFUSED)};
constexpr Named kSearchCodes[] = {NAMED(SEARCH_FOUND), NAMED(SEARCH_NOT_BOS), NAMED(SEARCH_REFUSED),
                                  NAMED(SEARCH_EXHAUSTED)};
constexpr Named kTagEditCodes[] = {NAMED(TAG_EDIT_OK), NAMED(TAG_EDIT_BAD_NAME),
                                   NAMED(TAG_EDIT_BAD_VALUE), NAMED(TAG_EDIT_NO_EQUALS)};
constexpr Named kCommentCodes[] = {NAMED(COMMENTS_NOT_TAGS), NAMED(COMMENTS_MALFORMED),
                                   NAMED(COMMENTS_TOO_LARGE)};
constexpr Named kWavTagCodes[] = {NAMED(WAV_TAGS_READ), NAMED(WAV_TAGS_NOT_WAV),
                                  NAMED(WAV_TAGS_FAILED)};
// The list is kept by hand: a new reason is checked only once it is added here.
constexpr Named kLeftOutReasons[] = {
    NAMED(LEFT_OUT_NONE),        NAMED(LEFT_OUT_NO_EXTENSION),    NAMED(LEFT_OUT_EXTENSION),
    NAMED(LEFT_OUT_NOT_WAV),     NAMED(LEFT_OUT_NOT_OPUS),        NAMED(LEFT_OUT_INPUT_OF_OTHER),
    NAMED(LEFT_OUT_SAME_OUTPUT), NAMED(LEFT_OUT_CANNOT_OPEN),     NAMED(LEFT_OUT_TRUNCATED),
    NAMED(LEFT_OUT_NOT_AUDIO),   NAMED(LEFT_OUT_EMPTY_STREAM),    NAMED(LEFT_OUT_STREAM_KIND),
    NAMED(LEFT_OUT_PAIRED),      NAMED(LEFT_OUT_LINK_TO_FOLDER),  NAMED(LEFT_OUT_DANGLING_LINK),
    NAMED(LEFT_OUT_OUTPUT_KIND), NAMED(LEFT_OUT_FOLDER_NOT_MADE), NAMED(LEFT_OUT_SAMPLE_RATE),
    NAMED(LEFT_OUT_CODING),
};
constexpr Named kJobEnds[] = {NAMED(JOB_END_FINISHED), NAMED(JOB_END_EXIT)};

// Both checks start from this list, so a new table takes part only when it has an entry here.
constexpr CodeSet kCodeSets[] = {
    {"pipeline/item.h ResultCode", kResultCodes},
    {"pipeline/item.h details", kDetails},
    {"audio/wav_file.h", kWavCodes},
    {"audio/audio_source.h", kSourceCodes},
    {"audio/sound_file.h", kSoundCodes},
    {"decode/ogg_opus_reader.h ReadOggChunk", kChunkCodes},
    {"decode/ogg_opus_reader.h NextOggPacket", kPacketCodes},
    {"decode/ogg_opus_reader.h ParseOpusHead", kOpusHeadCodes},
    {"decode/ogg_opus_reader.h FindOpusStream", kSearchCodes},
    {"tags/tag_list.h", kTagEditCodes},
    {"tags/vorbis_comment.h", kCommentCodes},
    {"tags/wav_tags.h", kWavTagCodes},
    {"engine/job.h LeftOutReason", kLeftOutReasons},
    {"engine/manager.h JobEnd", kJobEnds},
};

// The index of the later name of the first pair that shares a value; -1 when none does.
constexpr int FirstDuplicate(std::span<const Named> codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    // Looking only at earlier entries meets each pair once and never compares an entry with
    // itself. An empty set or one with a single name makes no comparison and gives -1.
    for (size_t j = 0; j < i; ++j) {
      if (codes[i].value == codes[j].value) return static_cast<int>(i);
    }
  }
  return -1;
}

// The smallest index a duplicate can have is 1, and -1 means none, so any result from 0 up marks a
// clash. The first such set ends the search.
constexpr bool AllDistinct() {
  for (const CodeSet& set : kCodeSets) {
    if (FirstDuplicate(set.codes) >= 0) return false;
  }
  return true;
}
static_assert(AllDistinct(), "two named results of one module share a value");

// The check itself must see a duplicate.
constexpr Named kShared[] = {{"A", -1}, {"B", -2}, {"C", -2}};
// B at index 1 differs from A; C at index 2 differs from A but equals B, both -2, so the result is
// 2, the later of the pair.
static_assert(FirstDuplicate(kShared) == 2);

// Values that items store, the texts look up and the documents name stay as they were.
static_assert(RESULT_UNFINISHED == -1 && RESULT_CONVERTED == 0 && RESULT_DECODE == 15);
// Distinctness alone would still hold after a renumbering, so the exact numbers are pinned
// separately.
static_assert(WAV_NOT_OPEN == -1 && WAV_LESS_THAN_FRAME == -2 && WAV_BYTES_FAILED == -4);

TEST(DistinctCodes, NoTwoNamesOfOneSetShareAValue) {
  for (const CodeSet& set : kCodeSets) {
    for (size_t i = 0; i < set.codes.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        // EXPECT_NE lets the loops go on after a mismatch, so every clashing pair is reported, the
        // earlier name first.
        EXPECT_NE(set.codes[i].value, set.codes[j].value)
            << set.owner << ": " << set.codes[j].name << " and " << set.codes[i].name;
      }
    }
  }
}

}  // namespace
}  // namespace tonmerle
