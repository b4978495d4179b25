// Tags through the pipelines on real files: WAV -> Ogg Opus -> WAV, with opusinfo and
// ffprobe reading the Ogg Opus file and ffprobe and TagLib the WAV file. Untagged files,
// and carryTags 0, give the bytes they gave before tags travelled; a damaged or huge
// comment header costs the tags only; the output gain scales the samples on request.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <taglib/infotag.h>
#include <taglib/wavfile.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "audio/wav_file.h"
#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "platform/byte_order.h"
#include "platform/random.h"
#include "tags/tag_limits.h"
#include "tags/wav_tags.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/opus_info.h"
#include "tests/support/test_support.h"
#include "tests/tags/tag_files.h"

namespace tonmerle {
namespace {

using namespace tagtest;

const unsigned char kVendor[] = {'T', 'o', 'n', 'm', 'e', 'r', 'l', 'e', ' ', '0', '.', '0', '2'};

EncodeOptions Encoding(int32_t carryTags, TagList extra = {}) {
  EncodeOptions options;
  options.carryTags = carryTags;
  options.extraTags = std::move(extra);
  return options;
}

DecodeOptions Decoding(int32_t carryTags, int32_t applyGain = 0, int32_t format = 0) {
  DecodeOptions options;
  options.carryTags = carryTags;
  options.applyGain = applyGain;
  options.outputFormat = format;
  return options;
}

// Encodes with the window's vendor text and a fixed serial number, so that two encodes
// of the same audio can be compared byte for byte.
ResultCode Encode(const fs::path& in, const fs::path& out, const EncodeOptions& options) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.vendorText = kVendor;
  request.vendorTextLength = sizeof kVendor;
  SeedRandom(1234);
  return EncodeOggOpus(&request);
}

ResultCode Decode(const fs::path& in, const fs::path& out, const DecodeOptions& options) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  return DecodeOggOpus(&request);
}

// The user comments opusinfo lists, sorted, pictures counted apart.
struct ListedComments {
  Pairs text;
  size_t pictures = 0;
};

ListedComments OpusinfoComments(const fs::path& file) {
  const test::OpusComments comments = test::ReadOpusComments(file);
  EXPECT_TRUE(comments.ok) << file;
  ListedComments listed;
  for (const auto& [name, value] : comments.list) {
    if (name == kPictureTagName) {
      ++listed.pictures;
    } else {
      listed.text.emplace_back(name, value);
    }
  }
  std::sort(listed.text.begin(), listed.text.end());
  return listed;
}

// ffprobe's tags of an Ogg file (it keeps them with the stream), keys lower-case.
std::map<std::string, std::string> ProbeOggTags(const fs::path& file) {
  return ProbeTags(file, true);
}

// Calls `edit` on the body of the file's page `index` (0 = the first) and sets the page's
// checksum again, so that libogg takes the edited page.
void EditPage(const fs::path& file, size_t index, const std::function<void(Bytes& body)>& edit) {
  Bytes bytes = test::ReadFileBytes(file);
  const std::vector<test::OggPageRead> pages = test::ReadOgg(bytes).pages;
  ASSERT_LT(index, pages.size());
  const size_t at = pages[index].offset;
  const size_t headerBytes = pages[index].headerBytes;
  const size_t bodyBytes = pages[index].bodyBytes;
  Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(at + headerBytes),
             bytes.begin() + static_cast<std::ptrdiff_t>(at + headerBytes + bodyBytes));
  edit(body);
  ASSERT_EQ(body.size(), bodyBytes);
  std::copy(body.begin(), body.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + headerBytes));
  ogg_page view{&bytes[at], static_cast<long>(headerBytes), &bytes[at + headerBytes],
                static_cast<long>(bodyBytes)};
  ogg_page_checksum_set(&view);
  ASSERT_TRUE(test::WriteFileBytes(file, bytes));
}

