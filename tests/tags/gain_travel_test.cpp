// Loudness gains through the pipelines on real files: the ReplayGain tags of a WAV file
// (ID3v2 TXXX frames written by TagLib, as tag editors built on it write them) become R128 gains of
// the Ogg Opus file (opusinfo reads them back); a decode moves the R128 gains by the output gain it
// does not apply and adds their ReplayGain form, so that the WAV file encoded again plays as loud;
// --gain track and album scale the samples by the gains.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <taglib/id3v2tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "platform/byte_order.h"
#include "platform/random.h"
#include "tags/gain_tags.h"
#include "tags/wav_tags.h"
#include "tests/support/loudness_tools.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;

ResultCode Encode(const fs::path& in, const fs::path& out, const TagList& extra = {},
                  ItemFacts* facts = nullptr) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.carryTags = 1;
  options.extraTags = extra;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.facts = facts;
  SeedRandom(5);
  return EncodeOggOpus(&request);
}

ResultCode Decode(const fs::path& in, const fs::path& out, int32_t gain, int32_t format = 0,
                  ItemFacts* facts = nullptr) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  DecodeOptions options;
  options.carryTags = 1;
  options.applyGain = gain;
  options.outputFormat = format;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  request.facts = facts;
  return DecodeOggOpus(&request);
}

// Sets the OpusHead's output gain (Q7.8 dB) and the page's checksum.
void SetOutputGain(const fs::path& opus, int16_t gain) {
  std::vector<unsigned char> bytes = test::ReadFileBytes(opus);
  const test::OggPageRead first = test::ReadOgg(bytes).pages.at(0);
  unsigned char* body = bytes.data() + first.offset + first.headerBytes;
  ASSERT_EQ(std::memcmp(body, "OpusHead", 8), 0);
  PutLe16(body + 16, static_cast<uint16_t>(gain));
  ogg_page page{bytes.data() + first.offset, static_cast<long>(first.headerBytes), body,
                static_cast<long>(first.bodyBytes)};
  ogg_page_checksum_set(&page);
  ASSERT_TRUE(test::WriteFileBytes(opus, bytes));
}

std::map<std::string, std::string> WavTags(const fs::path& wav) {
  TagList tags;
  EXPECT_EQ(ReadWavTags(wav, tags), WAV_TAGS_READ);
  std::map<std::string, std::string> found;
  for (const TagEntry& entry : tags.entries) found.emplace(entry.name, entry.value);
  return found;
}

class GainTravel : public ::testing::Test {
 protected:
  // A second of a sine from ffmpeg, with the tags given ("NAME=value") in an ID3v2 tag
  // written by TagLib.
  // At 48 kHz: the decode gives the source's rate back, and at this one no resampler
  // stands between the decoder and the samples compared.
  fs::path MakeWav(const std::string& name, const std::vector<std::string>& metadata) {
    const fs::path wav = dir_ / name;
    EXPECT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", wav.string()}));
    if (metadata.empty()) return wav;
    TagLib::RIFF::WAV::File file(wav.c_str());
    EXPECT_TRUE(file.isValid());
    TagLib::PropertyMap properties;
    for (const std::string& entry : metadata) {
      const size_t equals = entry.find('=');
      properties.insert(
          entry.substr(0, equals),
          TagLib::StringList(TagLib::String(entry.substr(equals + 1), TagLib::String::UTF8)));
    }
    file.ID3v2Tag()->setProperties(properties);
    EXPECT_TRUE(file.save());
    return wav;
  }
  test::TempDir dir_;
};

