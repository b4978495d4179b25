#include "encode/encode_pipeline.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "audio/channel_order.h"
#include "audio/sample_converter.h"
#include "audio/wav_file.h"
#include "pipeline/opus_header.h"
#include "pipeline/rules.h"
#include "platform/file.h"
#include "platform/random.h"
#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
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
  bool GatherTags();
  ResultCode SetUp();
  void DeriveSizes();
  ResultCode CreateEncoder();
  ResultCode OpenOutput();
  ResultCode AllocateBuffers();
  ResultCode WriteHeaders();
  ResultCode EncodeStream();
  ResultCode FillFrame();
  bool WritePage(const ogg_page& page);
  bool WriteAudioPage(const ogg_page& page);
  bool WriteHeaderPages();

  const EncodeRequest& request_;
  ProgressReporter progress_;  // total: the WAV's sample data bytes
  bool reportsEnd_ = false;    // past the refusals: Finish makes the last report
  EncodeOptions options_;
  WavFile wav_;
  SampleConverter converter_;
  uint16_t outChannels_ = 0;

  // Derived values.
  uint32_t rateDivisor_ = 1;
  uint32_t frameSamples_ = 0;   // frame size at the coding rate, per channel
  uint32_t frameDuration_ = 0;  // the same in 48 kHz samples
  uint32_t inFrameBytes_ = 0;
  uint32_t outFrameBytes_ = 0;
  uint64_t dataBytes_ = 0;  // the WAV's sample data bytes; progress in ProgressUnits of them

  TagList tags_;  // the user comments to write
  OpusHeader header_;
  EncoderPtr encoder_;
  OutputFile output_;
  int32_t detail_ = DETAIL_NONE;  // a detail the output file cannot tell (a refused link)
  OggStreamPtr stream_;
  int64_t packetNumber_ = 0;

  unsigned char headerBuffer_[kOpusHeaderBufferBytes] = {};
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputBytes_ = 0;
  std::unique_ptr<float[]> frame_;
  uint32_t frameBytes_ = 0;
  std::unique_ptr<unsigned char[]> packet_;
  uint32_t packetBytes_ = 0;

  uint32_t held_ = 0;       // valid bytes in the input buffer
  uint32_t used_ = 0;       // of which the converter has taken
  uint64_t bytesRead_ = 0;  // progress value, in bytes
  uint64_t framesRead_ = 0;
  bool dataEnded_ = false;  // the first empty read has come
  bool drained_ = false;    // the converter has nothing left to give
  int64_t runningGranule_ = 0;
  int64_t endGranule_ = 0;  // valid once dataEnded_
  int64_t lastPageGranule_ = 0;
  int32_t pendingLacing_ = 0;
};

ResultCode EncodeRun::Steps() {
  ResultCode result = Open();
  if (result == RESULT_CONVERTED) result = SetUp();
  if (result == RESULT_CONVERTED) result = EncodeStream();
  return result;
}

// The input, the options and the channel request. Whatever is refused here is refused
// before anything is made: no reports, the output path untouched.
ResultCode EncodeRun::Open() {
  if (OpenWavFile(wav_, request_.item->inputPath, 0) != WAV_OK) return RESULT_INPUT_OPEN;
  options_ = request_.options != nullptr ? *request_.options : EncodeOptions{};
  ApplyEncodeDefaults(&options_);
  const int64_t channels = ChannelsForRequest(wav_.format.channels, options_.channelRequest);
  if (channels == 0 || channels > kMaxOutputChannels || !OptionsInRange(options_) ||
      !GatherTags()) {
    return RESULT_ENCODER_SETUP;
  }
  outChannels_ = static_cast<uint16_t>(channels);
  reportsEnd_ = true;
  return RESULT_CONVERTED;
}

