// The caps on tag reading and what they leave behind, through both pipelines on files
// written by real tools (opusenc with --picture, ffmpeg, TagLib's own writer): covers
// larger than the comment header once allowed travel both ways, every picture type
// travels with its description, MIME type and pixel size, whatever passes a cap is left
// out with a note while the rest of the tags travel, crowded or huge tags cost bounded
// work, a stop is heard during tag work, and memory running out is reported as such.
#include "tags/tag_limits.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode/decode_pipeline.h"
#include "encode/encode_pipeline.h"
#include "engine/note_text.h"
#include "platform/random.h"
#include "tags/wav_tags.h"
#include "tests/support/ogg_reading.h"
#include "tests/support/test_support.h"
#include "tests/tags/tag_files.h"

namespace tonmerle {
namespace {

// The reason a note gives for a value of `bytes` over its cap `limit`: "S MiB, over the
// limit of L MiB".
std::string OverLimitText(uint64_t bytes, uint64_t limit) {
  const std::string text = NoteTextEnglish(
      {.kind = NOTE_OVER_CAP, .subject = {ABOUT_TAGS}, .bytes = bytes, .cap = limit});
  return text.substr(std::string_view("tags not carried: ").size());
}

using namespace tagtest;
using Notes = std::vector<std::string>;

struct Outcome {
  ResultCode result = RESULT_UNFINISHED;
  int32_t detail = DETAIL_NONE;
  Notes notes;
};

Outcome Encode(const fs::path& in, const fs::path& out, TagList extra = {},
               ProgressCallback progress = nullptr, void* context = nullptr) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  item.kind = KIND_ENCODE;
  EncodeOptions options;
  options.carryTags = 1;
  options.extraTags = std::move(extra);
  Outcome run;
  ItemFacts facts;
  EncodeRequest request;
  request.item = &item;
  request.options = &options;
  request.progress = progress;
  request.context = context;
  request.detail = &run.detail;
  request.facts = &facts;
  SeedRandom(99);
  run.result = EncodeOggOpus(&request);
  run.notes = NoteTextsEnglish(facts.notes);
  return run;
}

Outcome Decode(const fs::path& in, const fs::path& out, ProgressCallback progress = nullptr,
               void* context = nullptr) {
  ConversionItem item;
  item.inputPath = in;
  item.outputPath = out;
  DecodeOptions options;
  options.carryTags = 1;
  Outcome run;
  ItemFacts facts;
  DecodeRequest request;
  request.item = &item;
  request.options = &options;
  request.progress = progress;
  request.context = context;
  request.detail = &run.detail;
  request.facts = &facts;
  run.result = DecodeOggOpus(&request);
  run.notes = NoteTextsEnglish(facts.notes);
  return run;
}

// The comment header of an Ogg Opus file we wrote, read back through libogg apart from the
// program's reader.
OpusComments CommentsOf(const fs::path& opus) {
  const test::OggRead read = test::ReadOgg(opus);
  OpusComments comments;
  EXPECT_GE(read.packets.size(), 2u);
  if (read.packets.size() >= 2) {
    const Bytes& packet = read.packets[1].bytes;
    EXPECT_GE(ParseOpusComments(packet.data(), packet.size(), comments), 0);
  }
  return comments;
}

// The METADATA_BLOCK_PICTURE lines opusinfo prints: "TYPE|MIME|DESCRIPTION|WxHxD[/C]|<N
// bytes of image data>".
std::vector<std::string> OpusinfoPictures(const fs::path& opus) {
  const auto run = test::RunCommand({OPUSINFO_PATH, opus.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::vector<std::string> pictures;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "\tMETADATA_BLOCK_PICTURE=";
    if (line.rfind(key, 0) == 0) pictures.push_back(line.substr(key.size()));
  }
  return pictures;
}

// "PREFIXn", built by appending (GCC 12 at -O2 misreads "text" + std::to_string(n)).
std::string Numbered(const char* prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

std::string TitleOf(const TagList& tags) {
  const std::string* title = FindTag(tags, "TITLE");
  return title != nullptr ? *title : "(none)";
}

class TagLimits : public TagFilesTest {
 protected:
  // A picture made by ffmpeg from a colour source: `format` "png" (stored uncompressed,
  // so that its size follows its pixels: about 3 bytes a pixel), "mjpeg" or "gif".
  Bytes Picture(const std::string& name, const std::string& size, const std::string& codec) {
    const fs::path path = dir_ / name;
    std::vector<std::string> command = {FFMPEG_PATH, "-v",    "error", "-y",
                                        "-f",        "lavfi", "-i",    "color=c=teal:s=" + size,
                                        "-frames:v", "1"};
    if (codec == "png") command.insert(command.end(), {"-compression_level", "0"});
    if (codec == "mjpeg") command.insert(command.end(), {"-pix_fmt", "yuvj444p"});
    command.push_back(path.string());
    const auto made = test::RunCommand(command);
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    return test::ReadFileBytes(path);
  }

  // An Ogg Opus file from opusenc with a title, an artist and the picture file given.
  fs::path Opusenc(const std::string& name, const fs::path& picture) {
    const fs::path wav = Write("opusenc-in.wav", PlainWav());
    const fs::path opus = dir_ / name;
    const auto made =
        test::RunCommand({OPUSENC_PATH, "--quiet", "--title", "Title", "--artist", "Artist",
                          "--picture", picture.string(), wav.string(), opus.string()});
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    return opus;
  }

  // Encodes `source` to out.opus, which must convert with exactly `notes`, the title and
  // at most `most` entries; gives the comments written.
  OpusComments EncodeNoting(const fs::path& source, const Notes& notes, const std::string& title,
                            size_t most) {
    const fs::path opus = dir_ / "out.opus";
    const Outcome run = Encode(source, opus);
    EXPECT_EQ(run.result, RESULT_CONVERTED);
    EXPECT_EQ(run.notes, notes);
    OpusComments comments = CommentsOf(opus);
    EXPECT_EQ(TitleOf(comments.tags), title);
    EXPECT_LE(comments.tags.entries.size(), most);
    return comments;
  }

  struct Apic {
    int type;
    std::string mime;
    std::string description;
    const Bytes* data;
  };
  // A WAV file whose ID3v2 tag, written by TagLib, holds a title and these pictures.
  fs::path WavWithPictures(const std::string& name, const std::vector<Apic>& pictures,
                           const std::string& title = "Title") {
    const fs::path path = Write(name, PlainWav());
    TagLib::RIFF::WAV::File file(path.c_str());
    EXPECT_TRUE(file.isValid());
    TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
    id3->setTitle(title);
    for (const Apic& p : pictures) {
      auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
      apic->setMimeType(p.mime);
      apic->setDescription(p.description);
      apic->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
      apic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(p.data->data()),
                                          static_cast<unsigned int>(p.data->size())));
      id3->addFrame(apic);
    }
    EXPECT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2));
    return path;
  }
};

