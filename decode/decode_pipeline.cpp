#include "decode/decode_pipeline.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "audio/channel_order.h"
#include "audio/sample_converter.h"
#include "audio/sample_format.h"
#include "audio/wav_file.h"
#include "decode/ogg_opus_reader.h"
#include "pipeline/opus_header.h"
#include "pipeline/rules.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/standard_stream.h"
#include "tags/gain_tags.h"
#include "tags/tag_limits.h"
#include "tags/vorbis_comment.h"
#include "tags/wav_markers.h"
#include "tags/wav_tags.h"

namespace tonmerle {

namespace {

// The fewest 48 kHz samples the decode of stream `serial` will produce: the granule
// position of the last page, found near the end of the file, less that of the page on
// which the first audio packet ends (a stream cut from a longer one starts late on the
// granule clock, and its start is no later than that) and, when trimming, the pre-skip.
// -1 when either position is unknown: then nothing certain is known of the length.
int64_t LeastDecodedSamples(const File& input, long serial, int64_t firstAudio, int64_t preSkip,
                            bool trim) {
  int64_t last = -1;
  if (firstAudio < 0 || !FindLastGranule(input, serial, &last)) return -1;
  const int64_t start = firstAudio + (trim ? preSkip : 0);
  return std::max<int64_t>(last - start, 0);
}

// Room for the longest Opus packet (120 ms, 5760 frames at 48 kHz) with some to spare.
constexpr uint32_t kDecodeBufferFrames = 6000;
constexpr uint32_t kLongestPacketFrames = 5760;
constexpr uint32_t kOpusRate = 48000;  // the clock of granule positions and pre-skip
// A comment header from this size on is read within a share of the job's tag budget: its
// size while it is gathered and passed over, kTagWorkPerHeaderByte times its size when its
// comments are read: the header gathered and its comments parsed from it (pictures as
// base64 text) are the most held at once; the chunks rendered from the comments, which
// are let go on the way, stay below that until they are written.
constexpr int64_t kSharedHeaderBytes = 1 << 20;
constexpr uint64_t kTagWorkPerHeaderByte = 2;

// The least jump of the time stamps noted (5 ms at 48 kHz): below it the rounding of an
// encoder's time stamps, not lost audio.
constexpr int64_t kLeastNotedGap = 240;

// The decoding and output rates for a header: libopus decodes at five rates only; any
// other header rate (the source's, e.g. 44100) is decoded at 48 kHz and resampled, so that
// the WAV has the rate the header names. A rate not given (0) or outside 8000..192000
// gives 48 kHz.
void RatesFor(const OpusHeader& header, uint32_t* decodeRate, uint32_t* outRate) {
  const uint32_t headerRate = header.inputSampleRate;
  if (IsCodingSampleRate(headerRate)) {
    *decodeRate = headerRate;
    *outRate = headerRate;
  } else {
    *decodeRate = kOpusRate;
    *outRate = headerRate >= 8000 && headerRate <= 192000 ? headerRate : kOpusRate;
  }
}

// What tells one comment header's user comments from another's: a hash of the bytes after
// the vendor text.
size_t CommentsDigest(const unsigned char* packet, size_t size) {
  size_t start = 0;
  if (size >= 12) {
    const uint64_t vendor = GetLe32(packet + 8);
    if (12 + vendor <= size) start = static_cast<size_t>(12 + vendor);
  }
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(packet) + start, size - start));
}

struct DecoderDeleter {
  void operator()(OpusMSDecoder* decoder) const { opus_multistream_decoder_destroy(decoder); }
};
using DecoderPtr = std::unique_ptr<OpusMSDecoder, DecoderDeleter>;

// One item's decode, run by RunItem (pipeline/rules.h), in the same steps as the encode
// pipeline's EncodeRun: open the input (and read its headers) and apply the channel
// request, set up (derive the rates, create the decoder, open the output, allocate the
// buffers), decode the stream, finish. Finish releases the members explicitly in the
// order the clean-up needs, on every way out; the output is a temporary file that only
// FinishWavFile() moves into place.
class DecodeRun {
 public:
  explicit DecodeRun(const DecodeRequest& request)
      : request_(request), progress_(request.progress, request.context) {}
  ResultCode Steps();
  ResultCode ReportEnd(ResultCode result) const;
  ResultCode Finish(ResultCode result);

 private:
  ResultCode Open();
  ResultCode ReadHeaders();
  void ChooseGain(const OpusComments* comments);
  int32_t LinkGain(const TagList* tags);
  bool TakeTagShare(uint64_t perHeaderByte);
  static void TakeComments(const unsigned char* data, size_t size, bool cut, void* context);
  ResultCode RenderTags();
  static bool KeepGoing(void* run);
  void AddNote(Note note) const;
  void AddNoteOnce(Note note) const;
  void NoteDamage() const;
  ResultCode SetUp();
  void DeriveSizes();
  ResultCode CreateDecoder();
  ResultCode BuildDecoder();
  void StartLink();
  ResultCode OpenOutput();
  bool OutputFitsWav() const;
  ResultCode AllocateBuffers();
  ResultCode DecodeStream();
  ResultCode DecodeLink();
  ResultCode NextLink();
  ResultCode DecodePacket();
  uint32_t Trim(float* fresh, uint32_t frames);
  void CountClipped(const float* fresh, uint32_t frames);
  ResultCode ConvertPending(uint32_t* consumedFrames);
  ResultCode WriteOutput();
  ResultCode Drain();

