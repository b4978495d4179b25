#include "decode/decode_pipeline.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/channel_order.h"
#include "audio/sample_converter.h"
#include "audio/sample_format.h"
#include "audio/wav_file.h"
#include "decode/ogg_opus_reader.h"
#include "pipeline/opus_header.h"
#include "pipeline/rules.h"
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
  ResultCode RenderTags(std::vector<unsigned char>& packet, bool cut);
  static bool KeepGoing(void* run);
  void AddNote(Note note) const;
  ResultCode SetUp();
  void DeriveSizes();
  ResultCode CreateDecoder();
  ResultCode OpenOutput();
  bool OutputFitsWav() const;
  ResultCode AllocateBuffers();
  ResultCode DecodeStream();
  ResultCode DecodePacket();
  uint32_t Trim(float* fresh, uint32_t frames);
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
  int32_t tagShift_ = 0;                  // Q7.8 dB the carried R128 gains move by (see ChooseGain)
  std::vector<unsigned char> tagChunks_;  // DecodeOptions::carryTags: chunks after the data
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
    bytesRead_ += SkipOpusTags(reader_);
    ChooseGain(nullptr);
    return RESULT_CONVERTED;
  }
  std::vector<unsigned char> packet;
  bytesRead_ += SkipOpusTags(reader_, &packet);
  if (packet.empty() && reader_.passedOverPacket && options_.carryTags != 0) {
    AddNote({.kind = NOTE_HEADER_OVER_CAP, .cap = kMaxCommentHeaderBytes});
  }
  // A header over the cap gives its start: the comments wholly inside it travel.
  return RenderTags(packet, reader_.passedOverPacket && packet.size() == kMaxCommentHeaderBytes);
}

// The gain to apply (DecodeOptions::applyGain): the header's output gain and the R128 gain
// asked for, an album gain falling back to the track's. R128 gains are relative to the
// output gain, so the carried ones move by whatever of the two is not applied: the WAV's
// gains then bring its own samples to the same loudness.
void DecodeRun::ChooseGain(const OpusComments* comments) {
  int32_t chosen = 0;
  if (options_.applyGain >= GAIN_TRACK) {
    const TagList empty;
    const TagList& tags = comments != nullptr ? comments->tags : empty;
    const bool album =
        options_.applyGain == GAIN_ALBUM && ReadR128Gain(tags, kR128AlbumGain, &chosen);
    if (!album && ReadR128Gain(tags, kR128TrackGain, &chosen)) {
      if (options_.applyGain == GAIN_ALBUM) {
        AddNote({.kind = NOTE_TRACK_GAIN_APPLIED,
                 .subject = {.about = ABOUT_NAME, .name = std::string(kR128AlbumGain)}});
      }
    } else if (!album) {
      chosen = 0;
      AddNote({.kind = NOTE_HEADER_GAIN_ONLY, .subject = {.about = ABOUT_R128_GAIN}});
    }
  }
  const int32_t applied = (options_.applyGain >= GAIN_HEADER ? header_.outputGain : 0) + chosen;
  tagShift_ = header_.outputGain - applied;
  if (applied != 0) gain_ = static_cast<float>(std::pow(10.0, applied / (20.0 * 256.0)));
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

// The gain to apply, and the WAV chunks for the comment header's user comments (the R128
// gains moved to the samples written and given in the ReplayGain form as well); none for
// a header that is malformed, holds no comments, or cannot be rendered: tags never cost
// the audio, and what is left out becomes a note. Only a stop asked for on the way or
// memory running out ends the item.
// (`packet` is let go once its comments are parsed.)
ResultCode DecodeRun::RenderTags(std::vector<unsigned char>& packet, bool cut) {
  tagChunks_.clear();
  if (packet.empty()) {
    ChooseGain(nullptr);
    return RESULT_CONVERTED;
  }
  std::vector<Note> notes;
  TagWork work{&notes, &DecodeRun::KeepGoing, this};
  OpusComments comments;
  const int32_t parsed = ParseOpusComments(packet.data(), packet.size(), comments, &work, cut);
  std::vector<unsigned char>().swap(packet);  // the comments hold what is carried
  if (parsed == COMMENTS_TOO_LARGE) {         // the parse ran out of memory
    outOfMemory_ = true;
    return RESULT_CONVERT;
  }
  if (parsed == COMMENTS_MALFORMED && options_.carryTags != 0) {
    notes.push_back({.kind = NOTE_HEADER_DAMAGED});
  }
  if (!work.KeepGoing()) return RESULT_STOPPED;
  ChooseGain(parsed >= 0 ? &comments : nullptr);
  if (parsed > 0 && options_.carryTags != 0 && !comments.tags.entries.empty()) {
    ShiftR128Gains(comments.tags, tagShift_);
    AddReplayGainFromR128(comments.tags);
    // Chapters become the WAV file's markers, after the pre-skip it begins with when
    // written untrimmed.
    DeriveSizes();
    std::vector<unsigned char> markers;
    const uint64_t skipped =
        options_.trim != 0 ? 0 : static_cast<uint64_t>(header_.preSkip) * outRate_ / kOpusRate;
    TakeChapters(comments.tags, outRate_, skipped, markers, &notes);
    const int32_t rendered = RenderWavTagChunks(comments.tags, tagChunks_, &work);
    if (rendered < 0) {  // out of memory, or TagLib failed
      outOfMemory_ = true;
      return RESULT_CONVERT;
    }
    if (rendered == 0) tagChunks_.clear();
    tagChunks_.insert(tagChunks_.end(), markers.begin(), markers.end());
  }
  if (options_.carryTags != 0) {
    for (Note& note : notes) AddNote(std::move(note));
  }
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

// The decoding and output rates. libopus decodes at five rates only; any other header
// rate (the source's, e.g. 44100) is decoded at 48 kHz and resampled, so that the WAV has
// the rate the header names.
void DecodeRun::DeriveSizes() {
  const uint32_t headerRate = header_.inputSampleRate;
  if (IsCodingSampleRate(headerRate)) {
    decodeRate_ = headerRate;
    outRate_ = headerRate;
  } else {
    decodeRate_ = kOpusRate;
    outRate_ = headerRate >= 8000 && headerRate <= 192000 ? headerRate : kOpusRate;
  }
}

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
  const auto preSkip = static_cast<uint32_t>(header_.preSkip);
  skipFrames_ = (preSkip + rateScale_ - 1) / rateScale_;
  clock48_ = 0;
  return RESULT_CONVERTED;
}

ResultCode DecodeRun::DecodeStream() {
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
      // No end-of-stream packet: every packet was decoded.
      if (got == OGG_PACKET_END_OF_FILE) return Drain();
      if (got < 0) return RESULT_READ;
      bytesRead_ += static_cast<uint32_t>(got);
      if (!progress_.Report(bytesRead_)) return RESULT_STOPPED;
      if (reader_.packet.e_o_s) break;
    }
  }
  // The end-of-stream packet is the last one; whatever follows it is not read.
  if (ResultCode failed = DecodePacket(); failed != RESULT_CONVERTED) return failed;
  return Drain();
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
  pendingFrames_ += kept;
  return RESULT_CONVERTED;
}