// opusenc's header of some 17.7 MB (a 13 MB cover, over the 16 MiB once allowed) decodes
// with every tag, and the WAV it gives encodes back with the cover beside a second one of
// 7 MB: both travel, with their types and pixel sizes, and nothing is noted.
TEST_F(TagLimits, LargeCoversTravelBothWays) {
  const Bytes cover = Picture("cover.png", "2100x2100", "png");
  ASSERT_GT(cover.size(), 13'000'000u);
  const fs::path opus = Opusenc("opusenc.opus", dir_ / "cover.png");
  ASSERT_GT(fs::file_size(opus), 16u << 20);

  const fs::path wav = dir_ / "decoded.wav";
  const Outcome decoded = Decode(opus, wav);
  ASSERT_EQ(decoded.result, RESULT_CONVERTED);
  EXPECT_EQ(decoded.notes, Notes{});
  TagList tags;
  ASSERT_EQ(ReadWavTags(wav, tags), WAV_TAGS_READ);
  EXPECT_EQ(TitleOf(tags), "Title");
  ASSERT_NE(FindTag(tags, "ARTIST"), nullptr);
  std::vector<TagPicture> pictures = Pictures(tags);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].type, 3u);
  EXPECT_TRUE(pictures[0].data == cover);

  // A back cover of 7 MB beside it, added by TagLib's writer.
  const Bytes back = Picture("back.png", "1530x1530", "png");
  ASSERT_GT(back.size(), 7'000'000u);
  {
    TagLib::RIFF::WAV::File file(wav.c_str());
    auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
    apic->setMimeType("image/png");
    apic->setType(TagLib::ID3v2::AttachedPictureFrame::BackCover);
    apic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(back.data()),
                                        static_cast<unsigned int>(back.size())));
    file.ID3v2Tag()->addFrame(apic);
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2));
  }
  const fs::path again = dir_ / "again.opus";
  const Outcome encoded = Encode(wav, again);
  ASSERT_EQ(encoded.result, RESULT_CONVERTED);
  EXPECT_EQ(encoded.notes, Notes{});
  EXPECT_EQ(
      OpusinfoPictures(again),
      (std::vector<std::string>{
          "3|image/png||2100x2100x24|<" + std::to_string(cover.size()) + " bytes of image data>",
          "4|image/png||1530x1530x24|<" + std::to_string(back.size()) + " bytes of image data>"}));
  EXPECT_EQ(TitleOf(CommentsOf(again).tags), "Title");
}