  const DecodeRequest& request_;
  ProgressReporter progress_;  // total: the input's size, low 32 bits (0 if unknown)
  bool reportsEnd_ = false;    // the input is open and not refused: Finish makes the last report
  DecodeOptions options_;
  File input_;
  uint64_t bytesRead_ = 0;  // progress value
  OggOpusReader reader_{&input_};
  OpusHeader header_;
  uint16_t inChannels_ = 0;   // N: decoded channels
  uint16_t outChannels_ = 0;  // K: channels written
  int32_t outFormat_ = SAMPLE_INT16;
  uint32_t decodeRate_ = kOpusRate;
  uint32_t outRate_ = kOpusRate;
  bool reorder_ = false;                  // family 1 surround: Vorbis order to WAVE order
  float gain_ = 1.0f;                     // DecodeOptions::applyGain: the gain applied, as a factor
  uint64_t clipped_ = 0;                  // samples an integer output clips once gain_ is applied
  float clippedPeak_ = 0;                 // the largest of them, full scale 1.0
  int32_t tagShift_ = 0;                  // Q7.8 dB the carried R128 gains move by (see ChooseGain)
  std::vector<unsigned char> tagChunks_;  // DecodeOptions::carryTags: chunks after the data
  // A link's comment header as TakeComments parsed it, until its tags are rendered.
  bool commentsTaken_ = false;                   // TakeComments was given the link's comment header
  bool laterLink_ = false;                       // the link is not the file's first
  int32_t commentsParsed_ = COMMENTS_MALFORMED;  // ParseOpusComments' result
  OpusComments comments_;
  std::vector<Note> tagNotes_;                   // what the tag work left out, noted with carryTags
  TagMemoryShare tagShare_{request_.tagBudget};  // of the job's tag budget, while the tags cost
  WavFile output_;
  SampleConverter converter_;
  DecoderPtr decoder_;
  std::unique_ptr<float[]> decodeBuffer_;  // N x kDecodeBufferFrames floats
  uint32_t pendingFrames_ = 0;             // decoded, not yet converted; at the buffer's start
  std::unique_ptr<unsigned char[]> outputBuffer_;
  uint32_t outputBytes_ = 0;    // a quarter second of output frames
  uint32_t outputFill_ = 0;     // converted bytes at the buffer's start, not yet written
  uint32_t outputReserve_ = 0;  // room one packet's conversion may need

  // Trimming (DecodeOptions::trim), in decoding-rate frames and 48 kHz time.
  bool trim_ = false;
  uint32_t rateScale_ = 1;   // 48 kHz samples per decoded frame
  uint32_t skipFrames_ = 0;  // pre-skip frames still to drop
  int64_t clock48_ = 0;      // 48 kHz time of the next decoded frame

  // The links of a chained file, and what the decode passed over (see NoteDamage).
  bool atEnd_ = false;             // the file holds no further link
  bool cutOff_ = false;            // the file ended before the last link's end
  uint64_t chainedCuts_ = 0;       // links the next one followed before their end
  uint64_t laterTags_ = 0;         // later links whose comments differ from the first's
  size_t firstComments_ = 0;       // CommentsDigest of the first link's comment header
  bool clockKnown_ = false;        // clock48_ follows the link's time stamps
  uint64_t linkPagesMissing_ = 0;  // reader_.pagesMissing when the link began
  int64_t missing48_ = 0;          // 48 kHz time the time stamps say no packet filled
  uint64_t keptFrames_ = 0;        // decoded frames kept, at the decoding rate

  bool outOfMemory_ = false;      // a RESULT_CONVERT came from memory running out
  int32_t detail_ = DETAIL_NONE;  // a detail the output file cannot tell (the WAV limit, a link)
};

ResultCode DecodeRun::Steps() {
  ResultCode result = Open();
  if (result == RESULT_CONVERTED) result = SetUp();
  if (result == RESULT_CONVERTED) result = DecodeStream();
  return result;
}

// The input, its headers, the options and the channel request. A refused channel request
// is refused before anything is made: no reports, the output path untouched.
ResultCode DecodeRun::Open() {
  input_ = request_.item->fromStandardInput ? TakeStandardInput()
                                            : File::OpenRead(request_.item->inputPath);
  if (!input_.IsOpen()) return RESULT_INPUT_OPEN;
  uint64_t size = 0;
  if (input_.IsStream()) {
    progress_.SetUnknownTotal();  // counted in bytes read
  } else {
    progress_.SetTotal(input_.Size(&size) ? static_cast<uint32_t>(size) : 0);
  }
  options_ = request_.options != nullptr ? *request_.options : DecodeOptions{};
  reportsEnd_ = true;
  const ResultCode read = ReadHeaders();
  if (read != RESULT_CONVERTED) return read;
  outFormat_ = options_.outputFormat == 0 ? SAMPLE_INT16 : options_.outputFormat;
  trim_ = options_.trim != 0;
  const int64_t channels = ChannelsForRequest(header_.channelCount, options_.channelRequest);
  if (channels == 0) {
    reportsEnd_ = false;
    return RESULT_DECODER_SETUP;
  }
  inChannels_ = static_cast<uint16_t>(header_.channelCount);
  outChannels_ = static_cast<uint16_t>(channels);
  return RESULT_CONVERTED;
}

