// WAV tags on real files: written by ffmpeg, a hand-built INFO chunk in CP932 and
// Latin-1, an ID3v2 chunk with a front cover written by TagLib's own file writer, and a
// file without tags. Each is read, rendered into chunks after the data of a fresh WAV
// file, and read back by us, by TagLib and by ffprobe.
#include "tags/wav_tags.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tags/vorbis_comment.h"
#include "tests/support/test_support.h"
#include "tests/tags/tag_files.h"

namespace tonmerle {
namespace {

using namespace tagtest;

class WavTags : public TagFilesTest {};

TEST_F(WavTags, ReadRenderAndReadBackOnRealFiles) {
  const std::vector<TaggedInput> cases = TaggedInputs();
  const Bytes& frontPng = frontPng_;
  for (const TaggedInput& c : cases) {
    SCOPED_TRACE(c.name);
    TagList tags;
    ASSERT_EQ(ReadWavTags(c.file, tags), WAV_TAGS_READ);
    EXPECT_EQ(TextPairs(tags), c.text);
    const auto pictures = Pictures(tags);
    ASSERT_EQ(pictures.size(), c.pictures);
    if (c.pictures != 0) {
      EXPECT_EQ(pictures[0].type, 3u);
      EXPECT_EQ(pictures[0].mimeType, "image/png");
      EXPECT_TRUE(pictures[0].data == frontPng);
      // The pixel size comes from the picture's own header (ffmpeg evens out the 6x5 asked).
      EXPECT_EQ(pictures[0].width, 6u);
      EXPECT_EQ(pictures[0].height, 4u);
      EXPECT_EQ(pictures[1].type, 4u);
    }

    // Rendered after the data of a fresh file and read back: the same list.
    Bytes chunks;
    const int32_t rendered = RenderWavTagChunks(tags, chunks);
    ASSERT_EQ(rendered, static_cast<int32_t>(chunks.size()));
    const fs::path out = Write("out.wav", WithChunks(PlainWav(), chunks));
    if (tags.entries.empty()) {
      EXPECT_EQ(rendered, 0);
      continue;
    }
    const auto ids = ChunkIds(test::ReadFileBytes(out));
    const bool notAscii =
        std::any_of(tags.entries.begin(), tags.entries.end(), [](const TagEntry& e) {
          return std::any_of(e.value.begin(), e.value.end(), [](char ch) { return ch & 0x80; });
        });
    EXPECT_EQ(ids.back() == "id3 ", c.pictures != 0 || FindTag(tags, "ALBUMARTIST") != nullptr ||
                                        notAscii || FindTag(tags, "TIME_REFERENCE") != nullptr);
    TagList back;
    ASSERT_EQ(ReadWavTags(out, back), WAV_TAGS_READ);
    EXPECT_EQ(TextPairs(back), c.text);
    const auto picturesBack = Pictures(back);
    ASSERT_EQ(picturesBack.size(), c.pictures);
    if (c.pictures != 0) {
      EXPECT_TRUE(picturesBack[0].data == frontPng);
    }

    // TagLib on its own reads the INFO chunk; ffprobe reads the standard fields.
    TagLib::RIFF::WAV::File file(out.c_str(), false);
    ASSERT_TRUE(file.isValid());
    ASSERT_TRUE(file.hasInfoTag());
    const auto valueOf = [&tags](const char* name) {
      const std::string* value = FindTag(tags, name);
      return value != nullptr ? *value : std::string();
    };
    EXPECT_EQ(file.InfoTag()->artist().to8Bit(true), valueOf("ARTIST"));
    EXPECT_EQ(file.InfoTag()->title().to8Bit(true), valueOf("TITLE"));
    const auto probed = ProbeTags(out);
    EXPECT_EQ(probed.count("title") ? probed.at("title") : "", valueOf("TITLE"));
    EXPECT_EQ(probed.count("artist") ? probed.at("artist") : "", valueOf("ARTIST"));
    if (const std::string* album = FindTag(tags, "ALBUM")) {
      EXPECT_EQ(probed.count("album") ? probed.at("album") : "", *album);
    }
  }
}

// What goes where: standard fields in INFO only; a field INFO has no place for, a name
// twice or a picture add an "id3 " chunk that holds everything, and readers see it.
TEST_F(WavTags, RenderedChunksChooseInfoAndId3AsNeeded) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"standard fields",
       {{"TITLE", "T"}, {"DATE", "2001"}, {"TRACKNUMBER", "4"}},
       {"fmt ", "data", "LIST"}},
      {"odd lengths", {{"TITLE", "Ab"}, {"ARTIST", "xyz"}}, {"fmt ", "data", "LIST"}},
      {"an unknown name", {{"TITLE", "T"}, {"MOOD", "calm"}}, {"fmt ", "data", "LIST", "id3 "}},
      {"a repeated name", {{"ARTIST", "A"}, {"ARTIST", "B"}}, {"fmt ", "data", "LIST", "id3 "}},
      {"only the encoder", {{"ENCODER", "opusenc"}}, {"fmt ", "data"}},
      {"only unknown names", {{"MOOD", "calm"}}, {"fmt ", "data", "id3 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagList tags;
    for (const auto& [name, value] : c.pairs) ASSERT_EQ(AddTag(tags, name, value), TAG_EDIT_OK);
    Bytes chunks;
    ASSERT_GE(RenderWavTagChunks(tags, chunks), 0);
    const fs::path out = Write("out.wav", WithChunks(PlainWav(), chunks));
    EXPECT_EQ(ChunkIds(test::ReadFileBytes(out)), c.ids);
    TagList back;
    ASSERT_EQ(ReadWavTags(out, back), WAV_TAGS_READ);
    TagList expected = tags;
    RemoveTag(expected, "ENCODER");
    EXPECT_EQ(TextPairs(back), TextPairs(expected));
  }

  // ffprobe sees the ID3v2 fields and the picture as an attached picture stream.
  TagList tags;
  AddTag(tags, "TITLE", kJapaneseTitle);
  AddTag(tags, "ALBUMARTIST", "Band");
  TagPicture cover;
  cover.mimeType = "image/png";
  cover.data = Png("green");
  std::string text;
  ASSERT_EQ(EncodePictureComment(cover, text), 1);
  AddTag(tags, kPictureTagName, text);
  Bytes chunks;
  ASSERT_GT(RenderWavTagChunks(tags, chunks), 0);
  const fs::path out = Write("cover.wav", WithChunks(PlainWav(), chunks));
  // ffmpeg takes the text from INFO when a file has both (it discards the ID3v2 text
  // then); TagLib reads the ID3v2 tag with the field that INFO cannot hold.
  const auto probed = ProbeTags(out);
  EXPECT_EQ(probed.count("title") ? probed.at("title") : "", kJapaneseTitle);
  TagLib::RIFF::WAV::File file(out.c_str(), false);
  ASSERT_TRUE(file.hasID3v2Tag());
  EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), kJapaneseTitle);
  EXPECT_EQ(file.ID3v2Tag()->properties()["ALBUMARTIST"].toString().to8Bit(true), "Band");
  EXPECT_EQ(file.ID3v2Tag()->frameListMap()["APIC"].size(), 1u);
  const auto streams = test::RunCommand({FFPROBE_PATH, "-v", "error", "-show_entries",
                                         "stream=codec_name:stream_disposition=attached_pic", "-of",
                                         "default=noprint_wrappers=1", out.string()});
  EXPECT_NE(streams.output.find("codec_name=png"), std::string::npos) << streams.output;
  EXPECT_NE(streams.output.find("DISPOSITION:attached_pic=1"), std::string::npos) << streams.output;
}