// A cover over its cap (20 MB, in a header that is within the header cap) is left out
// both ways with a note, and the text tags travel; the item is converted.
TEST_F(TagLimits, CoverOverItsCapIsNotedAndTheTextTravels) {
  const Bytes cover = Picture("huge.png", "2600x2600", "png");
  ASSERT_GT(cover.size(), uint64_t{kMaxTagPictureBytes});
  const std::string note = NoteTextEnglish({.kind = NOTE_OVER_CAP,
                                            .subject = PictureSubject(3),
                                            .bytes = cover.size(),
                                            .cap = kMaxTagPictureBytes});
  EXPECT_TRUE(note.ends_with(" MiB, over the limit of 16 MiB")) << note;

  const fs::path opus = Opusenc("huge.opus", dir_ / "huge.png");
  const fs::path wav = dir_ / "huge.wav";
  const Outcome decoded = Decode(opus, wav);
  ASSERT_EQ(decoded.result, RESULT_CONVERTED);
  // The cap counts the picture block, a few bytes more than the picture file.
  ASSERT_EQ(decoded.notes.size(), 1u);
  EXPECT_EQ(decoded.notes[0].substr(0, 19), "cover not carried: ");
  TagList tags;
  ASSERT_EQ(ReadWavTags(wav, tags), WAV_TAGS_READ);
  EXPECT_EQ(TitleOf(tags), "Title");
  EXPECT_TRUE(Pictures(tags).empty());

  const fs::path source = WavWithPictures("cover.wav", {{3, "image/png", "", &cover}});
  const fs::path encodedPath = dir_ / "cover.opus";
  const Outcome encoded = Encode(source, encodedPath);
  ASSERT_EQ(encoded.result, RESULT_CONVERTED);
  EXPECT_EQ(encoded.notes, Notes{note});
  EXPECT_EQ(TitleOf(CommentsOf(encodedPath).tags), "Title");
  EXPECT_TRUE(OpusinfoPictures(encodedPath).empty());
}