// The identification header, which must lie in the pages of the first chunk, and the
// comment header after it.
ResultCode DecodeRun::ReadHeaders() {
  const int32_t first = ReadOggChunk(reader_);
  if (first < 0) return RESULT_READ;
  bytesRead_ = static_cast<uint32_t>(first);

  switch (FindOpusStream(reader_, header_)) {
    case SEARCH_FOUND:
      break;
    case SEARCH_REFUSED:
      return RESULT_BAD_HEADER;
    case SEARCH_NOT_BOS:
    case SEARCH_EXHAUSTED:
    default:
      return RESULT_STREAM;
  }
  // The comments are read when they travel or name the gain to apply; a header that is
  // malformed or too large reads as one without comments.
  if (options_.carryTags == 0 && options_.applyGain < GAIN_TRACK) {
    if (!TakeTagShare(1)) return RESULT_STOPPED;
    bytesRead_ += SkipOpusTags(reader_);
    tagShare_.GiveBackAllBut(0);
    ChooseGain(nullptr);
    return RESULT_CONVERTED;
  }
  // Parsed where libogg gathered it: the header is never copied. A header over the cap
  // gives its start (cut): the comments wholly inside it travel.
  if (!TakeTagShare(kTagWorkPerHeaderByte)) return RESULT_STOPPED;
  const CommentSink sink{&DecodeRun::TakeComments, this};
  bytesRead_ += SkipOpusTags(reader_, &sink);
  if (!commentsTaken_ && reader_.passedOverPacket && options_.carryTags != 0) {
    AddNote({.kind = NOTE_HEADER_OVER_CAP, .cap = kMaxCommentHeaderBytes});
  }
  return RenderTags();
}

// The share of the job's tag budget the first link's comment header will cost,
// `perHeaderByte` times its size, taken before it is gathered (waiting while other items
// hold the budget); none for a small header, or one read from a stream (the only item of
// its job). False when a stop was asked for while waiting.
bool DecodeRun::TakeTagShare(uint64_t perHeaderByte) {
  if (request_.tagBudget == nullptr || input_.IsStream()) return true;
  int64_t header = CommentHeaderBytes(input_, reader_.stream.serialno);
  // A size that cannot be told (damaged pages) may be anything up to the cap.
  if (header < 0 || header > static_cast<int64_t>(kMaxCommentHeaderBytes)) {
    header = kMaxCommentHeaderBytes;
  }
  if (header < kSharedHeaderBytes) return true;
  return tagShare_.Take(static_cast<uint64_t>(header) * perHeaderByte, &DecodeRun::KeepGoing, this);
}

// The first comment packet of a link, in the reader's buffer: the first link's is parsed
// for its tags and gains, a later link's only for its gains, and compared with the first.
void DecodeRun::TakeComments(const unsigned char* data, size_t size, bool cut, void* context) {
  DecodeRun& self = *static_cast<DecodeRun*>(context);
  self.commentsTaken_ = true;
  const size_t digest = CommentsDigest(data, size);
  if (self.laterLink_) {
    if (self.options_.carryTags != 0 && digest != self.firstComments_) ++self.laterTags_;
    if (self.options_.applyGain < GAIN_TRACK) return;
  } else {
    self.firstComments_ = digest;
  }
  TagWork work{&self.tagNotes_, &DecodeRun::KeepGoing, &self};
  self.commentsParsed_ = ParseOpusComments(data, size, self.comments_, &work, cut);
}

// The gain to apply (DecodeOptions::applyGain): the header's output gain and the R128 gain
// asked for, an album gain falling back to the track's. R128 gains are relative to the
// output gain, so the carried ones move by whatever of the two is not applied: the WAV's
// gains then bring its own samples to the same loudness.
void DecodeRun::ChooseGain(const OpusComments* comments) {
  const int32_t applied = LinkGain(comments != nullptr ? &comments->tags : nullptr);
  tagShift_ = header_.outputGain - applied;
}

// The gain the current link's samples are scaled by (into gain_), in Q7.8 dB: its own
// header's output gain and its own R128 gain, as asked.
int32_t DecodeRun::LinkGain(const TagList* tags) {
  int32_t chosen = 0;
  if (options_.applyGain >= GAIN_TRACK) {
    const TagList empty;
    const TagList& found = tags != nullptr ? *tags : empty;
    const bool album =
        options_.applyGain == GAIN_ALBUM && ReadR128Gain(found, kR128AlbumGain, &chosen);
    if (!album && ReadR128Gain(found, kR128TrackGain, &chosen)) {
      if (options_.applyGain == GAIN_ALBUM) {
        AddNoteOnce({.kind = NOTE_TRACK_GAIN_APPLIED,
                     .subject = {.about = ABOUT_NAME, .name = std::string(kR128AlbumGain)}});
      }
    } else if (!album) {
      chosen = 0;
      AddNoteOnce({.kind = NOTE_HEADER_GAIN_ONLY, .subject = {.about = ABOUT_R128_GAIN}});
    }
  }
  const int32_t applied = (options_.applyGain >= GAIN_HEADER ? header_.outputGain : 0) + chosen;
  gain_ = applied != 0 ? static_cast<float>(std::pow(10.0, applied / (20.0 * 256.0))) : 1.0f;
  return applied;
}