TEST_F(GainTravel, ReplayGainOfAWavBecomesR128) {
  const fs::path wav = MakeWav(
      "rg.wav", {"TITLE=Merle", "REPLAYGAIN_TRACK_GAIN=-6.00 dB", "REPLAYGAIN_TRACK_PEAK=0.98",
                 "REPLAYGAIN_ALBUM_GAIN=+1.50 dB", "REPLAYGAIN_ALBUM_PEAK=1.00"});
  ASSERT_EQ(WavTags(wav).count("REPLAYGAIN_TRACK_GAIN"), 1u);  // the fixture holds them
  const fs::path opus = dir_ / "rg.opus";
  ItemFacts facts;
  ASSERT_EQ(Encode(wav, opus, {}, &facts), RESULT_CONVERTED);
  const auto comments = test::OpusinfoComments(opus);
  EXPECT_EQ(comments.at("TITLE"), "Merle");
  EXPECT_EQ(comments.at("R128_TRACK_GAIN"), "-2816");  // (-6 - 5) x 256
  EXPECT_EQ(comments.at("R128_ALBUM_GAIN"), "-896");   // (1.5 - 5) x 256
  for (const auto& [name, value] : comments) {
    EXPECT_EQ(name.rfind("REPLAYGAIN_", 0), std::string::npos) << name << "=" << value;
  }
  EXPECT_EQ(NoteTextsEnglish(facts.notes),
            (std::vector<std::string>{
                "ReplayGain gains carried as R128 gains",
                "REPLAYGAIN_ALBUM_PEAK not carried: Ogg Opus files carry loudness gains only",
                "REPLAYGAIN_TRACK_PEAK not carried: Ogg Opus files carry loudness gains only"}));

  // Both forms of the gain, as a decoded WAV file holds them: carried without a note.
  const fs::path decoded =
      MakeWav("decoded.wav", {"R128_TRACK_GAIN=-2816", "REPLAYGAIN_TRACK_GAIN=-6.00 dB"});
  ItemFacts again;
  ASSERT_EQ(Encode(decoded, dir_ / "decoded.opus", {}, &again), RESULT_CONVERTED);
  EXPECT_EQ(test::OpusinfoComments(dir_ / "decoded.opus").at("R128_TRACK_GAIN"), "-2816");
  EXPECT_EQ(NoteTextsEnglish(again.notes), std::vector<std::string>{});
}

// An Opus file with output gain -6 dB, track gain +1 dB and album gain -2 dB, decoded with
// each gain choice: the WAV's R128 gains are relative to the samples it holds.
TEST_F(GainTravel, DecodeMovesTheGainsByWhatItDoesNotApply) {
  const fs::path wav = MakeWav("plain.wav", {});
  const fs::path opus = dir_ / "gains.opus";
  TagList extra;
  AddTag(extra, "R128_TRACK_GAIN", "256");
  AddTag(extra, "R128_ALBUM_GAIN", "-512");
  ASSERT_EQ(Encode(wav, opus, extra), RESULT_CONVERTED);
  SetOutputGain(opus, -1536);

  struct Case {
    int32_t gain;
    const char *track, *album, *replayTrack, *replayAlbum;
    int32_t applied;  // Q7.8 dB on the samples
  };
  const Case cases[] = {
      {GAIN_OFF, "-1280", "-2048", "+0.00 dB", "-3.00 dB", 0},
      {GAIN_HEADER, "256", "-512", "+6.00 dB", "+3.00 dB", -1536},
      {GAIN_TRACK, "0", "-768", "+5.00 dB", "+2.00 dB", -1280},
      {GAIN_ALBUM, "768", "0", "+8.00 dB", "+5.00 dB", -2048},
  };
  const fs::path plainWav = dir_ / "off.wav";
  ASSERT_EQ(Decode(opus, plainWav, GAIN_OFF, SAMPLE_FLOAT32), RESULT_CONVERTED);
  const test::DecodedWav plain = test::ReadWav(plainWav);
  ASSERT_TRUE(plain.ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    const fs::path out = dir_ / ("gain" + std::to_string(c.gain) + ".wav");
    ASSERT_EQ(Decode(opus, out, c.gain, SAMPLE_FLOAT32), RESULT_CONVERTED);
    const auto tags = WavTags(out);
    EXPECT_EQ(tags.at("R128_TRACK_GAIN"), c.track);
    EXPECT_EQ(tags.at("R128_ALBUM_GAIN"), c.album);
    EXPECT_EQ(tags.at("REPLAYGAIN_TRACK_GAIN"), c.replayTrack);
    EXPECT_EQ(tags.at("REPLAYGAIN_ALBUM_GAIN"), c.replayAlbum);
    const test::DecodedWav scaled = test::ReadWav(out);
    ASSERT_TRUE(scaled.ok);
    ASSERT_EQ(scaled.samples.size(), plain.samples.size());
    const auto factor = static_cast<float>(std::pow(10.0, c.applied / 5120.0));
    for (size_t i = 0; i < plain.samples.size(); i += 97) {
      ASSERT_EQ(static_cast<float>(scaled.samples[i]),
                static_cast<float>(plain.samples[i]) * factor)
          << i;
    }
  }

  // The WAV decoded without the output gain, encoded again: its gains give the same
  // playback level as before (output gain + track gain = -1280), in R128 form only.
  const fs::path again = dir_ / "again.opus";
  ASSERT_EQ(Encode(plainWav, again), RESULT_CONVERTED);
  const auto comments = test::OpusinfoComments(again);
  EXPECT_EQ(comments.at("R128_TRACK_GAIN"), "-1280");
  EXPECT_EQ(comments.at("R128_ALBUM_GAIN"), "-2048");
  EXPECT_EQ(comments.count("REPLAYGAIN_TRACK_GAIN"), 0u);
}