// Pictures of every type travel WAV -> Ogg Opus -> WAV with their description and MIME
// type, and the Ogg Opus file states what opusenc states for the same pictures: the pixel
// size, depth and colours each picture's header gives.
TEST_F(TagLimits, EveryPictureTypeTravelsWithItsSize) {
  const Bytes png = Picture("other.png", "6x4", "png");
  const Bytes jpeg = Picture("front.jpg", "8x4", "mjpeg");
  const Bytes gif = Picture("artist.gif", "10x6", "gif");
  const fs::path wav = WavWithPictures(
      "pictures.wav", {{0, "image/png", "Other picture", &png},
                       {3, "image/jpeg", "", &jpeg},
                       {8, "", "Artist", &gif}});  // no MIME type: the header tells it
  const fs::path opus = dir_ / "pictures.opus";
  ASSERT_EQ(Encode(wav, opus).result, RESULT_CONVERTED);

  const fs::path plain = Write("plain.wav", PlainWav());
  const fs::path reference = dir_ / "reference.opus";
  const auto made = test::RunCommand(
      {OPUSENC_PATH, "--quiet", "--picture",
       "0|image/png|Other picture||" + (dir_ / "other.png").string(), "--picture",
       "3|image/jpeg|||" + (dir_ / "front.jpg").string(), "--picture",
       "8||Artist||" + (dir_ / "artist.gif").string(), plain.string(), reference.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  const std::vector<std::string> expected = OpusinfoPictures(reference);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0].substr(0, expected[0].rfind('|')), "0|image/png|Other picture|6x4x24");
  EXPECT_EQ(OpusinfoPictures(opus), expected);

  const fs::path back = dir_ / "back.wav";
  ASSERT_EQ(Decode(opus, back).result, RESULT_CONVERTED);
  TagList tags;
  ASSERT_EQ(ReadWavTags(back, tags), WAV_TAGS_READ);
  const std::vector<TagPicture> pictures = Pictures(tags);
  ASSERT_EQ(pictures.size(), 3u);
  const struct {
    uint32_t type;
    const char* mime;
    const char* description;
    const Bytes* data;
    uint32_t width, height;
  } wanted[] = {{0, "image/png", "Other picture", &png, 6, 4},
                {3, "image/jpeg", "", &jpeg, 8, 4},
                {8, "image/gif", "Artist", &gif, 10, 6}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pictures[i].type, wanted[i].type);
    EXPECT_EQ(pictures[i].mimeType, wanted[i].mime);
    EXPECT_EQ(pictures[i].description, wanted[i].description);
    EXPECT_TRUE(pictures[i].data == *wanted[i].data);
    EXPECT_EQ(pictures[i].width, wanted[i].width);
    EXPECT_EQ(pictures[i].height, wanted[i].height);
  }
}

// Text tags over a cap on the way in: each is left out with a note, the title still
// travels and the item is converted. The caps hold before TagLib reads anything.
TEST_F(TagLimits, TextOverTheCapsIsLeftOutWithNotes) {
  const std::string big(kMaxTagValueBytes + 1000, 'x');
  const std::string large(900'000, 'y');
  std::vector<std::pair<std::string, std::string>> crowded = {{"INAM", "Title"}};
  for (int i = 0; i < 3000; ++i) crowded.emplace_back("IKEY", Numbered("k", i));
  std::vector<std::pair<std::string, std::string>> heavy = {{"INAM", "Title"}};
  for (const char* id : {"ICMT", "ISBJ", "IKEY", "ITCH", "IENG"}) heavy.emplace_back(id, large);

  // An ID3v2 tag (TagLib's writer) of a title and 3000 TXXX frames, and one of a title
  // and one TXXX frame over the value cap.
  const fs::path manyFrames = Write("frames.wav", PlainWav());
  const fs::path bigFrame = Write("bigframe.wav", PlainWav());
  for (const fs::path& path : {manyFrames, bigFrame}) {
    TagLib::RIFF::WAV::File file(path.c_str());
    TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
    id3->setTitle("Title");
    const int frames = path == manyFrames ? 3000 : 1;
    for (int i = 0; i < frames; ++i) {
      auto* txxx = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
      txxx->setDescription(Numbered("D", i));
      txxx->setText(path == manyFrames ? std::string("v") : big);
      id3->addFrame(txxx);
    }
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2));
  }

  const std::string bigOver = OverLimitText(big.size() + 2, kMaxTagValueBytes);
  struct Case {
    const char* name;
    fs::path file;
    Notes notes;
    size_t most;  // entries the Ogg Opus file may hold at most
  };
  const Case cases[] = {
      {"INFO field over the value cap",
       Write("big.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", "Title"}, {"ICMT", big}}))),
       {"INFO field ICMT not carried: 1.1 MiB, over the limit of 1 MiB"},
       1},
      {"INFO fields over the text total",
       Write("heavy.wav", WithChunks(PlainWav(), RawInfoChunk(heavy))),
       {"INFO field IENG not carried: the text tags together are over the limit"},
       5},
      {"INFO fields over the entry cap",
       Write("crowded.wav", WithChunks(PlainWav(), RawInfoChunk(crowded))),
       // INFO gives a name one value: the others of IKEY are passed over with one note.
       {"tags after the first 1024 not carried: too many entries",
        "KEYWORDS from INFO not carried: another tag of the file gives it"},
       kMaxTagEntries},
      {"ID3v2 frames over the entry cap",
       manyFrames,
       {"tags after the first 1024 not carried: too many entries"},
       kMaxTagEntries},
      {"ID3v2 frame over the value cap", bigFrame, {"ID3 frame TXXX not carried: " + bigOver}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeNoting(c.file, c.notes, "Title", c.most);
  }
}