bool DecodeRun::KeepGoing(void* run) {
  DecodeRun& self = *static_cast<DecodeRun*>(run);
  return self.progress_.Report(self.bytesRead_);
}

void DecodeRun::AddNote(Note note) const {
  if (request_.facts == nullptr) return;
  try {
    request_.facts->notes.push_back(std::move(note));
  } catch (const std::bad_alloc&) {
    // A note that cannot be kept costs nothing else.
  }
}

// A note that every link of a chained file may give, given once.
void DecodeRun::AddNoteOnce(Note note) const {
  if (request_.facts == nullptr) return;
  const std::vector<Note>& notes = request_.facts->notes;
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) AddNote(std::move(note));
}

// What the decode passed over: the item converts, and the notes say what it lacks.
void DecodeRun::NoteDamage() const {
  const auto counted = [this](NoteKind kind, uint64_t count) {
    if (count > 0) AddNote({.kind = kind, .subject = {.about = ABOUT_AUDIO}, .count = count});
  };
  if (cutOff_) {
    AddNote({.kind = NOTE_CUT_OFF,
             .subject = {.about = ABOUT_AUDIO},
             .seconds = static_cast<double>(keptFrames_) / decodeRate_});
  }
  counted(NOTE_CHAINED_CUT_OFF, chainedCuts_);
  const double missing = static_cast<double>(missing48_) / kOpusRate;
  if (reader_.pagesMissing > 0) {
    AddNote({.kind = NOTE_PAGES_DAMAGED,
             .subject = {.about = ABOUT_AUDIO},
             .count = reader_.pagesMissing,
             .seconds = missing});
  } else if (missing48_ >= kLeastNotedGap) {
    AddNote({.kind = NOTE_TIME_GAP, .subject = {.about = ABOUT_AUDIO}, .seconds = missing});
  }
  counted(NOTE_ORPHAN_PAGES, reader_.orphanPages);
  counted(NOTE_OTHER_STREAMS, reader_.otherStreams);
  if (laterTags_ > 0 && options_.carryTags != 0) {
    AddNote({.kind = NOTE_CHAINED_TAGS, .subject = {.about = ABOUT_TAGS}, .count = laterTags_});
  }
}

// The gain to apply, and the WAV chunks for the comment header's user comments (the R128
// gains moved to the samples written and given in the ReplayGain form as well); none for
// a header that is malformed, holds no comments, or cannot be rendered: tags never cost
// the audio, and what is left out becomes a note. Only a stop asked for on the way or
// memory running out ends the item. The parsed comments are let go once rendered.
ResultCode DecodeRun::RenderTags() {
  tagChunks_.clear();
  if (!commentsTaken_) {
    ChooseGain(nullptr);
    return RESULT_CONVERTED;
  }
  const int32_t parsed = commentsParsed_;
  if (parsed == COMMENTS_TOO_LARGE) {  // the parse ran out of memory
    outOfMemory_ = true;
    return RESULT_CONVERT;
  }
  if (parsed == COMMENTS_MALFORMED && options_.carryTags != 0) {
    tagNotes_.push_back({.kind = NOTE_HEADER_DAMAGED});
  }
  TagWork work{&tagNotes_, &DecodeRun::KeepGoing, this};
  if (!work.KeepGoing()) return RESULT_STOPPED;
  ChooseGain(parsed >= 0 ? &comments_ : nullptr);
  if (parsed > 0 && options_.carryTags != 0 && !comments_.tags.entries.empty()) {
    DropInvalidR128Gains(comments_.tags, &tagNotes_);
    ShiftR128Gains(comments_.tags, tagShift_);
    AddReplayGainFromR128(comments_.tags);
    // Chapters become the WAV file's markers, after the pre-skip it begins with when
    // written untrimmed.
    DeriveSizes();
    std::vector<unsigned char> markers;
    const uint64_t skipped =
        options_.trim != 0 ? 0 : static_cast<uint64_t>(header_.preSkip) * outRate_ / kOpusRate;
    TakeChapters(comments_.tags, outRate_, skipped, markers, &tagNotes_);
    const int32_t rendered = RenderWavTagChunks(std::move(comments_.tags), tagChunks_, &work);
    if (rendered < 0) {  // out of memory, or TagLib failed
      outOfMemory_ = true;
      return RESULT_CONVERT;
    }
    if (rendered == 0) tagChunks_.clear();
    tagChunks_.insert(tagChunks_.end(), markers.begin(), markers.end());
  }
  comments_ = OpusComments{};
  // The chunks are what the tags still cost until they are written.
  tagShare_.GiveBackAllBut(tagChunks_.size());
  if (options_.carryTags != 0) {
    for (Note& note : tagNotes_) AddNote(std::move(note));
  }
  tagNotes_.clear();
  return RESULT_CONVERTED;
}