// The comments to write: the file's tags when they are carried, then the extra entries.
// A name's first extra entry takes the place of the file's entries of that name, and
// further extra entries of the name are added after the others. False for an extra entry that
// breaks the naming rules.
bool EncodeRun::GatherTags() {
  tags_.entries.clear();
  if (options_.carryTags != 0) {
    WavTagReading reading;
    reading.charset = options_.tagCharset;
    const int32_t read = ReadWavTags(request_.item->inputPath, tags_, wav_.dataOffset,
                                     wav_.trailingOffset, &reading);
    if (read != WAV_TAGS_READ) {
      tags_.entries.clear();  // tags that cannot be read do not cost the audio
      reading.notes.clear();
      if (read == WAV_TAGS_FAILED)
        reading.notes.emplace_back("tags not carried: reading them failed");
    }
    if (request_.facts != nullptr) {
      for (std::string& note : reading.notes) request_.facts->notes.push_back(std::move(note));
    }
  }
  const std::vector<TagEntry>& extra = options_.extraTags.entries;
  for (size_t i = 0; i < extra.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) {
      repeated = UpperTagName(extra[j].name) == UpperTagName(extra[i].name);
    }
    if (!IsValidTagName(extra[i].name)) return false;
    if (extra[i].value.empty()) {  // NAME= removes the name
      RemoveTag(tags_, extra[i].name);
      continue;
    }
    const int32_t edited = repeated ? AddTag(tags_, extra[i].name, extra[i].value)
                                    : ReplaceTag(tags_, extra[i].name, extra[i].value);
    if (edited != TAG_EDIT_OK) return false;
  }
  return true;
}

