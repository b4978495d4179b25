#include "encode/encode_pipeline.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/audio_source.h"
#include "audio/channel_order.h"
#include "audio/downmix.h"
#include "audio/sample_converter.h"
#include "pipeline/comment_padding.h"
#include "pipeline/loudness.h"
#include "pipeline/opus_header.h"
#include "pipeline/rules.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/standard_stream.h"
#include "tags/gain_tags.h"
#include "tags/source_tags.h"
#include "tags/tag_limits.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tags/wav_markers.h"
#include "tags/wav_tags.h"

namespace tonmerle {
namespace {

// Largest Opus packet a single stream can produce (RFC 6716 frame limits, 120 ms worth of
// 1275-byte frames plus framing); the multistream encoder needs this much per stream.
constexpr uint32_t kPacketBytesPerStream = 3832;
// libogg packs up to 255 lacing values of 255 bytes into a page at this fill size.
constexpr long kPageFill = 65025;
// With more channels the identification header would not fit its 256-byte packet.
constexpr int64_t kMaxOutputChannels = 235;
// The read block is a quarter of the bytes per second that the file states, unchecked: a
// file of a few hundred bytes could ask for a gigabyte. Beyond this the block is cut down
// to whole frames; a quarter second of 8 channels of float64 at 192 kHz still fits.
constexpr uint32_t kMaxReadBytes = 4u << 20;
// A WAV file with this many bytes besides its audio reads its tags within a share of the
// job's tag budget, kTagWorkPerChunkByte times those bytes: the pictures read by TagLib,
// the tag list and the comment header built from it are held at once.
constexpr uint64_t kSharedChunkBytes = 1 << 20;
constexpr uint64_t kTagWorkPerChunkByte = 4;

struct EncoderDeleter {
  void operator()(OpusMSEncoder* encoder) const { opus_multistream_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<OpusMSEncoder, EncoderDeleter>;

// ogg_stream_clear is safe on a stream whose init failed (libogg clears it itself).
struct OggStreamDeleter {
  void operator()(ogg_stream_state* stream) const {
    ogg_stream_clear(stream);
    delete stream;
  }
};
using OggStreamPtr = std::unique_ptr<ogg_stream_state, OggStreamDeleter>;

// Options the window never produces but a caller could: refused before anything is made,
// because libopus would either refuse them late or (a rate above 48 kHz) divide by zero.
// The bit rate is libopus's to judge: it clamps a positive rate to what the streams can
// carry and refuses only values that mean nothing to it.
bool OptionsInRange(const EncodeOptions& options) {
  return IsCodingSampleRate(options.codingSampleRate) && IsFrameSize(options.frameSize) &&
         options.complexity >= 0 && options.complexity <= 10;
}

// One item's encode, run by RunItem (pipeline/rules.h), in the same steps as the decode
// pipeline's DecodeRun: open the input and apply the channel request, set up (derive the
// sizes, create the encoder, open the output, allocate the buffers, write the headers),
// encode the stream, finish. Finish releases the members explicitly in the order the
// clean-up needs, on every way out.
class EncodeRun {
 public:
  explicit EncodeRun(const EncodeRequest& request)
      : request_(request), progress_(request.progress, request.context) {}
  ResultCode Steps();
  ResultCode ReportEnd(ResultCode result) const;
  ResultCode Finish(ResultCode result);

 private:
  ResultCode Open();
  ResultCode GatherTags();
  void SetProgressTotal();
  static bool KeepGoing(void* run);
  bool TakeTagShare();
  bool FitTags(std::string_view vendorText, uint32_t padding, std::vector<unsigned char>& tagged,
               int32_t& length);
  ResultCode SetUp();
  void DeriveSizes();
  ResultCode CreateEncoder();
  ResultCode OpenOutput();
  ResultCode AllocateInput();
  ResultCode AllocateBuffers();
  ResultCode WriteHeaders();
  ResultCode EncodeStream();
  ResultCode FillFrame();
  ResultCode WriteLoudness();
  ResultCode CreateMeter();
  ResultCode Measure();
  void NoteChunksAfterAudio();
  void AddNote(Note note) const;
  bool WritePage(const ogg_page& page);
  bool WriteAudioPage(const ogg_page& page);
  bool WriteHeaderPages(CommentHeaderLayout* layout = nullptr);

  const EncodeRequest& request_;
  ProgressReporter progress_;  // total: the source's sample data bytes
  bool reportsEnd_ = false;    // past the refusals: Finish makes the last report
  EncodeOptions options_;
  AudioSource source_;
  SampleConverter converter_;
  uint16_t mixedChannels_ = 0;  // the source's, or those of its mix down (EncodeOptions::downmix)
  bool mixing_ = false;         // the source is mixed down, before the converter
  uint16_t outChannels_ = 0;

  // Derived values.
  uint32_t rateDivisor_ = 1;
  uint32_t frameSamples_ = 0;   // frame size at the coding rate, per channel
  uint32_t frameDuration_ = 0;  // the same in 48 kHz samples
  uint32_t inFrameBytes_ = 0;
  uint32_t outFrameBytes_ = 0;
  uint64_t dataBytes_ = 0;  // the source's sample data bytes; progress in ProgressUnits of them

  TagList tags_;  // the user comments to write
  OpusHeader header_;
  EncoderPtr encoder_;
  OutputFile output_;
  bool outOfMemory_ = false;      // a RESULT_CONVERT came from memory running out
  int32_t detail_ = DETAIL_NONE;  // a detail the output file cannot tell (a refused link)
  OggStreamPtr stream_;
  int64_t packetNumber_ = 0;
  uint64_t fileBytes_ = 0;  // bytes of pages written so far

  // EncodeOptions::loudness: the meter the frames go through, and the comment header
  // whose padding takes the gains.
  LoudnessMeter ownMeter_;
  LoudnessMeter* meter_ = nullptr;
  CommentHeaderLayout comments_;
  TagMemoryShare tagShare_{request_.tagBudget};  // of the job's tag budget, while the tags cost

  unsigned char headerBuffer_[kOpusHeaderBufferBytes] = {};
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputBytes_ = 0;
  Downmixer mixer_;                 // while mixing_
  std::unique_ptr<float[]> mixed_;  // while mixing_: the input buffer mixed down
  std::unique_ptr<float[]> frame_;
  uint32_t frameBytes_ = 0;
  uint32_t frameAudio_ = 0;  // frames of the frame buffer that hold input, not padding
  std::unique_ptr<unsigned char[]> packet_;
  uint32_t packetBytes_ = 0;

  uint32_t held_ = 0;       // valid bytes in the input buffer (while mixing_, the mixed one)
  uint32_t used_ = 0;       // of which the converter has taken
  uint64_t bytesRead_ = 0;  // progress value, in bytes
  uint64_t framesRead_ = 0;
  uint64_t bytesWritten_ = 0;  // of the Ogg pages
  bool dataEnded_ = false;     // the first empty read has come
  bool drained_ = false;       // the converter has nothing left to give
  int64_t runningGranule_ = 0;
  int64_t endGranule_ = 0;  // valid once dataEnded_
  int64_t lastPageGranule_ = 0;
  int32_t pendingLacing_ = 0;
};

ResultCode EncodeRun::Steps() {
  if (request_.measureOnly) return Measure();
  ResultCode result = Open();
  if (result == RESULT_CONVERTED) result = SetUp();
  if (result == RESULT_CONVERTED) result = EncodeStream();
  if (result == RESULT_CONVERTED && meter_ != nullptr) result = WriteLoudness();
  return result;
}

// The input, the options and the channel request. Whatever is refused here is refused
// before anything is made: no reports, the output path untouched.
ResultCode EncodeRun::Open() {
  options_ = request_.options != nullptr ? *request_.options : EncodeOptions{};
  ApplyEncodeDefaults(&options_);
  // A stream's tag chunks go by before its audio: they are kept as they pass, within the
  // room one file's tags may take.
  const int32_t opened =
      request_.item->fromStandardInput
          ? OpenAudioSourceStream(source_, TakeStandardInput(),
                                  options_.carryTags != 0 ? kMaxTagChunkBytes : 0)
          : OpenAudioSource(source_, request_.item->inputPath);
  if (opened == SOURCE_BAD_RATE) detail_ = DETAIL_SAMPLE_RATE;
  if (opened == SOURCE_CODED_STREAM) detail_ = DETAIL_CODED_STREAM;
  if (opened != SOURCE_OK) return RESULT_INPUT_OPEN;
  mixedChannels_ = DownmixedChannels(source_.channels, options_.downmix);
  mixing_ = mixedChannels_ != source_.channels;
  const int64_t channels = ChannelsForRequest(mixedChannels_, options_.channelRequest);
  const bool extraValid =
      std::all_of(
          options_.extraTags.entries.begin(), options_.extraTags.entries.end(),
          [](const TagEntry& e) { return IsValidTagName(e.name) && IsValidUtf8(e.value); }) &&
      HoldsOnlyValidGains(options_.extraTags);
  if (channels == 0 || channels > kMaxOutputChannels || !OptionsInRange(options_) || !extraValid) {
    return RESULT_ENCODER_SETUP;
  }
  outChannels_ = static_cast<uint16_t>(channels);
  reportsEnd_ = true;
  // Tag reading may be stopped: the reports it makes count in the item's total.
  SetProgressTotal();
  return request_.measureOnly ? RESULT_CONVERTED : GatherTags();
}

// The item's progress total: the source's length, or for a WAV stream of unknown length
// the bytes read (ProgressReporter).
void EncodeRun::SetProgressTotal() {
  if (!source_.lengthKnown && source_.kind == SOURCE_WAV) {
    progress_.SetUnknownTotal();
  } else {
    progress_.SetTotal(SourceProgressLength(source_));
  }
}

bool EncodeRun::KeepGoing(void* run) { return static_cast<EncodeRun*>(run)->progress_.Report(0); }

// The share of the job's tag budget a WAV file's tags will cost (EncodeRequest::tagBudget),
// taken before they are read, waiting while other items hold the budget: none for a file
// with less than kSharedChunkBytes besides its audio, or of another kind. False when a
// stop was asked for while waiting.
bool EncodeRun::TakeTagShare() {
  if (request_.tagBudget == nullptr || source_.kind != SOURCE_WAV) return true;
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(request_.item->inputPath, error);
  if (error) return true;  // the reading will tell
  const uint64_t audio = source_.wav.frameCount * source_.frameBytes;
  const uint64_t chunks =
      std::min<uint64_t>(size > audio ? size - audio : 0, kMaxCommentHeaderBytes);
  if (chunks < kSharedChunkBytes) return true;
  return tagShare_.Take(chunks * kTagWorkPerChunkByte, &EncodeRun::KeepGoing, this);
}

// The comments to write: the file's tags when they are carried, then the extra entries.
// A name's first extra entry takes the place of the file's entries of that name, and
// further extra entries of the name are added after the others. What the tag caps leave
// out becomes notes; a stop asked for during the reading ends the item, and so does
// running out of memory there (tags that merely cannot be read cost only themselves).
ResultCode EncodeRun::GatherTags() {
  tags_.entries.clear();
  if (options_.carryTags != 0) {
    // A stream's tags were kept as its header went by; a file's are read within a share of
    // the job's tag budget.
    if (!request_.item->fromStandardInput && !TakeTagShare()) return RESULT_STOPPED;
    std::vector<Note> notes;
    TagWork work{&notes, &EncodeRun::KeepGoing, this};
    // Both readers give the same codes (read 1, stopped -3, out of memory -2).
    static_assert(int32_t{SOURCE_TAGS_READ} == int32_t{WAV_TAGS_READ} &&
                  int32_t{SOURCE_TAGS_STOPPED} == int32_t{WAV_TAGS_STOPPED} &&
                  int32_t{SOURCE_TAGS_NO_MEMORY} == int32_t{WAV_TAGS_NO_MEMORY});
    const bool stream = request_.item->fromStandardInput;
    // A WAV file of coded audio has the tags of any WAV file.
    const bool wavFile = !stream && (source_.kind == SOURCE_WAV || source_.wavCoding != 0);
    int32_t read = WAV_TAGS_READ;
    if (stream) {
      // The tag chunks kept as the stream's header went by; those over the room are named.
      for (const WavChunkMention& passed : source_.wav.streamTagsPassed) {
        notes.push_back({.kind = NOTE_OVER_CAP,
                         .subject = {.about = ABOUT_CHUNK,
                                     .name = ShownChunkId(std::string_view(passed.id, 4))},
                         .bytes = passed.size,
                         .cap = kMaxTagChunkBytes});
      }
      if (!source_.wav.streamTags.empty()) {
        read = ReadWavStreamTags(source_.wav.streamTags, tags_, &work, options_.tagCharset);
      }
      std::string().swap(source_.wav.streamTags);
    } else if (wavFile) {
      read = ReadWavTags(
          request_.item->inputPath, tags_, source_.kind == SOURCE_WAV ? source_.wav.dataOffset : 0,
          source_.kind == SOURCE_WAV ? source_.wav.trailingOffset : 0, &work, options_.tagCharset);
    } else {
      read = ReadSourceTags(request_.item->inputPath, tags_, &work, options_.tagCharset);
    }
    // A WAV or AIFF file's markers travel as chapter comments.
    if (read == WAV_TAGS_READ && !stream) {
      AddMarkerChapters(request_.item->inputPath, source_.sampleRate,
                        source_.lengthKnown ? source_.frameCount : 0, tags_, &notes);
    }
    if (read == WAV_TAGS_STOPPED) return RESULT_STOPPED;
    if (read == WAV_TAGS_NO_MEMORY) {
      outOfMemory_ = true;
      return RESULT_CONVERT;
    }
    if (read != WAV_TAGS_READ) {
      tags_.entries.clear();  // tags that cannot be read do not cost the audio
      const bool unreadKind =
          source_.kind != SOURCE_WAV && source_.wavCoding == 0 && read == SOURCE_TAGS_NONE;
      notes.push_back({.kind = unreadKind ? NOTE_TAGS_OF_KIND_NOT_READ : NOTE_TAGS_UNREADABLE});
    }
    for (Note& note : notes) AddNote(std::move(note));
  }
  // Opus files carry R128 gains only (RFC 7845 5.2.1), and only as numbers. Gains the
  // encoder measures take the place of the file's of either kind: a file's album gain
  // beside a measured track gain would mix two measurements.
  std::vector<Note> gainNotes;
  DropInvalidR128Gains(tags_, &gainNotes);
  if (options_.loudness != LOUDNESS_OFF) {
    for (std::string_view name :
         {kR128TrackGain, kR128AlbumGain, kReplayGainTrackGain, kReplayGainAlbumGain}) {
      if (FindTag(tags_, name) == nullptr) continue;
      RemoveTag(tags_, name);
      gainNotes.push_back({.kind = NOTE_REPLACED_BY_MEASURED,
                           .subject = {.about = ABOUT_NAME, .name = std::string(name)}});
    }
  }
  ReplayGainToR128(tags_, &gainNotes);
  for (Note& note : gainNotes) AddNote(std::move(note));
  const std::vector<TagEntry>& extra = options_.extraTags.entries;
  for (size_t i = 0; i < extra.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) {
      repeated = UpperTagName(extra[j].name) == UpperTagName(extra[i].name);
    }
    if (!IsValidTagName(extra[i].name)) return RESULT_ENCODER_SETUP;  // checked in Open
    if (extra[i].value.empty()) {                                     // NAME= removes the name
      RemoveTag(tags_, extra[i].name);
      continue;
    }
    const int32_t edited = repeated ? AddTag(tags_, extra[i].name, extra[i].value)
                                    : ReplaceTag(tags_, extra[i].name, extra[i].value);
    if (edited != TAG_EDIT_OK) return RESULT_ENCODER_SETUP;  // checked in Open
  }
  // Measured gains take the place of any given ones.
  if (options_.loudness != LOUDNESS_OFF) RemoveTag(tags_, kR128TrackGain);
  if (options_.loudness == LOUDNESS_ALBUM) RemoveTag(tags_, kR128AlbumGain);
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::SetUp() {
  DeriveSizes();
  if (ResultCode failed = CreateEncoder(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = OpenOutput(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = AllocateBuffers(); failed != RESULT_CONVERTED) return failed;
  if (mixing_) {
    AddNote({.kind = NOTE_MIXED_DOWN,
             .subject = {.about = ABOUT_AUDIO},
             .cap = mixedChannels_,
             .count = source_.channels});
  } else if (options_.downmix != DOWNMIX_OFF && source_.channels > options_.downmix) {
    // More channels than asked, and still not mixed: no speaker layout to mix from.
    AddNote({.kind = NOTE_NOT_MIXED_DOWN,
             .subject = {.about = ABOUT_AUDIO},
             .count = source_.channels});
  }
  if (options_.loudness != LOUDNESS_OFF && outChannels_ > kMaxLoudnessChannels) {
    // The audio converts all the same; the header keeps its empty padding.
    AddNote({.kind = NOTE_TOO_MANY_CHANNELS,
             .subject = {.about = ABOUT_LOUDNESS},
             .cap = kMaxLoudnessChannels});
  } else if (options_.loudness != LOUDNESS_OFF) {
    if (ResultCode failed = CreateMeter(); failed != RESULT_CONVERTED) return failed;
  }
  if (ResultCode failed = WriteHeaders(); failed != RESULT_CONVERTED) return failed;
  if (!progress_.Report(0)) return RESULT_STOPPED;
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::CreateMeter() {
  meter_ = request_.meter != nullptr ? request_.meter : &ownMeter_;
  // The channel mask describes the file's channels; a changed count takes the usual
  // layout of the new one.
  // A WAV file's speakers are its channel mask; the other sources give theirs in the
  // usual layout of their count, which a mask of 0 stands for.
  const uint32_t mask = source_.kind == SOURCE_WAV && outChannels_ == source_.channels
                            ? source_.wav.format.channelMask
                            : 0;
  if (!CreateLoudnessMeter(*meter_, outChannels_, options_.codingSampleRate, mask)) {
    return RESULT_CONVERT;
  }
  return RESULT_CONVERTED;
}

// The audio the encoder would take, read, converted and measured into the request's meter
// alone: no tags, no encoder, no output.
ResultCode EncodeRun::Measure() {
  if (request_.meter == nullptr) return RESULT_NO_REQUEST;
  if (ResultCode failed = Open(); failed != RESULT_CONVERTED) return failed;
  DeriveSizes();
  if (ResultCode failed = CreateMeter(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = AllocateInput(); failed != RESULT_CONVERTED) return failed;
  frameBytes_ = outFrameBytes_ * frameSamples_;
  frame_ = TryAllocate<float>(frameBytes_ / sizeof(float));
  if (!frame_) return RESULT_CONVERT;
  if (!progress_.Report(0)) return RESULT_STOPPED;
  while (!drained_) {
    if (ResultCode filled = FillFrame(); filled != RESULT_CONVERTED) return filled;
    if (!AddLoudnessFrames(*meter_, frame_.get(), frameAudio_)) return RESULT_CONVERT;
    const uint64_t done =
        progress_.unknownTotal() ? bytesRead_ : ProgressUnits(bytesRead_, dataBytes_);
    if (!progress_.Report(done)) return RESULT_STOPPED;
  }
  return RESULT_SKIPPED;
}

// Frame sizes at the coding rate, the converter's two descriptions and the header fields
// that do not depend on the encoder.
void EncodeRun::DeriveSizes() {
  const uint32_t codingRate = options_.codingSampleRate;
  rateDivisor_ = 48000 / codingRate;
  frameSamples_ = options_.frameSize / rateDivisor_;
  frameDuration_ = frameSamples_ * 48000 / codingRate;
  // A mix down hands the converter float frames of the mixed channels.
  const int32_t inFormat = mixing_ ? SAMPLE_FLOAT32 : source_.sampleFormat;
  inFrameBytes_ = BytesForSamples(inFormat, mixedChannels_);
  outFrameBytes_ = BytesForSamples(SAMPLE_FLOAT32, outChannels_);
  dataBytes_ = source_.lengthKnown ? source_.frameCount * source_.frameBytes : 0;

  SetConverterInput(converter_, inFormat, source_.sampleRate, mixedChannels_);
  SetConverterOutput(converter_, SAMPLE_FLOAT32, codingRate, outChannels_);

  header_ = OpusHeader{};
  header_.version = 1;
  header_.channelCount = outChannels_;
  // The source's own rate (a pipe's, as its header gives it), which a reader restores on
  // decoding; the coding rate is the encoder's business.
  header_.inputSampleRate = source_.sampleRate;
  header_.mappingFamily = outChannels_ <= 2 ? 0 : (outChannels_ <= 8 ? 1 : 255);
}

ResultCode EncodeRun::CreateEncoder() {
  // Frames shorter than 10 ms are only possible in the low-delay (CELT-only) mode.
  const int application = frameSamples_ < 480 / rateDivisor_ ? OPUS_APPLICATION_RESTRICTED_LOWDELAY
                                                             : OPUS_APPLICATION_AUDIO;
  int streams = 0;
  int coupled = 0;
  int error = OPUS_OK;
  encoder_.reset(opus_multistream_surround_encoder_create(
      static_cast<opus_int32>(options_.codingSampleRate), outChannels_, header_.mappingFamily,
      &streams, &coupled, header_.channelMapping, application, &error));
  if (error == OPUS_ALLOC_FAIL) {  // out of memory, not the settings
    outOfMemory_ = true;
    return RESULT_CONVERT;
  }
  if (error != OPUS_OK || !encoder_) return RESULT_ENCODER_SETUP;
  header_.streamCount = streams;
  header_.coupledCount = coupled;

  OpusMSEncoder* encoder = encoder_.get();
  if (opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(options_.bitRate)) != OPUS_OK) {
    return RESULT_ENCODER_SETUP;
  }
  if (options_.vbrMode == 1) {
    if (opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(0)) != OPUS_OK) {
      return RESULT_ENCODER_SETUP;
    }
  } else if (options_.vbrMode != 0) {
    if (opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(1)) != OPUS_OK ||
        opus_multistream_encoder_ctl(
            encoder, OPUS_SET_VBR_CONSTRAINT(options_.vbrMode == 2 ? 1 : 0)) != OPUS_OK) {
      return RESULT_ENCODER_SETUP;
    }
  }
  if (opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(options_.complexity)) != OPUS_OK) {
    return RESULT_ENCODER_SETUP;
  }
  // The encoder's delay, which a reader skips through the pre-skip field; without it the
  // decoded audio comes out late by the lookahead and loses as much at its end.
  opus_int32 lookahead = 0;
  if (opus_multistream_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK ||
      lookahead < 0) {
    return RESULT_ENCODER_SETUP;
  }
  header_.preSkip = static_cast<int32_t>(static_cast<uint32_t>(lookahead) * rateDivisor_);
  return RESULT_CONVERTED;
}

// The temporary output file and the Ogg stream that writes into it.
ResultCode EncodeRun::OpenOutput() {
  if (request_.item->toStandardOutput) {
    File out = TakeStandardOutput();
    if (!out.IsOpen()) return RESULT_OUTPUT_CREATE;
    output_.OpenStream(std::move(out));
  } else {
    const ResultCode checked =
        CheckOutputPath(*request_.item, options_.skipExisting != 0, &detail_);
    if (checked != RESULT_CONVERTED) return checked;
    if (!output_.Create(request_.item->outputPath, request_.item->outputRoot)) {
      return RESULT_OUTPUT_CREATE;
    }
  }

  const int r1 = NextRandom();
  const int r2 = NextRandom();
  const int r3 = NextRandom();
  const int serial = (r1 * r2 + r3) & 0xFFFF;
  stream_.reset(new (std::nothrow) ogg_stream_state{});
  if (!stream_) return RESULT_CONVERT;
  if (ogg_stream_init(stream_.get(), serial) != 0) return RESULT_STREAM;
  return RESULT_CONVERTED;
}

// The read block, and while mixing down the block it is mixed into. The mix runs at the
// source's rate, before the converter: a resampler then has fewer channels to filter.
ResultCode EncodeRun::AllocateInput() {
  inputBytes_ = SourceBlockBytes(source_);
  if (inputBytes_ > kMaxReadBytes) {
    inputBytes_ = kMaxReadBytes - kMaxReadBytes % source_.frameBytes;
  }
  input_ = TryAllocate<unsigned char>(inputBytes_);
  if (!input_) return RESULT_CONVERT;
  if (mixing_) {
    if (!SetUpDownmixer(mixer_, source_.sampleFormat, source_.channels, mixedChannels_)) {
      return RESULT_CONVERT;
    }
    mixed_ = TryAllocate<float>(size_t{inputBytes_ / source_.frameBytes} * mixedChannels_);
    if (!mixed_) return RESULT_CONVERT;
  }
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::AllocateBuffers() {
  if (ResultCode failed = AllocateInput(); failed != RESULT_CONVERTED) return failed;
  frameBytes_ = outFrameBytes_ * frameSamples_;
  packetBytes_ = static_cast<uint32_t>(header_.streamCount) * kPacketBytesPerStream;
  frame_ = TryAllocate<float>(frameBytes_ / sizeof(float));
  packet_ = TryAllocate<unsigned char>(packetBytes_);
  if (!frame_ || !packet_) return RESULT_CONVERT;
  return RESULT_CONVERTED;
}

// The identification and comment headers, each on a page of its own.
ResultCode EncodeRun::WriteHeaders() {
  const int32_t headLength = BuildOpusHeadPacket(header_, headerBuffer_);
  if (headLength < 0) return RESULT_ENCODER_SETUP;  // excluded by the channel limit
  ogg_packet packet{};
  packet.packet = headerBuffer_;
  packet.bytes = headLength;
  packet.b_o_s = 1;
  packet.packetno = packetNumber_++;
  if (ogg_stream_packetin(stream_.get(), &packet) != 0) return RESULT_CONVERT;
  if (!WriteHeaderPages()) return RESULT_WRITE;

  const unsigned char* vendor = request_.vendorText;
  uint32_t vendorLength = request_.vendorTextLength;
  if (vendor != nullptr && vendorLength != 0) {
    if (vendorLength > kOpusHeaderBufferBytes - 16) return RESULT_VENDOR_TOO_LONG;
  } else {
    const char* version = opus_get_version_string();
    vendor = reinterpret_cast<const unsigned char*>(version);
    vendorLength = static_cast<uint32_t>(std::strlen(version));
    // Never seen in practice; cut rather than overrun the header buffer.
    if (vendorLength > kOpusHeaderBufferBytes - 16) vendorLength = kOpusHeaderBufferBytes - 16;
  }
  const std::string_view vendorText(reinterpret_cast<const char*>(vendor), vendorLength);
  // With comments the header is built to its own size and may span pages; ogg_stream_flush
  // below puts it on as many as it needs.
  std::vector<unsigned char>& tagged = comments_.packet;
  unsigned char* tagsPacket = headerBuffer_;
  int32_t tagsLength = -1;
  // Zero bytes after the comments for the gains measured on the way.
  const uint32_t padding = options_.loudness == LOUDNESS_OFF
                               ? 0
                               : (options_.loudness == LOUDNESS_ALBUM ? 2 : 1) * kGainCommentRoom;
  if (!tags_.entries.empty() || padding != 0) {
    if (FitTags(vendorText, padding, tagged, tagsLength) && padding != 0) {
      try {
        tagged.resize(tagged.size() + padding, 0);
      } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
        return RESULT_CONVERT;
      }
      tagsLength += static_cast<int32_t>(padding);
    }
    if (tagsLength > 0) tagsPacket = tagged.data();
    tags_ = TagList{};  // the packet holds them now (pictures of megabytes among them)
  }
  if (tagsLength < 0) {
    tagsLength = BuildOpusTagsPacket(vendorText, nullptr, headerBuffer_, kOpusHeaderBufferBytes);
  }
  if (tagsLength < 0) return RESULT_VENDOR_TOO_LONG;  // excluded by the length check above
  packet = ogg_packet{};
  packet.packet = tagsPacket;
  packet.bytes = tagsLength;
  packet.packetno = packetNumber_++;
  if (ogg_stream_packetin(stream_.get(), &packet) != 0) return RESULT_CONVERT;
  if (!WriteHeaderPages(padding != 0 ? &comments_ : nullptr)) return RESULT_WRITE;
  if (padding == 0) comments_.packet = std::vector<unsigned char>();
  // The tags now cost the header kept for the gains, if any.
  tagShare_.GiveBackAllBut(comments_.packet.capacity());

  return RESULT_CONVERTED;
}

// The comment header of the tags into `tagged`. Readers pass over a header above
// kMaxCommentHeaderBytes whole; rather than write one, pictures are left out from the last
// one back, and if that is not enough every comment, each with a note. False when no
// comment is written.
bool EncodeRun::FitTags(std::string_view vendorText, uint32_t padding,
                        std::vector<unsigned char>& tagged, int32_t& length) {
  // Our reader passes over a header above kMaxCommentHeaderBytes whole; rather than write
  // one, leave out pictures from the last, and if that is not enough every comment.
  const auto fits = [padding](int32_t built) {
    return built >= 0 && uint64_t{static_cast<uint32_t>(built)} + padding <= kMaxCommentHeaderBytes;
  };
  length = BuildOpusTagsPacket(vendorText, tags_, tagged);
  std::vector<TagEntry>& entries = tags_.entries;
  while (length == COMMENTS_TOO_LARGE || (length > 0 && !fits(length))) {
    const auto picture = std::find_if(entries.rbegin(), entries.rend(),
                                      [](const TagEntry& e) { return e.name == kPictureTagName; });
    if (picture == entries.rend()) break;
    AddNote({.kind = NOTE_OVER_PICTURE_TOTAL,
             .subject = PictureSubject(PictureCommentType(picture->value)),
             .bytes = picture->value.size() / 4 * 3,
             .cap = kMaxTagPictureTotalBytes});
    entries.erase(std::next(picture).base());
    length = BuildOpusTagsPacket(vendorText, tags_, tagged);
  }
  if (length == COMMENTS_TOO_LARGE || (length > 0 && !fits(length))) {
    AddNote({.kind = NOTE_HEADER_WOULD_PASS_CAP, .cap = kMaxCommentHeaderBytes});
    if (padding != 0) {  // the measured gains still need their header
      entries.clear();
      length = BuildOpusTagsPacket(vendorText, tags_, tagged);
    }
  }
  return length > 0;
}

// Fills the frame buffer with converted samples; after the input and the converter have run
// dry the rest is zeros. 0 when the frame is complete, else the item's result.
ResultCode EncodeRun::FillFrame() {
  unsigned char* frame = reinterpret_cast<unsigned char*>(frame_.get());
  if (inFrameBytes_ == 0) return RESULT_CONVERT;  // a reader never accepts such a format
  uint32_t filled = 0;
  while (filled < frameBytes_) {
    if (drained_) {
      std::memset(frame + filled, 0, frameBytes_ - filled);
      frameAudio_ = filled / outFrameBytes_;
      return RESULT_CONVERTED;
    }
    if (!dataEnded_ && held_ == 0) {
      const int32_t got = ReadSourceBytes(source_, input_.get(), inputBytes_);
      if (got < 0) return RESULT_READ;
      held_ = static_cast<uint32_t>(got);
      used_ = 0;
      bytesRead_ += held_;
      if (mixing_) {
        const uint32_t frames = held_ / source_.frameBytes;
        DownmixBlock(mixer_, input_.get(), frames, mixed_.get());
        held_ = frames * inFrameBytes_;
      }
      framesRead_ += held_ / inFrameBytes_;
      if (held_ == 0) {
        // A stream that ends before the length its header states was cut off (the
        // program writing it failed): not a whole conversion. A file's length was
        // checked against its size when it was opened.
        const bool stream = source_.kind == SOURCE_WAV && source_.wav.file.IsStream();
        if (stream && source_.wav.frameCount != kUnknownWavFrames &&
            framesRead_ < source_.wav.frameCount) {
          detail_ = DETAIL_INPUT_SHORT;
          return RESULT_READ;
        }
        if (stream && options_.carryTags != 0) NoteChunksAfterAudio();
        // The first empty read ends the data, also when the chunk claimed more: the
        // stream ends where the audio read ends, not at a length the file never had.
        dataEnded_ = true;
        // A source that states its length, or an MD5 signature of its audio, must have
        // given all of it, unchanged; the item fails before its output is kept.
        switch (FinishAudioSource(source_)) {
          case SOURCE_OK:
            break;
          case SOURCE_SHORT:
            detail_ = DETAIL_INPUT_SHORT;
            return RESULT_READ;
          case SOURCE_MD5_MISMATCH:
            detail_ = DETAIL_AUDIO_MD5;
            return RESULT_READ;
          default:
            detail_ = DETAIL_INPUT_DAMAGED;
            return RESULT_READ;
        }
        const uint32_t rate = source_.sampleRate;
        if (framesRead_ == 0) detail_ = DETAIL_NO_AUDIO;
        if (rate == 0 || framesRead_ == 0) return RESULT_CONVERT;
        endGranule_ =
            static_cast<int64_t>((framesRead_ * 48000 + rate - 1) / rate) + header_.preSkip;
      }
      continue;
    }
    const uint32_t room = (frameBytes_ - filled) / outFrameBytes_;
    if (held_ > 0) {
      if (!PrepareSampleConverter(converter_)) return RESULT_CONVERT;
      const uint32_t available = (held_ - used_) / inFrameBytes_;
      uint32_t consumed = 0;
      const unsigned char* block =
          mixing_ ? reinterpret_cast<const unsigned char*>(mixed_.get()) : input_.get();
      const int32_t produced =
          ConvertFrames(converter_, frame + filled, room, block + used_, available, &consumed);
      if (produced < 0) return RESULT_CONVERT;
      // A call that neither takes nor gives anything would repeat forever.
      if (produced == 0 && consumed == 0) return RESULT_CONVERT;
      used_ += consumed * inFrameBytes_;
      filled += static_cast<uint32_t>(produced) * outFrameBytes_;
      if (used_ >= held_) held_ = used_ = 0;
      continue;
    }
    if (converter_.resampler == nullptr && converter_.directRoutine == nullptr) {
      return RESULT_CONVERT;
    }
    const int32_t flushed = FlushFrames(converter_, frame + filled, room);
    if (flushed < 0) return RESULT_CONVERT;
    filled += static_cast<uint32_t>(flushed) * outFrameBytes_;
    if (static_cast<uint32_t>(flushed) < room) drained_ = true;
  }
  frameAudio_ = frameSamples_;
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::EncodeStream() {
  ogg_page page;
  const int64_t maxDelay = options_.maxPageDelay;
  for (;;) {
    const ResultCode filled = FillFrame();
    if (filled != RESULT_CONVERTED) return filled;
    // The meter takes what the encoder takes, without the zeros that pad the last frames.
    if (meter_ != nullptr && !AddLoudnessFrames(*meter_, frame_.get(), frameAudio_)) {
      return RESULT_CONVERT;
    }
    // Mapping family 1 carries its channels in Vorbis order; every source gives them in
    // the WAVE order.
    if (header_.mappingFamily == 1) WaveToVorbisOrder(frame_.get(), frameSamples_, outChannels_);

    const opus_int32 length =
        opus_multistream_encode_float(encoder_.get(), frame_.get(), static_cast<int>(frameSamples_),
                                      packet_.get(), static_cast<opus_int32>(packetBytes_));
    if (length < 0) return RESULT_ENCODE;
    runningGranule_ += frameDuration_;
    // Frames keep coming, padded with zeros, until they cover the pre-skip and the whole
    // input; the last one says through the end granule how much of it to play.
    const bool endOfStream = dataEnded_ && runningGranule_ >= endGranule_;

    const int32_t lacing = length / 255 + 1;
    while ((lacing <= 255 && pendingLacing_ + lacing > 255) ||
           runningGranule_ - lastPageGranule_ > maxDelay) {
      if (ogg_stream_flush_fill(stream_.get(), &page, kPageFill) == 0) break;
      if (!WriteAudioPage(page)) return RESULT_WRITE;
    }

    ogg_packet packet{};
    packet.packet = packet_.get();
    packet.bytes = length;
    packet.e_o_s = endOfStream ? 1 : 0;
    packet.granulepos = endOfStream ? endGranule_ : runningGranule_;
    packet.packetno = packetNumber_++;
    // libogg fails only when it cannot grow its buffers, and then drops the whole stream;
    // going on would end in a short file reported as finished.
    if (ogg_stream_packetin(stream_.get(), &packet) != 0) return RESULT_CONVERT;
    pendingLacing_ += lacing;

    for (;;) {
      const bool force = endOfStream ||
                         runningGranule_ + frameDuration_ - lastPageGranule_ > maxDelay ||
                         pendingLacing_ >= 255;
      const int got = force ? ogg_stream_flush_fill(stream_.get(), &page, kPageFill)
                            : ogg_stream_pageout_fill(stream_.get(), &page, kPageFill);
      if (got == 0) break;
      if (!WriteAudioPage(page)) return RESULT_WRITE;
    }

    const uint64_t done =
        progress_.unknownTotal() ? bytesRead_ : ProgressUnits(bytesRead_, dataBytes_);
    if (!progress_.Report(done)) return RESULT_STOPPED;
    if (endOfStream) return RESULT_CONVERTED;
  }
}

bool EncodeRun::WritePage(const ogg_page& page) {
  File& file = output_.file();
  const int64_t head = file.Write(page.header, static_cast<uint32_t>(page.header_len));
  const int64_t body = file.Write(page.body, static_cast<uint32_t>(page.body_len));
  bytesWritten_ += static_cast<uint64_t>(head < 0 ? 0 : head) + (body < 0 ? 0 : body);
  fileBytes_ += static_cast<uint64_t>(page.header_len + page.body_len);
  return (head < 0 ? 0 : head) + (body < 0 ? 0 : body) == page.header_len + page.body_len;
}

bool EncodeRun::WriteAudioPage(const ogg_page& page) {
  if (ogg_page_packets(&page) != 0) lastPageGranule_ = ogg_page_granulepos(&page);
  pendingLacing_ -= page.header[26];
  return WritePage(page);
}

// With a layout, the pages are noted in it as the packet's pages (the packet itself is
// already there).
bool EncodeRun::WriteHeaderPages(CommentHeaderLayout* layout) {
  ogg_page page;
  uint32_t packetOffset = 0;
  while (ogg_stream_flush(stream_.get(), &page) != 0) {
    if (layout != nullptr) {
      CommentPage noted;
      noted.fileOffset = fileBytes_;
      noted.header.assign(page.header, page.header + page.header_len);
      noted.packetOffset = packetOffset;
      noted.bodyBytes = static_cast<uint32_t>(page.body_len);
      packetOffset += noted.bodyBytes;
      layout->pages.push_back(std::move(noted));
    }
    if (!WritePage(page)) return false;
  }
  return true;
}

// The measured track gain into the comment header's padding, before the file is moved
// into place. Audio that cannot be measured leaves the padding empty, with a note.
ResultCode EncodeRun::WriteLoudness() {
  double lufs = 0;
  if (!IntegratedLoudness(*meter_, &lufs)) {
    AddNote({.kind = NOTE_AUDIO_NOT_MEASURABLE, .subject = {.about = ABOUT_LOUDNESS}});
    return RESULT_CONVERTED;
  }
  if (request_.facts != nullptr) {
    request_.facts->loudnessMeasured = true;
    request_.facts->loudnessLufs = lufs;
  }
  const TagEntry gain{std::string(kR128TrackGain), std::to_string(R128GainForLoudness(lufs))};
  if (FillCommentPadding(comments_, std::span<const TagEntry>(&gain, 1)) != PADDING_FILLED) {
    return RESULT_CONVERT;  // the padding was made above: unreachable
  }
  if (!RewriteCommentPages(output_.file(), comments_)) return RESULT_WRITE;
  return RESULT_CONVERTED;
}

// The tag chunks that follow the audio of a stream whose length is stated: the comment
// header went out before the audio, so they come too late, and each is named.
void EncodeRun::NoteChunksAfterAudio() {
  std::vector<WavChunkMention> after;
  ReadWavStreamRest(source_.wav, after);
  for (const WavChunkMention& chunk : after) {
    AddNote(
        {.kind = NOTE_AFTER_STREAM_AUDIO,
         .subject = {.about = ABOUT_CHUNK, .name = ShownChunkId(std::string_view(chunk.id, 4))}});
  }
}

void EncodeRun::AddNote(Note note) const {
  if (request_.facts == nullptr) return;
  try {
    request_.facts->notes.push_back(std::move(note));
  } catch (const std::bad_alloc&) {
    // A note that cannot be kept costs nothing else.
  }
}

// The item's last report, unless it was refused before anything was made.
ResultCode EncodeRun::ReportEnd(ResultCode result) const {
  return reportsEnd_ ? progress_.Finish(result) : result;
}

ResultCode EncodeRun::Finish(ResultCode result) {
  packet_.reset();
  frame_.reset();
  input_.reset();
  // Only a finished file takes the output's name; anything else leaves an earlier file
  // there untouched.
  if (result == RESULT_CONVERTED) {
    if (!HandOverOutput(output_, request_.uncommitted) && !output_.Commit()) {
      result = RESULT_WRITE;
    }
  } else {
    output_.Discard();
  }
  if (request_.detail != nullptr && (result == RESULT_OUTPUT_CREATE || result == RESULT_WRITE)) {
    *request_.detail = detail_ != DETAIL_NONE ? detail_ : OutputDetail(output_);
  }
  if (request_.detail != nullptr &&
      ((result == RESULT_READ && detail_ != DETAIL_NONE) ||
       (result == RESULT_INPUT_OPEN &&
        (detail_ == DETAIL_SAMPLE_RATE || detail_ == DETAIL_CODED_STREAM)) ||
       (result == RESULT_CONVERT && detail_ == DETAIL_NO_AUDIO))) {
    *request_.detail = detail_;
  }
  if (ItemFacts* facts = request_.facts; facts != nullptr && source_.frameBytes != 0) {
    facts->channels = source_.channels;
    facts->inputRate = source_.sampleRate;
    facts->audioFrames = framesRead_;
    // The header and the audio read; a compressed source counts its whole file.
    std::error_code error;
    const uintmax_t size = source_.kind == SOURCE_SOUND
                               ? std::filesystem::file_size(request_.item->inputPath, error)
                               : 0;
    facts->inputBytes =
        source_.kind == SOURCE_WAV ? source_.wav.dataOffset + bytesRead_ : (error ? 0 : size);
    facts->outputBytes = result == RESULT_CONVERTED ? bytesWritten_ : 0;  // what stands
  }
  if (request_.detail != nullptr && result == RESULT_CONVERT && outOfMemory_) {
    *request_.detail = ENOMEM;
  }
  stream_.reset();
  encoder_.reset();
  comments_ = CommentHeaderLayout{};
  // A failed item counts in no album; a measured one keeps its audio there.
  const bool measured = request_.measureOnly && result == RESULT_SKIPPED;
  if (result != RESULT_CONVERTED && !measured && meter_ != nullptr) meter_->state.reset();
  ResetSampleConverter(converter_);
  CloseAudioSource(source_);
  return result;
}

}  // namespace

int32_t ApplyEncodeDefaults(EncodeOptions* options) {
  if (options == nullptr) return 0;
  if (options->bitRate == 0) options->bitRate = 128000;
  if (options->codingSampleRate == 0) options->codingSampleRate = 48000;
  if (options->frameSize == 0) options->frameSize = 960;
  if (options->maxPageDelay == 0) options->maxPageDelay = 48000;
  return 1;
}

ResultCode EncodeOggOpus(const EncodeRequest* request) {
  if (request == nullptr || request->item == nullptr) return RESULT_NO_REQUEST;
  return RunItem<EncodeRun>(*request);
}

}  // namespace tonmerle