ResultCode DecodeRun::SetUp() {
  DeriveSizes();
  if (ResultCode failed = CreateDecoder(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = OpenOutput(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = AllocateBuffers(); failed != RESULT_CONVERTED) return failed;
  if (!progress_.Report(bytesRead_)) return RESULT_STOPPED;
  return RESULT_CONVERTED;
}

// The decoding and output rates (RatesFor).
void DecodeRun::DeriveSizes() { RatesFor(header_, &decodeRate_, &outRate_); }

// The temporary WAV output, with the rate the header names.
ResultCode DecodeRun::OpenOutput() {
  if (request_.item->toStandardOutput) {
    // Written as it comes, with sizes that say "up to the end": no limit, no file.
    if (OpenWavStreamForWriting(output_, TakeStandardOutput()) != WAV_OK) {
      return RESULT_OUTPUT_CREATE;
    }
    if (!tagChunks_.empty() && !SetWavTrailer(output_, std::move(tagChunks_))) tagChunks_.clear();
    SetWavFormat(output_, outFormat_, outRate_, outChannels_);
    return RESULT_CONVERTED;
  }
  const ResultCode checked = CheckOutputPath(*request_.item, options_.skipExisting != 0, &detail_);
  if (checked != RESULT_CONVERTED) return checked;
  if (!OutputFitsWav()) {
    detail_ = DETAIL_WAV_LIMIT;
    return RESULT_WRITE;
  }
  if (OpenWavFile(output_, request_.item->outputPath, 1, request_.item->outputRoot) != WAV_OK) {
    return RESULT_OUTPUT_CREATE;
  }
  // Refused only when nothing fits below the size limit beside them: the file goes
  // without tags then.
  if (!tagChunks_.empty() && !SetWavTrailer(output_, std::move(tagChunks_))) {
    tagChunks_.clear();
    AddNote({.kind = NOTE_NO_ROOM_BELOW_WAV_LIMIT});
  }
  // Refused only for an unknown sample format, which CreateDecoder turns into its result.
  SetWavFormat(output_, outFormat_, outRate_, outChannels_);
  return RESULT_CONVERTED;
}

// False when the stream's stated length already passes what a WAV file can hold, so that
// the item fails before it writes 4 GiB. Only a known lower bound refuses: where the start
// or the end of the stream cannot be told, the write at the limit decides as before.
bool DecodeRun::OutputFitsWav() const {
  if (!reader_.streamInUse) return true;
  const int64_t samples = LeastDecodedSamples(input_, reader_.stream.serialno,
                                              reader_.firstAudioGranule, header_.preSkip, trim_);
  if (samples <= 0 || outFormat_ < SAMPLE_INT8 || outFormat_ > SAMPLE_FLOAT64) return true;
  // Past 2^40 samples (over 700 years) the product below could wrap; no WAV holds that.
  if (samples > (int64_t{1} << 40)) return false;
  const uint64_t frames = static_cast<uint64_t>(samples) * outRate_ / kOpusRate;
  const uint64_t frameBytes = BytesForSamples(outFormat_, outChannels_);
  return frames <= kMaxWavDataBytes / frameBytes;
}

ResultCode DecodeRun::CreateDecoder() {
  if (outFormat_ < SAMPLE_INT8 || outFormat_ > SAMPLE_FLOAT64) return RESULT_CONVERT;
  SetConverterInput(converter_, SAMPLE_FLOAT32, decodeRate_, inChannels_);
  SetConverterOutput(converter_, outFormat_, outRate_, outChannels_);
  if (!PrepareSampleConverter(converter_)) return RESULT_CONVERT;
  return BuildDecoder();
}

// The decoder of the current link, from its header.
ResultCode DecodeRun::BuildDecoder() {
  int error = OPUS_OK;
  decoder_.reset(opus_multistream_decoder_create(static_cast<opus_int32>(decodeRate_), inChannels_,
                                                 header_.streamCount, header_.coupledCount,
                                                 header_.channelMapping, &error));
  if (error != OPUS_OK || decoder_ == nullptr) {
    decoder_.reset();
    return RESULT_DECODER_SETUP;
  }
  reorder_ = header_.mappingFamily == 1 && inChannels_ >= 3 && inChannels_ <= 8;
  return RESULT_CONVERTED;
}

ResultCode DecodeRun::AllocateBuffers() {
  decodeBuffer_ = TryAllocate<float>(size_t{inChannels_} * kDecodeBufferFrames);
  outputBytes_ = BytesForSamples(outFormat_, outChannels_) * outRate_ / 4;
  outputBuffer_ = TryAllocate<unsigned char>(outputBytes_);
  if (decodeBuffer_ == nullptr || outputBuffer_ == nullptr) return RESULT_CONVERT;
  pendingFrames_ = 0;
  outputFill_ = 0;
  // The longest packet at the output rate, and 10 ms more for what a resampler held back.
  const uint64_t reserveFrames =
      uint64_t{kLongestPacketFrames} * outRate_ / kOpusRate + outRate_ / 100;
  outputReserve_ = static_cast<uint32_t>(
      std::min<uint64_t>(reserveFrames * BytesForSamples(outFormat_, outChannels_), outputBytes_));

  rateScale_ = kOpusRate / decodeRate_;
  StartLink();
  return RESULT_CONVERTED;
}

// Trimming and the time stamps start again with each link.
void DecodeRun::StartLink() {
  const auto preSkip = static_cast<uint32_t>(header_.preSkip);
  skipFrames_ = (preSkip + rateScale_ - 1) / rateScale_;
  clock48_ = 0;
  clockKnown_ = false;
}

// Every link of a chained file in turn, into the one output.
ResultCode DecodeRun::DecodeStream() {
  for (;;) {
    if (ResultCode failed = DecodeLink(); failed != RESULT_CONVERTED) return failed;
    if (!atEnd_) {
      if (ResultCode failed = NextLink(); failed != RESULT_CONVERTED) return failed;
    }
    if (atEnd_) break;
  }
  NoteDamage();
  return Drain();
}

// The current link's packets from the current one on, to its end-of-stream packet, the
// end of the file (atEnd_), or the beginning of the next link.
ResultCode DecodeRun::DecodeLink() {
  // No audio packet after the headers: the decoder would be given a header packet, which it
  // refuses.
  if (!reader_.audioBegun) return RESULT_DECODE;
  if (!reader_.packet.e_o_s) {
    for (;;) {
      if (ResultCode failed = DecodePacket(); failed != RESULT_CONVERTED) return failed;
      uint32_t consumed = 0;
      int rounds = 0;
      do {
        if (ResultCode failed = ConvertPending(&consumed); failed != RESULT_CONVERTED) {
          return failed;
        }
        // Only a resampler holds input back; convert again (a few times at most) while
        // the longest packet would not fit behind what is left.
      } while (kDecodeBufferFrames - pendingFrames_ < kLongestPacketFrames && ++rounds < 4);

      const int32_t got = NextOggPacket(reader_);
      // No end-of-stream packet: every packet was decoded, and the file is cut off.
      if (got == OGG_PACKET_END_OF_FILE) {
        atEnd_ = true;
        cutOff_ = true;
        return RESULT_CONVERTED;
      }
      if (got == OGG_PACKET_NEXT_LINK) {
        ++chainedCuts_;
        return RESULT_CONVERTED;
      }
      if (got < 0) return RESULT_READ;
      bytesRead_ += static_cast<uint32_t>(got);
      if (!progress_.Report(bytesRead_)) return RESULT_STOPPED;
      if (reader_.packet.e_o_s) break;
    }
  }
  // The end-of-stream packet is the link's last one.
  return DecodePacket();
}

// The next link of a chained file with its headers and its own decoder; atEnd_ when the
// file holds none. Its channels and rates must be the first link's: the WAV has one
// format. A link of headers alone is passed over.
ResultCode DecodeRun::NextLink() {
  for (;;) {
    uint32_t bytes = 0;
    OpusHeader header;
    const int32_t found = FindNextLink(reader_, header, &bytes);
    bytesRead_ += bytes;
    if (found == SEARCH_EXHAUSTED) {
      atEnd_ = true;
      if (EndsInsideAPage(reader_)) cutOff_ = true;
      return RESULT_CONVERTED;
    }
    if (found < 0) return RESULT_READ;
    if (found == SEARCH_REFUSED) return RESULT_BAD_HEADER;
    uint32_t decodeRate = 0;
    uint32_t outRate = 0;
    RatesFor(header, &decodeRate, &outRate);
    if (header.channelCount != inChannels_) {
      detail_ = DETAIL_CHAIN_CHANNELS;
      return RESULT_DECODER_SETUP;
    }
    if (decodeRate != decodeRate_ || outRate != outRate_) {
      detail_ = DETAIL_CHAIN_RATE;
      return RESULT_DECODER_SETUP;
    }
    linkPagesMissing_ = reader_.pagesMissing;
    header_ = header;
    laterLink_ = true;
    commentsTaken_ = false;
    const bool carry = options_.carryTags != 0;
    const bool gains = options_.applyGain >= GAIN_TRACK;
    const CommentSink sink{&DecodeRun::TakeComments, this};
    bytesRead_ += SkipOpusTags(reader_, carry || gains ? &sink : nullptr);
    tagNotes_.clear();  // a later link's tags are not carried: nothing of them to note
    const bool parsed = commentsTaken_ && gains && commentsParsed_ >= 0;
    LinkGain(parsed ? &comments_.tags : nullptr);
    comments_ = OpusComments{};
    if (!progress_.Report(bytesRead_)) return RESULT_STOPPED;
    if (!reader_.audioBegun) continue;
    if (ResultCode failed = BuildDecoder(); failed != RESULT_CONVERTED) return failed;
    StartLink();
    return RESULT_CONVERTED;
  }
}

ResultCode DecodeRun::DecodePacket() {
  const ogg_packet& packet = reader_.packet;
  if (packet.bytes < 0 || packet.bytes > std::numeric_limits<opus_int32>::max()) {
    return RESULT_DECODE;
  }
  // The room is offered in whole 2.5 ms units: libopus refuses any other size when it has
  // to conceal a missing (zero-byte) packet.
  const uint32_t unit = decodeRate_ / 400;
  const uint32_t room = (kDecodeBufferFrames - pendingFrames_) / unit * unit;
  float* fresh = decodeBuffer_.get() + size_t{pendingFrames_} * inChannels_;
  const int frames = opus_multistream_decode_float(decoder_.get(), packet.packet,
                                                   static_cast<opus_int32>(packet.bytes), fresh,
                                                   static_cast<int>(room), 0);
  if (frames < 0) return RESULT_DECODE;
  if (gain_ != 1.0f) {
    const size_t samples = static_cast<size_t>(frames) * inChannels_;
    for (size_t i = 0; i < samples; ++i) fresh[i] *= gain_;
  }
  const uint32_t kept = Trim(fresh, static_cast<uint32_t>(frames));
  if (reorder_) VorbisToWaveOrder(fresh, kept, inChannels_);
  if (gain_ != 1.0f) CountClipped(fresh, kept);
  pendingFrames_ += kept;
  return RESULT_CONVERTED;
}

// The samples of `frames` an integer output cannot hold (beyond full scale), in the
// channels written.
void DecodeRun::CountClipped(const float* fresh, uint32_t frames) {
  if (outFormat_ == SAMPLE_FLOAT32 || outFormat_ == SAMPLE_FLOAT64) return;
  const uint32_t written = std::min<uint32_t>(inChannels_, outChannels_);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < written; ++c) {
      const float size = std::fabs(fresh[size_t{f} * inChannels_ + c]);
      if (size <= 1.0f) continue;
      ++clipped_;
      clippedPeak_ = std::max(clippedPeak_, size);
    }
  }
}