ResultCode EncodeRun::SetUp() {
  DeriveSizes();
  if (ResultCode failed = CreateEncoder(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = OpenOutput(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = AllocateBuffers(); failed != RESULT_CONVERTED) return failed;
  if (ResultCode failed = WriteHeaders(); failed != RESULT_CONVERTED) return failed;
  if (!progress_.Report(0)) return RESULT_STOPPED;
  return RESULT_CONVERTED;
}

// Frame sizes at the coding rate, the converter's two descriptions and the header fields
// that do not depend on the encoder.
void EncodeRun::DeriveSizes() {
  const uint32_t codingRate = options_.codingSampleRate;
  rateDivisor_ = 48000 / codingRate;
  frameSamples_ = options_.frameSize / rateDivisor_;
  frameDuration_ = frameSamples_ * 48000 / codingRate;
  const uint16_t inChannels = wav_.format.channels;
  inFrameBytes_ = BytesForSamples(wav_.sampleFormat, inChannels);
  outFrameBytes_ = BytesForSamples(SAMPLE_FLOAT32, outChannels_);
  dataBytes_ = wav_.frameCount * wav_.format.blockAlign;
  progress_.SetTotal(WavProgressLength(wav_));

  SetConverterInput(converter_, wav_.sampleFormat, wav_.format.sampleRate, inChannels);
  SetConverterOutput(converter_, SAMPLE_FLOAT32, codingRate, outChannels_);

  header_ = OpusHeader{};
  header_.version = 1;
  header_.channelCount = outChannels_;
  header_.inputSampleRate = codingRate;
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
  const ResultCode checked = CheckOutputPath(*request_.item, options_.skipExisting != 0, &detail_);
  if (checked != RESULT_CONVERTED) return checked;
  if (!output_.Create(request_.item->outputPath)) return RESULT_OUTPUT_CREATE;

  const int r1 = NextRandom();
  const int r2 = NextRandom();
  const int r3 = NextRandom();
  const int serial = (r1 * r2 + r3) & 0xFFFF;
  stream_.reset(new (std::nothrow) ogg_stream_state{});
  if (!stream_) return RESULT_CONVERT;
  if (ogg_stream_init(stream_.get(), serial) != 0) return RESULT_STREAM;
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::AllocateBuffers() {
  inputBytes_ = wav_.format.bytesPerSecond / 4;
  if (inputBytes_ > kMaxReadBytes) {
    inputBytes_ = kMaxReadBytes - kMaxReadBytes % wav_.format.blockAlign;
  }
  frameBytes_ = outFrameBytes_ * frameSamples_;
  packetBytes_ = static_cast<uint32_t>(header_.streamCount) * kPacketBytesPerStream;
  input_ = TryAllocate<unsigned char>(inputBytes_);
  frame_ = TryAllocate<float>(frameBytes_ / sizeof(float));
  packet_ = TryAllocate<unsigned char>(packetBytes_);
  if (!input_ || !frame_ || !packet_) return RESULT_CONVERT;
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
  std::vector<unsigned char> tagged;
  unsigned char* tagsPacket = headerBuffer_;
  int32_t tagsLength = -1;
  if (!tags_.entries.empty()) {
    tagsLength = BuildOpusTagsPacket(vendorText, tags_, tagged);
    // Our reader passes over a header above kMaxCommentHeaderBytes whole; rather than
    // write one, leave out the pictures, and if that is not enough every comment.
    if (tagsLength == COMMENTS_TOO_LARGE && RemoveTag(tags_, kPictureTagName) > 0) {
      tagsLength = BuildOpusTagsPacket(vendorText, tags_, tagged);
    }
    if (tagsLength > 0) tagsPacket = tagged.data();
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
  if (!WriteHeaderPages()) return RESULT_WRITE;

  return RESULT_CONVERTED;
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
      break;
    }
    if (!dataEnded_ && held_ == 0) {
      const int32_t got = ReadWavBytes(wav_, input_.get(), inputBytes_);
      if (got < 0) return RESULT_READ;
      held_ = static_cast<uint32_t>(got);
      used_ = 0;
      bytesRead_ += held_;
      framesRead_ += held_ / inFrameBytes_;
      if (held_ == 0) {
        // The first empty read ends the data, also when the chunk claimed more: the
        // stream ends where the audio read ends, not at a length the file never had.
        dataEnded_ = true;
        const uint32_t rate = wav_.format.sampleRate;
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
      const int32_t produced = ConvertFrames(converter_, frame + filled, room, input_.get() + used_,
                                             available, &consumed);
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
  return RESULT_CONVERTED;
}

ResultCode EncodeRun::EncodeStream() {
  ogg_page page;
  const int64_t maxDelay = options_.maxPageDelay;
  for (;;) {
    const ResultCode filled = FillFrame();
    if (filled != RESULT_CONVERTED) return filled;
    // Mapping family 1 carries its channels in Vorbis order; WAV files hold them in WAVE
    // order.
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

    if (!progress_.Report(ProgressUnits(bytesRead_, dataBytes_))) return RESULT_STOPPED;
    if (endOfStream) return RESULT_CONVERTED;
  }
}

bool EncodeRun::WritePage(const ogg_page& page) {
  File& file = output_.file();
  const int64_t head = file.Write(page.header, static_cast<uint32_t>(page.header_len));
  const int64_t body = file.Write(page.body, static_cast<uint32_t>(page.body_len));
  return (head < 0 ? 0 : head) + (body < 0 ? 0 : body) == page.header_len + page.body_len;
}

bool EncodeRun::WriteAudioPage(const ogg_page& page) {
  if (ogg_page_packets(&page) != 0) lastPageGranule_ = ogg_page_granulepos(&page);
  pendingLacing_ -= page.header[26];
  return WritePage(page);
}

bool EncodeRun::WriteHeaderPages() {
  ogg_page page;
  while (ogg_stream_flush(stream_.get(), &page) != 0) {
    if (!WritePage(page)) return false;
  }
  return true;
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
    if (!output_.Commit()) result = RESULT_WRITE;
  } else {
    output_.Discard();
  }
  if (request_.detail != nullptr && (result == RESULT_OUTPUT_CREATE || result == RESULT_WRITE)) {
    *request_.detail = detail_ != DETAIL_NONE ? detail_ : OutputDetail(output_);
  }
  stream_.reset();
  encoder_.reset();
  ResetSampleConverter(converter_);
  CloseWavFile(wav_);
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