// Gains are whole numbers of 1/256 dB within 16 bits: a file's R128 gain that is none is left
// out with a note, both ways, and on the way in its valid ReplayGain gain takes its place; a
// --tag gain that is none is refused before anything is made.
TEST_F(GainTravel, GainsThatAreNoNumbersAreLeftOutWithANote) {
  const fs::path wav = MakeWav("bad.wav", {"R128_TRACK_GAIN=zzz", "R128_ALBUM_GAIN=40000",
                                           "REPLAYGAIN_TRACK_GAIN=-2.00 dB"});
  ItemFacts facts;
  ASSERT_EQ(Encode(wav, dir_ / "bad.opus", {}, &facts), RESULT_CONVERTED);
  const auto comments = test::OpusinfoComments(dir_ / "bad.opus");
  EXPECT_EQ(comments.at("R128_TRACK_GAIN"), "-1792");  // (-2 - 5) x 256
  EXPECT_EQ(comments.count("R128_ALBUM_GAIN"), 0u);
  std::vector<std::string> notes = NoteTextsEnglish(facts.notes);
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"R128_ALBUM_GAIN not carried: not a gain in 1/256 dB",
                                             "R128_TRACK_GAIN not carried: not a gain in 1/256 dB",
                                             "ReplayGain gains carried as R128 gains"}));

  const fs::path opus = dir_ / "written.opus";
  const test::CommandResult made =
      test::RunCommand({OPUSENC_PATH, "--quiet", "--comment", "R128_TRACK_GAIN=zzz",
                        MakeWav("plain.wav", {}).string(), opus.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  ItemFacts decoded;
  ASSERT_EQ(Decode(opus, dir_ / "back.wav", GAIN_OFF, 0, &decoded), RESULT_CONVERTED);
  const auto tags = WavTags(dir_ / "back.wav");
  EXPECT_EQ(tags.count("R128_TRACK_GAIN"), 0u);
  EXPECT_EQ(tags.count("REPLAYGAIN_TRACK_GAIN"), 0u);
  EXPECT_EQ(NoteTextsEnglish(decoded.notes),
            std::vector<std::string>{"R128_TRACK_GAIN not carried: not a gain in 1/256 dB"});

  TagList extra;
  AddTag(extra, "R128_TRACK_GAIN", "abc");
  EXPECT_EQ(Encode(wav, dir_ / "refused.opus", extra), RESULT_ENCODER_SETUP);
  EXPECT_FALSE(fs::exists(dir_ / "refused.opus"));
}

// A gain asked for that the file does not carry: the album falls back to the track, the
// track to the header alone, each with a note.
TEST_F(GainTravel, MissingGainsFallBackWithANote) {
  const fs::path wav = MakeWav("plain.wav", {});
  const fs::path trackOnly = dir_ / "track.opus";
  const fs::path none = dir_ / "none.opus";
  TagList extra;
  AddTag(extra, "R128_TRACK_GAIN", "-512");
  ASSERT_EQ(Encode(wav, trackOnly, extra), RESULT_CONVERTED);
  ASSERT_EQ(Encode(wav, none), RESULT_CONVERTED);

  ItemFacts album;
  ASSERT_EQ(Decode(trackOnly, dir_ / "a.wav", GAIN_ALBUM, 0, &album), RESULT_CONVERTED);
  EXPECT_EQ(WavTags(dir_ / "a.wav").at("R128_TRACK_GAIN"), "0");
  ASSERT_EQ(album.notes.size(), 1u);
  EXPECT_NE(NoteTextEnglish(album.notes[0]).find("R128_ALBUM_GAIN"), std::string::npos);

  ItemFacts track;
  ASSERT_EQ(Decode(none, dir_ / "n.wav", GAIN_TRACK, 0, &track), RESULT_CONVERTED);
  ASSERT_EQ(track.notes.size(), 1u);
  EXPECT_NE(NoteTextEnglish(track.notes[0]).find("no R128 gain"), std::string::npos);
  EXPECT_EQ(test::ReadFileBytes(dir_ / "n.wav"), [&] {
    EXPECT_EQ(Decode(none, dir_ / "h.wav", GAIN_HEADER), RESULT_CONVERTED);
    return test::ReadFileBytes(dir_ / "h.wav");
  }());
}

}  // namespace
}  // namespace tonmerle