// Follows the link's time, and when trimming drops the pre-skip at the start and whatever
// lies past the granule position of the packet's page (the end trimming of the last page).
// Returns the frames kept, moved to `fresh`.
uint32_t DecodeRun::Trim(float* fresh, uint32_t frames) {
  const ogg_packet& packet = reader_.packet;
  // Concealment for a zero-byte packet has no place on the granule clock.
  const bool timed = packet.bytes > 0;
  uint32_t from = 0;
  uint32_t to = frames;
  if (trim_) {
    from = std::min(frames, skipFrames_);
    skipFrames_ -= from;
    if (timed && reader_.pageGranule >= 0) {
      const int64_t room48 = reader_.pageGranule - clock48_;
      const int64_t allowed = room48 <= 0 ? 0 : (room48 + rateScale_ - 1) / rateScale_;
      if (allowed < to) to = static_cast<uint32_t>(allowed);
    }
  }
  if (timed) clock48_ += int64_t{frames} * rateScale_;
  // A page's last packet carries the page's end time; following it keeps missing pages
  // or a late start from shifting the end trimming. Time it says passed that no packet
  // filled is missing: lost with damaged or missing pages, or a jump of the time stamps.
  // The link's first time stamp tells nothing of its start (a stream cut from a longer
  // one starts late), unless pages went missing before it: the link is taken to start
  // at 0 then.
  if (packet.granulepos >= 0) {
    const bool known = clockKnown_ || reader_.pagesMissing > linkPagesMissing_;
    if (known && packet.granulepos > clock48_) {
      const int64_t gap = packet.granulepos - clock48_;
      missing48_ = gap > std::numeric_limits<int64_t>::max() - missing48_
                       ? std::numeric_limits<int64_t>::max()
                       : missing48_ + gap;
    }
    clock48_ = packet.granulepos;
    clockKnown_ = true;
  }
  if (to <= from) return 0;
  const uint32_t kept = to - from;
  keptFrames_ += kept;
  if (from > 0) {
    std::memmove(fresh, fresh + size_t{from} * inChannels_,
                 size_t{kept} * inChannels_ * sizeof(float));
  }
  return kept;
}