// Drops the pre-skip at the start and whatever lies past the granule position of the
// packet's page (the end trimming of the last page). Returns the frames kept, moved to
// `fresh`.
uint32_t DecodeRun::Trim(float* fresh, uint32_t frames) {
  if (!trim_) return frames;
  const ogg_packet& packet = reader_.packet;
  const uint32_t from = std::min(frames, skipFrames_);
  skipFrames_ -= from;
  uint32_t to = frames;
  // Concealment for a zero-byte packet has no place on the granule clock.
  const bool timed = packet.bytes > 0;
  if (timed && reader_.pageGranule >= 0) {
    const int64_t room48 = reader_.pageGranule - clock48_;
    const int64_t allowed = room48 <= 0 ? 0 : (room48 + rateScale_ - 1) / rateScale_;
    if (allowed < to) to = static_cast<uint32_t>(allowed);
  }
  if (timed) clock48_ += int64_t{frames} * rateScale_;
  // A page's last packet carries the page's end time; following it keeps missing pages
  // or a late start from shifting the end trimming.
  if (packet.granulepos >= 0) clock48_ = packet.granulepos;
  if (to <= from) return 0;
  const uint32_t kept = to - from;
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
    if (!FinishWavFile(output_)) result = RESULT_WRITE;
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
  if (request_.detail != nullptr && result == RESULT_CONVERT && outOfMemory_) {
    *request_.detail = ENOMEM;
  }
  decoder_.reset();
  ResetSampleConverter(converter_);
  input_.Close();
  return result;
}

}  // namespace

ResultCode DecodeOggOpus(const DecodeRequest* request) {
  if (request == nullptr || request->item == nullptr) return RESULT_NO_REQUEST;
  return RunItem<DecodeRun>(*request);
}

}  // namespace tonmerle