// FLAC and AIFF sources keep the same caps as WAV: in a FLAC file from the flac tool (and
// mutagen), a comment over the value cap, a second large picture past the pictures' total and the
// comments past the entry cap are left out with notes; in an AIFF file from sox, given an
// ID3v2 tag by TagLib and text chunks, an ID3v2 frame over the value cap likewise, and the
// ID3v2 title wins over the NAME chunk's while ANNO's comment travels. The rest travels, and a stop
// is heard during the tag work.
TEST_F(TagLimits, FlacAndAiffSourcesKeepTheCaps) {
  const std::string big(kMaxTagValueBytes + 1000, 'x');
  const std::string bigOver = OverLimitText(big.size(), kMaxTagValueBytes);
  const fs::path plain = Write("in.wav", PlainWav());
  const fs::path bigText = dir_ / "big.txt";
  ASSERT_TRUE(test::WriteFileBytes(bigText, Bytes(big.begin(), big.end())));
  const Bytes cover = Picture("cover.png", "2100x2100", "png");
  ASSERT_GT(cover.size(), 13'000'000u);
  const auto flac = [&](const std::string& name, std::vector<std::string> arguments) {
    const fs::path path = dir_ / name;
    std::vector<std::string> command = {FLAC_PATH, "--silent", "-f", "-T", "TITLE=Title"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"-o", path.string(), plain.string()});
    const auto made = test::RunCommand(command);
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    return path;
  };
  const fs::path heavyFlac =
      flac("heavy.flac", {"--picture=" + (dir_ / "cover.png").string(),
                          "--picture=0|image/png|other||" + (dir_ / "cover.png").string()});
  // The flac tool takes no comment that large: mutagen adds it.
  const auto added = test::RunCommand({PYTHON3_PATH, "-c",
                                       "import sys, mutagen.flac\n"
                                       "f = mutagen.flac.FLAC(sys.argv[1])\n"
                                       "f['COMMENT'] = open(sys.argv[2]).read()\n"
                                       "f.save()\n",
                                       heavyFlac.string(), bigText.string()});
  ASSERT_EQ(added.exitStatus, 0) << added.output;
  std::vector<std::string> crowded;
  for (int i = 0; i < 1100; ++i) crowded.insert(crowded.end(), {"-T", Numbered("K=", i)});
  const fs::path crowdedFlac = flac("crowded.flac", crowded);

  // sox's AIFF, an ID3v2 tag from TagLib, then NAME and ANNO chunks after the others.
  const fs::path aiff = dir_ / "in.aiff";
  const auto made = test::RunCommand({SOX_PATH, plain.string(), aiff.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  {
    TagLib::RIFF::AIFF::File file(aiff.c_str());
    ASSERT_TRUE(file.isValid());
    file.tag()->setTitle("Id3 Title");
    file.tag()->setArtist("Artist");
    auto* txxx = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    txxx->setDescription("Big");
    txxx->setText(big);
    file.tag()->addFrame(txxx);
    ASSERT_TRUE(file.save());
  }
  Bytes bytes = test::ReadFileBytes(aiff);
  const auto chunk = [&bytes](const char* id, const std::string& body) {
    bytes.insert(bytes.end(), id, id + 4);
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<unsigned char>(body.size() >> shift));
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) bytes.push_back(0);
  };
  chunk("NAME", "Title");
  chunk("ANNO", "Note");  // libsndfile refuses an AIFF file whose ANNO is large
  const auto form = static_cast<uint32_t>(bytes.size() - 8);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(form >> (24 - 8 * i));
  ASSERT_TRUE(test::WriteFileBytes(aiff, bytes));

  struct Case {
    const char* name;
    fs::path file;
    Notes notes;
    const char* title;
    size_t pictures;
    size_t most;  // entries the Ogg Opus file may hold at most
  };
  const Case cases[] = {
      {"FLAC: a comment over its cap, pictures over their total",
       heavyFlac,
       {"tag COMMENT not carried: " + bigOver,
        "picture of type 0 not carried: the pictures together are over the limit"},
       "Title",
       1,
       2},
      {"FLAC: comments over the entry cap",
       crowdedFlac,
       {"tags after the first 1024 not carried: too many entries"},
       "Title",
       0,
       kMaxTagEntries},
      {"AIFF: an ID3v2 frame over the value cap",
       aiff,
       {"ID3 frame TXXX not carried: " + bigOver,
        "TITLE from AIFF not carried: another tag of the file gives it"},
       "Id3 Title",
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpusComments comments = EncodeNoting(c.file, c.notes, c.title, c.most);
    if (c.file == aiff) {
      ASSERT_NE(FindTag(comments.tags, "COMMENT"), nullptr);
      EXPECT_EQ(*FindTag(comments.tags, "COMMENT"), "Note");
    }
    EXPECT_EQ(OpusinfoPictures(dir_ / "out.opus").size(), c.pictures);
  }

  const ProgressCallback stopAtOnce = [](uint32_t, uint32_t, void*) -> int32_t { return 0; };
  for (const fs::path& source : {heavyFlac, aiff}) {
    SCOPED_TRACE(source.filename().string());
    EXPECT_EQ(Encode(source, dir_ / "stopped.opus", {}, stopAtOnce).result, RESULT_STOPPED);
    EXPECT_FALSE(fs::exists(dir_ / "stopped.opus"));
  }
}