// Converts what is pending into the output buffer. The buffer gathers several packets'
// output and is written once it could not take another packet's, which keeps the
// writes (system calls) well below one per packet.
ResultCode DecodeRun::ConvertPending(uint32_t* consumedFrames) {
  *consumedFrames = 0;
  if (pendingFrames_ == 0) return RESULT_CONVERTED;
  if (outputBytes_ - outputFill_ < outputReserve_) {
    if (ResultCode failed = WriteOutput(); failed != RESULT_CONVERTED) return failed;
  }
  const uint32_t frameBytes = BytesForSamples(SAMPLE_FLOAT32, inChannels_);
  uint32_t consumedBytes = 0;
  const int32_t produced =
      ConvertBytes(converter_, outputBuffer_.get() + outputFill_, outputBytes_ - outputFill_,
                   decodeBuffer_.get(), pendingFrames_ * frameBytes, &consumedBytes);
  if (produced < 0) return RESULT_CONVERT;
  outputFill_ += static_cast<uint32_t>(produced);
  const uint32_t consumed = std::min(consumedBytes / frameBytes, pendingFrames_);
  pendingFrames_ -= consumed;
  if (pendingFrames_ > 0 && consumed > 0) {
    std::memmove(decodeBuffer_.get(), decodeBuffer_.get() + size_t{consumed} * inChannels_,
                 size_t{pendingFrames_} * frameBytes);
  }
  *consumedFrames = consumed;
  if (consumed == 0 && outputFill_ > 0) return WriteOutput();  // room, not input, ran out
  return RESULT_CONVERTED;
}