// Writes `out` with the packets of the Ogg Opus file `in`, the comment header replaced by
// `comments`. Each header packet is flushed onto pages of its own, the audio packets keep
// their granule positions.
void ReplaceCommentHeader(const fs::path& in, const fs::path& out, const Bytes& comments) {
  test::OggRead read = test::ReadOgg(in);
  ASSERT_FALSE(read.pages.empty());
  ogg_stream_state writing;
  ogg_stream_init(&writing, static_cast<int>(read.pages[0].serial));
  Bytes output;
  const auto take = [&output](const ogg_page& page) {
    output.insert(output.end(), page.header, page.header + page.header_len);
    output.insert(output.end(), page.body, page.body + page.body_len);
  };
  ogg_page page;
  for (test::OggPacketRead& packet : read.packets) {
    if (packet.number == 1) packet.bytes = comments;
    ogg_packet copy{};
    copy.packet = packet.bytes.data();
    copy.bytes = static_cast<long>(packet.bytes.size());
    copy.b_o_s = packet.bos ? 1 : 0;
    copy.e_o_s = packet.eos ? 1 : 0;
    copy.granulepos = packet.granule;
    copy.packetno = packet.number;
    ogg_stream_packetin(&writing, &copy);
    if (packet.number <= 1) {
      while (ogg_stream_flush(&writing, &page) != 0) take(page);
    } else {
      while (ogg_stream_pageout(&writing, &page) != 0) take(page);
    }
  }
  while (ogg_stream_flush(&writing, &page) != 0) take(page);
  ogg_stream_clear(&writing);
  ASSERT_TRUE(test::WriteFileBytes(out, output));
}

class TagTravel : public TagFilesTest {};

TEST_F(TagTravel, WavToOpusToWavOnRealFiles) {
  const std::vector<TaggedInput> inputs = TaggedInputs();
  for (const TaggedInput& c : inputs) {
    SCOPED_TRACE(c.name);
    const fs::path opus = dir_ / (std::string(c.file.stem()) + ".opus");
    const fs::path wav = dir_ / (std::string(c.file.stem()) + ".out.wav");
    ASSERT_EQ(Encode(c.file, opus, Encoding(1)), RESULT_CONVERTED);

    // The Ogg Opus side: opusinfo lists the comments, ffprobe reads them.
    const ListedComments listed = OpusinfoComments(opus);
    EXPECT_EQ(listed.text, c.text);
    EXPECT_EQ(listed.pictures, c.pictures);
    const auto oggTags = ProbeOggTags(opus);
    for (const auto& [name, value] : c.text) {
      std::string key = name == "TRACKNUMBER"   ? "track"
                        : name == "ALBUMARTIST" ? "album_artist"
                                                : name;  // as ffmpeg names them
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      EXPECT_EQ(oggTags.count(key) ? oggTags.at(key) : "(none)", value) << name;
    }

    // Carrying nothing gives the vendor-only header: the bytes of a file without tags.
    const fs::path bare = dir_ / (std::string(c.file.stem()) + ".bare.opus");
    ASSERT_EQ(Encode(c.file, bare, Encoding(0)), RESULT_CONVERTED);
    EXPECT_TRUE(OpusinfoComments(bare).text.empty());
    if (c.text.empty()) {
      EXPECT_EQ(test::ReadFileBytes(opus), test::ReadFileBytes(bare)) << "untagged changed";
    }

    // The WAV side: the header and audio as without tags, the tags after the data.
    ASSERT_EQ(Decode(opus, wav, Decoding(1)), RESULT_CONVERTED);
    const fs::path plainOut = dir_ / (std::string(c.file.stem()) + ".plain.wav");
    ASSERT_EQ(Decode(opus, plainOut, Decoding(0)), RESULT_CONVERTED);
    const Bytes tagged = test::ReadFileBytes(wav);
    const Bytes plain = test::ReadFileBytes(plainOut);
    ASSERT_GE(tagged.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin() + 8, plain.end(), tagged.begin() + 8))
        << "header or audio differ";
    EXPECT_EQ(GetLe32(tagged.data() + 4), tagged.size() - 8);
    if (c.text.empty()) {
      EXPECT_EQ(tagged, plain);
      continue;
    }
    TagList back;
    ASSERT_EQ(ReadWavTags(wav, back), WAV_TAGS_READ);
    EXPECT_EQ(TextPairs(back), c.text);
    const auto pictures = Pictures(back);
    ASSERT_EQ(pictures.size(), c.pictures);
    if (c.pictures != 0) {
      EXPECT_TRUE(pictures[0].data == frontPng_);
    }
    TagLib::RIFF::WAV::File file(wav.c_str(), false);
    ASSERT_TRUE(file.isValid());
    ASSERT_TRUE(file.hasInfoTag());
    EXPECT_EQ(file.InfoTag()->title().to8Bit(true), *FindTag(back, "TITLE"));
    const auto probed = ProbeTags(wav);
    for (const char* key : {"title", "artist", "album"}) {
      std::string name = key;
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      const std::string* value = FindTag(back, name);
      if (value == nullptr) continue;
      EXPECT_EQ(probed.count(key) ? probed.at(key) : "(none)", *value) << key;
    }
  }
}