// A comment header of 200000 comments (in opusenc's own header, rebuilt around them)
// brings its first kMaxTagEntries with a note; an empty comment counts for nothing.
TEST_F(TagLimits, CrowdedCommentHeaderKeepsItsFirstEntries) {
  const fs::path plain = Write("in.wav", PlainWav());
  const fs::path opus = dir_ / "plain.opus";
  ASSERT_EQ(Encode(plain, opus).result, RESULT_CONVERTED);
  Bytes header = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 1, 0, 0, 0, 'v'};
  const uint32_t count = 200'001;
  PutLe32(header, count + 100'000);
  const auto add = [&header](const std::string& text) {
    PutLe32(header, static_cast<uint32_t>(text.size()));
    header.insert(header.end(), text.begin(), text.end());
  };
  add("TITLE=Title");
  for (uint32_t i = 1; i < count; ++i) add(Numbered("A=", static_cast<int>(i)));
  for (int i = 0; i < 100'000; ++i) add("");
  // The packets of the file with the header swapped, written through libogg.
  test::OggRead read = test::ReadOgg(opus);
  ogg_stream_state writing;
  ogg_stream_init(&writing, static_cast<int>(read.pages[0].serial));
  Bytes output;
  ogg_page page;
  for (test::OggPacketRead& packet : read.packets) {
    if (packet.number == 1) packet.bytes = header;
    ogg_packet copy{packet.bytes.data(), static_cast<long>(packet.bytes.size()),
                    packet.bos,          packet.eos,
                    packet.granule,      packet.number};
    ogg_stream_packetin(&writing, &copy);
    while ((packet.number <= 1 ? ogg_stream_flush(&writing, &page)
                               : ogg_stream_pageout(&writing, &page)) != 0) {
      output.insert(output.end(), page.header, page.header + page.header_len);
      output.insert(output.end(), page.body, page.body + page.body_len);
    }
  }
  while (ogg_stream_flush(&writing, &page) != 0) {
    output.insert(output.end(), page.header, page.header + page.header_len);
    output.insert(output.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&writing);
  const fs::path crowded = Write("crowded.opus", output);

  const fs::path wav = dir_ / "crowded.wav";
  const Outcome run = Decode(crowded, wav);
  ASSERT_EQ(run.result, RESULT_CONVERTED);
  EXPECT_EQ(run.notes, Notes{"tags after the first 1024 not carried: too many entries"});
  TagList tags;
  ASSERT_EQ(ReadWavTags(wav, tags), WAV_TAGS_READ);
  EXPECT_EQ(TitleOf(tags), "Title");
  EXPECT_EQ(tags.entries.size(), size_t{kMaxTagEntries});
}

// A stop asked for at the first report ends the item before any output is made: the
// first report comes during the tag work, not after it.
TEST_F(TagLimits, StopIsHeardDuringTagWork) {
  struct Watch {
    fs::path folder;
    int calls = 0;
    std::vector<std::string> namesAtFirstCall;
  };
  const ProgressCallback stopAtOnce = [](uint32_t, uint32_t, void* context) -> int32_t {
    auto* watch = static_cast<Watch*>(context);
    if (watch->calls++ == 0) {
      for (const auto& entry : fs::directory_iterator(watch->folder)) {
        watch->namesAtFirstCall.push_back(entry.path().filename().string());
      }
    }
    return 0;
  };
  const fs::path folder = dir_ / "work";
  fs::create_directory(folder);
  const fs::path wav = folder / "in.wav";
  ASSERT_TRUE(test::WriteFileBytes(
      wav, WithChunks(PlainWav(), RawInfoChunk({{"INAM", "Title"}, {"IART", "Artist"}}))));
  const fs::path opus = folder / "in.opus";
  ASSERT_EQ(Encode(wav, opus).result, RESULT_CONVERTED);
  fs::remove(wav);

  Watch encodeWatch{folder, 0, {}};
  fs::rename(opus, dir_ / "keep.opus");
  ASSERT_TRUE(test::WriteFileBytes(
      wav, WithChunks(PlainWav(), RawInfoChunk({{"INAM", "Title"}, {"IART", "Artist"}}))));
  EXPECT_EQ(Encode(wav, opus, {}, stopAtOnce, &encodeWatch).result, RESULT_STOPPED);
  EXPECT_EQ(encodeWatch.namesAtFirstCall, std::vector<std::string>{"in.wav"});
  EXPECT_FALSE(fs::exists(opus));

  fs::remove(wav);
  fs::rename(dir_ / "keep.opus", opus);
  Watch decodeWatch{folder, 0, {}};
  EXPECT_EQ(Decode(opus, wav, stopAtOnce, &decodeWatch).result, RESULT_STOPPED);
  EXPECT_EQ(decodeWatch.namesAtFirstCall, std::vector<std::string>{"in.opus"});
  EXPECT_FALSE(fs::exists(wav));
}

// Memory running out during tag work, under an address-space limit in a child process,
// fails the item as out of memory (RESULT_CONVERT with ENOMEM), never as refused settings
// and never as a silent conversion without the tags. Sanitizer builds map far more
// address space than any limit would leave, so the test runs in plain builds only.
TEST_F(TagLimits, MemoryRunningOutIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not work under a sanitizer";
#else
  const Bytes cover = Picture("cover.png", "2300x2300", "png");
  ASSERT_LT(cover.size(), uint64_t{kMaxTagPictureBytes});
  const fs::path wav = WavWithPictures("cover.wav", {{3, "image/png", "", &cover}});
  const fs::path opus = dir_ / "cover.opus";
  // Enough room for the program and an untagged encode, not for the cover's copies.
  const auto VirtualBytes = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0ull;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{VirtualBytes() + (24u << 20), VirtualBytes() + (24u << 20)};
    setrlimit(RLIMIT_AS, &limit);
    const Outcome run = Encode(wav, opus);
    _exit(run.result == RESULT_CONVERT && run.detail == ENOMEM ? 0
          : run.result == RESULT_CONVERTED                     ? 1
                                                               : 2 + run.result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: converted, else 2 + the result";
  EXPECT_FALSE(fs::exists(opus));
#endif
}

// A value over its cap is told with its size and the cap, the size rounded up and the cap
// down, so that the size shown is always the larger.
TEST(OverLimitText, GivesTheSizeAndTheLimit) {
  const struct {
    uint64_t bytes;
    uint64_t limit;
    const char* text;
  } cases[] = {
      {uint64_t{kMaxTagPictureBytes} + 1, kMaxTagPictureBytes,
       "16.1 MiB, over the limit of 16 MiB"},
      {20'300'000, kMaxTagPictureBytes, "19.4 MiB, over the limit of 16 MiB"},
      {uint64_t{kMaxTagValueBytes} + 1, kMaxTagValueBytes, "1.1 MiB, over the limit of 1 MiB"},
      {40'000'000, kMaxTagChunkBytes, "38.2 MiB, over the limit of 28 MiB"},
      {3'000'000, 2'500'000, "2.9 MiB, over the limit of 2.3 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(OverLimitText(c.bytes, c.limit), c.text);
}

}  // namespace
}  // namespace tonmerle