ResultCode DecodeRun::WriteOutput() {
  if (outputFill_ == 0) return RESULT_CONVERTED;
  // A short count (disk full, the WAV size limit) loses data: it is a failure too.
  const int32_t written = WriteWavBytes(output_, outputBuffer_.get(), outputFill_);
  if (written < 0 || static_cast<uint32_t>(written) != outputFill_) {
    // The tag chunks after the data (and the pad before them) share the same limit.
    const uint64_t trailing = output_.trailer.empty() ? 0 : 1 + output_.trailer.size();
    const uint64_t end = output_.frameCount * output_.format.blockAlign + outputFill_ + trailing;
    if (end > kMaxWavDataBytes && !output_.output.IsStream()) detail_ = DETAIL_WAV_LIMIT;
    return RESULT_WRITE;
  }
  outputFill_ = 0;
  return RESULT_CONVERTED;
}

ResultCode DecodeRun::Drain() {
  while (pendingFrames_ > 0) {
    uint32_t consumed = 0;
    if (ResultCode failed = ConvertPending(&consumed); failed != RESULT_CONVERTED) return failed;
    if (consumed == 0 && outputFill_ == 0) {
      return RESULT_CONVERT;  // a converter that takes nothing would loop
    }
  }
  for (;;) {
    if (outputBytes_ - outputFill_ < outputReserve_) {
      if (ResultCode failed = WriteOutput(); failed != RESULT_CONVERTED) return failed;
    }
    const int32_t produced =
        FlushBytes(converter_, outputBuffer_.get() + outputFill_, outputBytes_ - outputFill_);
    if (produced < 0) return RESULT_CONVERT;
    if (produced == 0) return WriteOutput();
    outputFill_ += static_cast<uint32_t>(produced);
  }
}

// The item's last report, unless it was refused before anything was made.
ResultCode DecodeRun::ReportEnd(ResultCode result) const {
  return reportsEnd_ ? progress_.Finish(result) : result;
}

ResultCode DecodeRun::Finish(ResultCode result) {
  outputBuffer_.reset();
  decodeBuffer_.reset();
  // Only a finished file takes the output's name; anything else abandons the temporary
  // file and leaves an earlier file there untouched.
  // The WAV's size: its header, the data and the chunks behind it with their pad byte.
  const uint64_t dataBytes = output_.frameCount * output_.format.blockAlign;
  const uint64_t outputSize =
      44 + dataBytes +
      (output_.trailer.empty()
           ? 0
           : (output_.output.IsStream() ? 0 : dataBytes & 1u) + output_.trailer.size());
  const uint64_t framesWritten = output_.frameCount;
  if (result == RESULT_CONVERTED) {
    if (!FinishWavFile(output_, request_.uncommitted)) result = RESULT_WRITE;
    if (result == RESULT_CONVERTED && clipped_ != 0) {
      AddNote({.kind = NOTE_SAMPLES_CLIPPED,
               .subject = {.about = ABOUT_AUDIO},
               .count = clipped_,
               .level = static_cast<int32_t>(std::lround(2000.0 * std::log10(clippedPeak_)))});
    }
  } else {
    CloseWavFile(output_);
  }
  if (ItemFacts* facts = request_.facts; facts != nullptr && inChannels_ != 0) {
    facts->channels = inChannels_;
    facts->inputRate = outRate_;  // the rate the header names, which the WAV gets
    facts->audioFrames = framesWritten;
    facts->inputBytes = bytesRead_;
    facts->outputBytes = result == RESULT_CONVERTED ? outputSize : 0;  // what stands
  }
  if (request_.detail != nullptr && (result == RESULT_OUTPUT_CREATE || result == RESULT_WRITE)) {
    *request_.detail = detail_ != DETAIL_NONE ? detail_ : OutputDetail(output_.output);
  }
  if (request_.detail != nullptr && result == RESULT_DECODER_SETUP && detail_ != DETAIL_NONE) {
    *request_.detail = detail_;  // a chained stream of another format
  }
  if (request_.detail != nullptr && result == RESULT_CONVERT && outOfMemory_) {
    *request_.detail = ENOMEM;
  }
  decoder_.reset();
  ResetSampleConverter(converter_);
  input_.Close();
  tagShare_.GiveBackAllBut(0);
  return result;
}

}  // namespace

ResultCode DecodeOggOpus(const DecodeRequest* request) {
  if (request == nullptr || request->item == nullptr) return RESULT_NO_REQUEST;
  return RunItem<DecodeRun>(*request);
}

}  // namespace tonmerle