// The "id3 " chunk whose pictures are written here holds the tag TagLib renders for the
// same entries, byte for byte, whatever the picture's description, MIME type and type; a
// damaged picture is left out with a note. Rendered from tags that are used up, each
// picture's comment is let go on the way, and the chunks are the same.
TEST_F(WavTags, PicturesAreWrittenAsTagLibWritesThem) {
  struct Picture {
    uint32_t type;
    std::string mimeType;
    std::string description;
    size_t bytes;
  };
  struct Case {
    const char* name;
    Pairs text;
    std::vector<Picture> pictures;
    bool damaged;
  };
  const Case cases[] = {
      {"a cover alone", {}, {{3, "image/png", "", 5000}}, false},
      {"text and two pictures",
       {{"TITLE", kJapaneseTitle}, {"MOOD", "calm"}},
       {{3, "image/jpeg", "front", 70'001}, {4, "image/png", "\xE8\xA1\xA8\xE7\xB4\x99", 3}},
       false},
      {"a type past 20, a MIME type beyond Latin-1",
       {{"ARTIST", "A"}},
       {{25, "image/\xE2\x82\xAC", "d\xC3\xA9", 10}},
       false},
      {"a damaged picture beside a good one", {{"TITLE", "T"}}, {{3, "image/png", "", 100}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagList tags;
    TagLib::ID3v2::Tag reference;
    TagLib::PropertyMap properties;
    for (const auto& [name, value] : c.text) {
      ASSERT_EQ(AddTag(tags, name, value), TAG_EDIT_OK);
      properties[name].append(TagLib::String(value, TagLib::String::UTF8));
    }
    reference.setProperties(properties);
    if (c.damaged) {
      ASSERT_EQ(AddTag(tags, kPictureTagName, "AAAAAw=="), TAG_EDIT_OK);
    }
    for (const Picture& p : c.pictures) {
      TagPicture picture;
      picture.type = p.type;
      picture.mimeType = p.mimeType;
      picture.description = p.description;
      for (size_t i = 0; i < p.bytes; ++i)
        picture.data.push_back(static_cast<unsigned char>(i * 31));
      std::string text;
      ASSERT_EQ(EncodePictureComment(picture, text), 1);
      ASSERT_EQ(AddTag(tags, kPictureTagName, text), TAG_EDIT_OK);
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setTextEncoding(TagLib::String::UTF8);
      frame->setMimeType(TagLib::String(p.mimeType, TagLib::String::UTF8));
      frame->setDescription(TagLib::String(p.description, TagLib::String::UTF8));
      frame->setType(p.type <= 20 ? static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type)
                                  : TagLib::ID3v2::AttachedPictureFrame::Other);
      frame->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(picture.data.data()),
                                           static_cast<unsigned int>(picture.data.size())));
      reference.addFrame(frame);
    }
    const TagLib::ByteVector expected = reference.render(TagLib::ID3v2::v4);

    std::vector<Note> notes;
    TagWork work{&notes};
    Bytes chunks;
    ASSERT_GT(RenderWavTagChunks(tags, chunks, &work), 0);
    const auto id3 =
        std::search(chunks.begin(), chunks.end(), std::begin("id3 "), std::begin("id3 ") + 4);
    ASSERT_NE(id3, chunks.end());
    const Bytes tag(id3 + 8, id3 + 8 + (id3[4] | id3[5] << 8 | id3[6] << 16 | id3[7] << 24));
    EXPECT_TRUE(tag == Bytes(expected.begin(), expected.end()))
        << tag.size() << " bytes, " << expected.size() << " expected";
    if (c.damaged) {
      const Note damaged{.kind = NOTE_PICTURE_DAMAGED, .subject = PictureSubject(3)};
      EXPECT_EQ(notes, std::vector<Note>{damaged});
    } else {
      EXPECT_TRUE(notes.empty());
    }

    Bytes usedUpChunks;
    TagList usedUp = tags;
    ASSERT_GT(RenderWavTagChunks(std::move(usedUp), usedUpChunks), 0);
    EXPECT_TRUE(usedUpChunks == chunks);
    for (const TagEntry& e : usedUp.entries) {
      if (e.name == kPictureTagName) {
        EXPECT_TRUE(e.value.empty());
      }
    }
  }
}

TEST_F(WavTags, FilesThatAreNotWavGiveNoTags) {
  TagList tags;
  AddTag(tags, "TITLE", "left over");
  EXPECT_EQ(ReadWavTags(dir_ / "missing.wav", tags), WAV_TAGS_NOT_WAV);
  EXPECT_TRUE(tags.entries.empty());
  const Bytes wav = PlainWav();
  // A RIFF WAVE file cut inside its first chunk: no tags, and nothing read past its end.
  const fs::path cut = Write("cut.wav", Bytes(wav.begin(), wav.begin() + 20));
  EXPECT_EQ(ReadWavTags(cut, tags), WAV_TAGS_READ);
  EXPECT_TRUE(tags.entries.empty());
  const fs::path text = Write("text.wav", Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ReadWavTags(text, tags), WAV_TAGS_NOT_WAV);
  // An INFO chunk whose field runs past the chunk's end keeps what came before it.
  Bytes broken = RawInfoChunk({{"INAM", "Title"}, {"IART", "Artist"}});
  broken[broken.size() - 10] = 0x7F;  // IART's size byte
  const fs::path damaged = Write("damaged.wav", WithChunks(PlainWav(), broken));
  ASSERT_EQ(ReadWavTags(damaged, tags), WAV_TAGS_READ);
  EXPECT_EQ(TextPairs(tags), (Pairs{{"TITLE", "Title"}}));
}

// Each chunk of a file that tells of the recording and is not carried is named in one
// note, however often it stands in the file; the chunks that only describe or pad the
// audio are not mentioned, and neither are the tags carried.
TEST_F(WavTags, ChunksNotCarriedAreNamedOnce) {
  const auto chunk = [](const char* id, Bytes body) {
    Bytes out(id, id + 4);
    PutLe32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) out.push_back(0);
    return out;
  };
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  Bytes chunks;
  // iXML and axml are carried (as comments), so they are not named.
  for (const Bytes& c :
       {chunk("smpl", Bytes(36, 0)), chunk("PEAK", Bytes(24, 0)), chunk("JUNK", Bytes(28, 0)),
        chunk("iXML", text("<BWFXML><SCENE>4</SCENE></BWFXML>")), chunk("axml", text("<x/>")),
        chunk("cart", Bytes(2048, ' ')), RawInfoChunk({{"INAM", "Take"}}),
        chunk("inst", Bytes(7, 0)), chunk("smpl", Bytes(36, 0)),
        chunk("LIST", Bytes{'e', 'x', 'i', 'f', 'e', 'v', 'e', 'r', 1, 0, 0, 0, '1', 0}),
        chunk("acid", Bytes(24, 0)), chunk("fact", Bytes(4, 0)), chunk("pad ", Bytes(3, 0))}) {
    chunks.insert(chunks.end(), c.begin(), c.end());
  }
  const fs::path file = Write("recorder.wav", WithChunks(PlainWav(), chunks));
  std::vector<Note> notes;
  TagWork work{&notes};
  TagList tags;
  ASSERT_EQ(ReadWavTags(file, tags, 0, 0, &work), WAV_TAGS_READ);
  EXPECT_EQ(TextPairs(tags), (Pairs{{"AXML_CHUNK", "<x/>"},
                                    {"IXML_CHUNK", "<BWFXML><SCENE>4</SCENE></BWFXML>"},
                                    {"SCENE", "4"},
                                    {"TITLE", "Take"}}));
  std::vector<std::string> named;
  for (const Note& note : notes) {
    EXPECT_EQ(note.kind, NOTE_CHUNK_NOT_READ);
    EXPECT_EQ(note.subject.about, ABOUT_CHUNK);
    named.push_back(note.subject.name);
  }
  EXPECT_EQ(named, (std::vector<std::string>{"smpl", "cart", "inst", "LIST/exif", "acid"}));
}

}  // namespace
}  // namespace tonmerle