// An ID3v2 tag as mutagen writes one: a comment in Japanese ("jpn"), lyrics in German, a
// user text whose description is not upper-case, a user text named like a standard frame
// and the track total in TRCK. WAV -> Ogg Opus -> WAV gives back the same frames, as
// exiftool lists them.
TEST_F(TagTravel, Id3FrameDetailsSurviveTheRoundTrip) {
  const fs::path in = Write("mutagen.wav", PlainWav());
  const auto made =
      test::RunCommand({PYTHON3_PATH, "-c",
                        "import sys, mutagen.wave, mutagen.id3 as i\n"
                        "w = mutagen.wave.WAVE(sys.argv[1]); w.add_tags()\n"
                        "w.tags.add(i.TIT2(encoding=3, text='Sigur R\u00f3s'))\n"
                        "w.tags.add(i.COMM(encoding=3, lang='jpn', desc='', "
                        "text='\u3053\u3093\u306b\u3061\u306f'))\n"
                        "w.tags.add(i.COMM(encoding=3, lang='eng', desc='Note', text='second'))\n"
                        "w.tags.add(i.USLT(encoding=3, lang='deu', desc='', text='Lied'))\n"
                        "w.tags.add(i.TXXX(encoding=3, desc='My Field', text='x'))\n"
                        "w.tags.add(i.TXXX(encoding=3, desc='ARTIST', text='not the artist'))\n"
                        "w.tags.add(i.TRCK(encoding=3, text='3/12'))\n"
                        "w.save()\n",
                        in.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  // exiftool's ID3v2 lines, the sizes aside.
  const auto id3Lines = [](const fs::path& file) {
    const auto run =
        test::RunCommand({EXIFTOOL_PATH, "-a", "-G1", "-s2", "-charset", "UTF8", file.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream text(run.output);
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("[ID3v2_4]", 0) == 0) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> original = id3Lines(in);
  ASSERT_EQ(original.size(), 7u) << ::testing::PrintToString(original);

  const fs::path opus = dir_ / "mutagen.opus";
  ASSERT_EQ(Encode(in, opus, Encoding(1)), RESULT_CONVERTED);
  const ListedComments listed = OpusinfoComments(opus);
  for (const auto& pair :
       Pairs{{"COMMENT", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
             {"TRACKNUMBER", "3"},
             {"TRACKTOTAL", "12"},
             {"ID3_FRAME:COMMENT", "COMM/jpn/"},
             {"ID3_FRAME:MY FIELD", "TXXX//My Field"}}) {
    EXPECT_NE(std::find(listed.text.begin(), listed.text.end(), pair), listed.text.end())
        << pair.first << "=" << pair.second;
  }
  const fs::path wav = dir_ / "mutagen.out.wav";
  ASSERT_EQ(Decode(opus, wav, Decoding(1)), RESULT_CONVERTED);
  EXPECT_EQ(id3Lines(wav), original);
}

// A comment in English with no description, as most taggers write every comment, is the
// plain COMMENT: no frame detail beside it. AIFF files carry the same frame.
TEST_F(TagTravel, EnglishCommentIsThePlainComment) {
  for (const char* kind : {"wave.WAVE", "aiff.AIFF"}) {
    SCOPED_TRACE(kind);
    const fs::path in =
        std::string(kind) == "wave.WAVE" ? Write("eng.wav", PlainWav()) : dir_ / "eng.aiff";
    if (in.extension() == ".aiff") {
      const auto sox = test::RunCommand({SOX_PATH, "-n", "-r", "48000", "-c", "1", "-b", "16",
                                         in.string(), "synth", "0.5", "sine", "440"});
      ASSERT_EQ(sox.exitStatus, 0) << sox.output;
    }
    const auto made =
        test::RunCommand({PYTHON3_PATH, "-c",
                          std::string("import sys, mutagen.wave, mutagen.aiff, mutagen.id3 as i\n"
                                      "w = mutagen.") +
                              kind +
                              "(sys.argv[1]); w.add_tags()\n"
                              "w.tags.add(i.COMM(encoding=3, lang='eng', desc='', text='liner'))\n"
                              "w.save()\n",
                          in.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const fs::path opus = dir_ / "eng.opus";
    ASSERT_EQ(Encode(in, opus, Encoding(1)), RESULT_CONVERTED);
    const ListedComments listed = OpusinfoComments(opus);
    EXPECT_EQ(listed.text, (Pairs{{"COMMENT", "liner"}}));
  }
}

// A WAV file that ffmpeg streamed to a pipe, its tags appended behind the audio when the
// recording ended (a LIST/INFO and an "id3 " chunk, the data size left as 0xFFFFFFFF or
// 0): the tags reach the Ogg Opus file as from any WAV file, and the audio is the audio
// alone (one second, not the tag chunks decoded as noise after it).
TEST_F(TagTravel, TagsBehindStreamedAudioTravel) {
  const fs::path streamed = dir_ / "streamed.wav";
  const auto made = test::RunCommand(
      {"/bin/sh", "-c",
       std::string(FFMPEG_PATH) +
           " -v error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 -fflags +bitexact -f wav - | "
           "cat > \"$1\"",
       "sh", streamed.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  const Bytes audio = test::ReadFileBytes(streamed);
  ASSERT_EQ(GetLe32(audio.data() + 40), 0xFFFFFFFFu);  // "data" at 36, its size unfilled
  TagList tags;
  ASSERT_EQ(AddTag(tags, "TITLE", kJapaneseTitle), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(tags, "ARTIST", "Pipe"), TAG_EDIT_OK);
  TagPicture cover;
  cover.mimeType = "image/png";
  cover.data = Png("red");
  std::string coverText;
  ASSERT_EQ(EncodePictureComment(cover, coverText), 1);
  ASSERT_EQ(AddTag(tags, kPictureTagName, coverText), TAG_EDIT_OK);
  Bytes chunks;
  ASSERT_GT(RenderWavTagChunks(tags, chunks), 0);
  const Pairs text = {{"ARTIST", "Pipe"}, {"TITLE", kJapaneseTitle}};
  for (const uint32_t dataSize : {0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(dataSize);
    Bytes image = audio;
    PutLe32(image.data() + 40, dataSize);
    image.insert(image.end(), chunks.begin(), chunks.end());
    const fs::path in = Write("tagged.wav", image);

    TagList read;
    WavFile wav;
    ASSERT_EQ(OpenWavFile(wav, in, 0), WAV_OK);
    EXPECT_EQ(wav.frameCount, 48000u);
    EXPECT_EQ(wav.trailingOffset, audio.size());
    ASSERT_EQ(ReadWavTags(in, read, wav.dataOffset, wav.trailingOffset), WAV_TAGS_READ);
    CloseWavFile(wav);
    EXPECT_EQ(TextPairs(read), text);
    ASSERT_EQ(Pictures(read).size(), 1u);
    EXPECT_TRUE(Pictures(read)[0].data == cover.data);

    const fs::path opus = dir_ / "tagged.opus";
    ASSERT_EQ(Encode(in, opus, Encoding(1)), RESULT_CONVERTED);
    const ListedComments listed = OpusinfoComments(opus);
    EXPECT_EQ(listed.text, text);
    EXPECT_EQ(listed.pictures, 1u);
    DecodeOptions trimmed = Decoding(0);
    trimmed.trim = 1;
    const fs::path back = dir_ / "back.wav";
    ASSERT_EQ(Decode(opus, back, trimmed), RESULT_CONVERTED);
    EXPECT_EQ(test::ReadWav(back).frames, 48000u);
  }
}

// Extra entries take the place of the file's entries of the name (a second one of the same
// name is added), are written with carryTags 0 as well, and a bad name refuses the item
// before anything is made.
TEST_F(TagTravel, ExtraTagsAddAndReplace) {
  const std::vector<TaggedInput> inputs = TaggedInputs();
  const fs::path in = inputs[0].file;  // ffmpeg's
  const fs::path out = dir_ / "extra.opus";
  TagList extra;
  ASSERT_EQ(AddTag(extra, "artist", "One"), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(extra, "ARTIST", "Two"), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(extra, "MOOD", "calm"), TAG_EDIT_OK);
  ASSERT_EQ(Encode(in, out, Encoding(1, extra)), RESULT_CONVERTED);
  Pairs expected = inputs[0].text;
  std::erase_if(expected, [](const auto& pair) { return pair.first == "ARTIST"; });
  expected.insert(expected.end(), {{"ARTIST", "One"}, {"ARTIST", "Two"}, {"MOOD", "calm"}});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(OpusinfoComments(out).text, expected);

  ASSERT_EQ(Encode(in, out, Encoding(0, extra)), RESULT_CONVERTED);
  EXPECT_EQ(OpusinfoComments(out).text,
            (Pairs{{"ARTIST", "One"}, {"ARTIST", "Two"}, {"MOOD", "calm"}}));

  fs::remove(out);
  TagList bad;
  bad.entries.push_back({"A=B", "x"});
  EXPECT_EQ(Encode(in, out, Encoding(1, bad)), RESULT_ENCODER_SETUP);
  EXPECT_FALSE(fs::exists(out));
}

// A comment header spanning several pages (a cover of some 100 kB) is written, flushed
// before the audio, and read back whole.
TEST_F(TagTravel, LargeCommentHeaderSpansPages) {
  const fs::path in = Write("in.wav", PlainWav());
  // Noise does not compress: a PNG of some 100 kB, 140 kB as base64 text.
  const fs::path png = dir_ / "noise.png";
  const auto made = test::RunCommand({FFMPEG_PATH, "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "nullsrc=s=320x240,geq=lum='random(1)*255':cb=128:cr=128",
                                      "-frames:v", "1", png.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  TagPicture cover;
  cover.mimeType = "image/png";
  cover.data = test::ReadFileBytes(png);
  ASSERT_GT(cover.data.size(), 65025u);
  std::string text;
  ASSERT_EQ(EncodePictureComment(cover, text), 1);
  TagList extra;
  ASSERT_EQ(AddTag(extra, kPictureTagName, text), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(extra, "TITLE", "Big"), TAG_EDIT_OK);
  const fs::path opus = dir_ / "big.opus";
  ASSERT_EQ(Encode(in, opus, Encoding(1, extra)), RESULT_CONVERTED);
  const ListedComments listed = OpusinfoComments(opus);
  EXPECT_EQ(listed.text, (Pairs{{"TITLE", "Big"}}));
  EXPECT_EQ(listed.pictures, 1u);
  const fs::path wav = dir_ / "big.wav";
  ASSERT_EQ(Decode(opus, wav, Decoding(1)), RESULT_CONVERTED);
  TagList back;
  ASSERT_EQ(ReadWavTags(wav, back), WAV_TAGS_READ);
  const auto pictures = Pictures(back);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].data == cover.data);
}

// A comment header that lies about its lengths: the file decodes as without tags.
TEST_F(TagTravel, MalformedCommentHeaderCostsOnlyTheTags) {
  const std::vector<TaggedInput> inputs = TaggedInputs();
  const fs::path opus = dir_ / "damaged.opus";
  ASSERT_EQ(Encode(inputs[0].file, opus, Encoding(1)), RESULT_CONVERTED);
  // Page 1 holds the comment header alone: make its comment count far too large.
  EditPage(opus, 1, [](Bytes& body) {
    ASSERT_EQ(std::memcmp(body.data(), "OpusTags", 8), 0);
    const uint32_t vendor = GetLe32(body.data() + 8);
    PutLe32(body.data() + 12 + vendor, 0x7FFFFFFF);
  });
  const fs::path tagged = dir_ / "tagged.wav";
  const fs::path plain = dir_ / "plain.wav";
  ASSERT_EQ(Decode(opus, tagged, Decoding(1)), RESULT_CONVERTED);
  ASSERT_EQ(Decode(opus, plain, Decoding(0)), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadFileBytes(tagged), test::ReadFileBytes(plain));
}

// A comment header above kMaxCommentHeaderBytes is passed over without being gathered
// whole: the comments wholly inside its first kMaxCommentHeaderBytes still travel, and
// what it cuts is told in notes (the comment by name, the comments after it together);
// one just below the cap brings all but the comment over the value cap. The audio is the
// same either way.
TEST_F(TagTravel, HugeCommentHeaderIsPassedOver) {
  const fs::path in = Write("in.wav", PlainWav());
  const fs::path opus = dir_ / "plain.opus";
  ASSERT_EQ(Encode(in, opus, Encoding(0)), RESULT_CONVERTED);
  const fs::path expected = dir_ / "expected.wav";
  ASSERT_EQ(Decode(opus, expected, Decoding(0)), RESULT_CONVERTED);
  const Bytes audio = test::ReadFileBytes(expected);

  struct Case {
    const char* name;
    size_t valueBytes;
    bool titleFirst;
  };
  const Case cases[] = {
      {"just below the limit", kMaxCommentHeaderBytes - 64, true},
      {"above the limit", kMaxCommentHeaderBytes + 1, true},
      {"pages beyond the limit", kMaxCommentHeaderBytes + (1u << 20), true},
      {"above the limit, the title after the cut", kMaxCommentHeaderBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 1, 0, 0, 0, 'v', 2, 0, 0, 0};
    const std::string title = "TITLE=Huge";
    const std::string comment = "COMMENT=" + std::string(c.valueBytes, 'x');
    for (const std::string* text :
         c.titleFirst ? std::vector{&title, &comment} : std::vector{&comment, &title}) {
      Bytes length(4);
      PutLe32(length.data(), static_cast<uint32_t>(text->size()));
      header.insert(header.end(), length.begin(), length.end());
      header.insert(header.end(), text->begin(), text->end());
    }
    const fs::path huge = dir_ / "huge.opus";
    ReplaceCommentHeader(opus, huge, header);
    const fs::path tagged = dir_ / "tagged.wav";
    ConversionItem item;
    item.inputPath = huge;
    item.outputPath = tagged;
    const DecodeOptions carrying = Decoding(1);
    ItemFacts facts;
    DecodeRequest request;
    request.item = &item;
    request.options = &carrying;
    request.facts = &facts;
    ASSERT_EQ(DecodeOggOpus(&request), RESULT_CONVERTED);
    // What is left out is told: the comment over its cap, and what comes after the cut.
    std::vector<std::string> notes = {NoteTextEnglish({.kind = NOTE_OVER_CAP,
                                                       .subject = {ABOUT_TAG, "COMMENT"},
                                                       .bytes = c.valueBytes,
                                                       .cap = kMaxTagValueBytes})};
    if (!c.titleFirst) {
      notes.push_back("tags after the first 1 not carried: the comment header is over the limit");
    }
    EXPECT_EQ(NoteTextsEnglish(facts.notes), notes);
    const Bytes decoded = test::ReadFileBytes(tagged);
    ASSERT_GE(decoded.size(), audio.size());
    EXPECT_TRUE(std::equal(audio.begin() + 8, audio.end(), decoded.begin() + 8));
    EXPECT_EQ(decoded.size() > audio.size(), c.titleFirst);
    if (c.titleFirst) {
      TagList back;
      ASSERT_EQ(ReadWavTags(tagged, back), WAV_TAGS_READ);
      ASSERT_NE(FindTag(back, "TITLE"), nullptr);
      EXPECT_EQ(*FindTag(back, "TITLE"), "Huge");
    }
    const fs::path plain = dir_ / "plain.wav";
    ASSERT_EQ(Decode(huge, plain, Decoding(0)), RESULT_CONVERTED);
    EXPECT_EQ(test::ReadFileBytes(plain), audio);
  }
}

// The header's output gain scales the float samples before conversion, by 10^(g/5120):
// exactly so at 48 kHz, where no resampler stands between the decoder and the file.
TEST_F(TagTravel, OutputGainScalesOnRequest) {
  const fs::path in =
      Write("in.wav", test::MakeWav(test::WavSpec{2, 48000, 1}, 480, test::Sine(440, 48000)));
  const fs::path opus = dir_ / "gain.opus";
  ASSERT_EQ(Encode(in, opus, Encoding(0)), RESULT_CONVERTED);
  const int16_t gain = -6 * 256;  // -6 dB in Q7.8
  EditPage(opus, 0, [gain](Bytes& body) {
    ASSERT_EQ(std::memcmp(body.data(), "OpusHead", 8), 0);
    PutLe16(body.data() + 16, static_cast<uint16_t>(gain));
  });
  const auto info = test::RunCommand({OPUSINFO_PATH, opus.string()});
  EXPECT_NE(info.output.find("Playback gain: -6 dB"), std::string::npos) << info.output;

  const fs::path with = dir_ / "with.wav";
  const fs::path without = dir_ / "without.wav";
  ASSERT_EQ(Decode(opus, with, Decoding(0, 1, SAMPLE_FLOAT32)), RESULT_CONVERTED);
  ASSERT_EQ(Decode(opus, without, Decoding(0, 0, SAMPLE_FLOAT32)), RESULT_CONVERTED);
  const test::DecodedWav a = test::ReadWav(with);
  const test::DecodedWav b = test::ReadWav(without);
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(a.samples.size(), b.samples.size());
  const auto factor = static_cast<float>(std::pow(10.0, gain / 5120.0));
  double peak = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    ASSERT_EQ(static_cast<float>(a.samples[i]), static_cast<float>(b.samples[i]) * factor) << i;
    peak = std::max(peak, std::abs(b.samples[i]));
  }
  EXPECT_GT(peak, 0.1);  // the comparison saw real audio
  // Without the request the gain leaves the bytes alone.
  const fs::path again = dir_ / "again.wav";
  ASSERT_EQ(Decode(opus, again, Decoding(1, 0, SAMPLE_FLOAT32)), RESULT_CONVERTED);
  EXPECT_EQ(test::ReadFileBytes(again), test::ReadFileBytes(without));
}

}  // namespace
}  // namespace tonmerle
