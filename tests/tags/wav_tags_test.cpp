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

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kJapaneseTitle = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";      // 日本語
const std::string kCafe = "caf\xC3\xA9";                                        // café
const std::string kAlbum = "\xE3\x82\xA2\xE3\x83\xAB\xE3\x83\x90\xE3\x83\xA0";  // アルバム

// Text entries sorted (TagLib's property map has its own order); pictures left out.
Pairs TextPairs(const TagList& tags) {
  Pairs pairs;
  for (const TagEntry& e : tags.entries) {
    if (e.name != kPictureTagName) pairs.emplace_back(e.name, e.value);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<TagPicture> Pictures(const TagList& tags) {
  std::vector<TagPicture> pictures;
  for (const TagEntry& e : tags.entries) {
    if (e.name != kPictureTagName) continue;
    TagPicture picture;
    EXPECT_EQ(DecodePictureComment(e.value, picture), 1);
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes PlainWav() { return test::MakeWav(test::WavSpec{2, 44100, 1}, 441, test::Sine(440, 44100)); }

// `chunks` after the data chunk, the RIFF size grown to match.
Bytes WithChunks(Bytes wav, const Bytes& chunks) {
  wav.insert(wav.end(), chunks.begin(), chunks.end());
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
  return wav;
}

// A LIST/INFO chunk of raw fields, as a Windows tool in a Japanese locale writes it.
Bytes RawInfoChunk(const std::vector<std::pair<std::string, std::string>>& fields) {
  Bytes body = {'I', 'N', 'F', 'O'};
  for (const auto& [id, text] : fields) {
    body.insert(body.end(), id.begin(), id.end());
    PutLe32(body, static_cast<uint32_t>(text.size() + 1));
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0);
    if (body.size() % 2 != 0) body.push_back(0);
  }
  Bytes chunk = {'L', 'I', 'S', 'T'};
  PutLe32(chunk, static_cast<uint32_t>(body.size()));
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

// The chunk ids after the "WAVE" form type, walking the sizes and pad bytes.
std::vector<std::string> ChunkIds(const Bytes& wav) {
  std::vector<std::string> ids;
  size_t p = 12;
  while (p + 8 <= wav.size()) {
    ids.emplace_back(wav.begin() + static_cast<std::ptrdiff_t>(p),
                     wav.begin() + static_cast<std::ptrdiff_t>(p + 4));
    const uint32_t size = wav[p + 4] | (wav[p + 5] << 8) | (wav[p + 6] << 16) |
                          (static_cast<uint32_t>(wav[p + 7]) << 24);
    p += 8 + size + (size & 1);
  }
  EXPECT_EQ(p, wav.size()) << "chunks do not end with the file";
  return ids;
}

// ffprobe's format tags, lower-case keys as it names them.
std::map<std::string, std::string> ProbeTags(const fs::path& file) {
  const auto run = test::RunCommand({FFPROBE_PATH, "-v", "error", "-show_entries", "format_tags",
                                     "-of", "default=noprint_wrappers=1", file.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::map<std::string, std::string> tags;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.rfind("TAG:", 0) != 0 || equals == std::string::npos) continue;
    std::string key = line.substr(4, equals - 4);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    tags.emplace(key, line.substr(equals + 1));
  }
  return tags;
}

class WavTags : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(test::WriteFileBytes(path, bytes));
    return path;
  }

  // A small PNG made by ffmpeg.
  Bytes Png(const std::string& colour) {
    const fs::path path = dir_ / (colour + ".png");
    const auto run =
        test::RunCommand({FFMPEG_PATH, "-v", "error", "-y", "-f", "lavfi", "-i",
                          "color=c=" + colour + ":s=6x5", "-frames:v", "1", path.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return test::ReadFileBytes(path);
  }

  test::TempDir dir_;
};

TEST_F(WavTags, ReadRenderAndReadBackOnRealFiles) {
  // ffmpeg writes a LIST/INFO chunk in UTF-8 (and its own name as ISFT).
  const fs::path ffmpegWav = dir_ / "ffmpeg.wav";
  const auto made = test::RunCommand({FFMPEG_PATH,
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:duration=0.1",
                                      "-metadata",
                                      "title=" + kJapaneseTitle,
                                      "-metadata",
                                      "artist=Artist",
                                      "-metadata",
                                      "album=" + kAlbum,
                                      "-metadata",
                                      "date=2024-05-01",
                                      "-metadata",
                                      "genre=Rock",
                                      "-metadata",
                                      "track=3",
                                      "-metadata",
                                      "comment=Hello",
                                      ffmpegWav.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;

  // INFO in CP932 and in Latin-1 beside UTF-8, with ITRK for the track.
  const fs::path cp932Wav =
      Write("cp932.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", "\x93\xFA\x96\x7B\x8C\xEA"},
                                                              {"IART", "caf\xE9"},
                                                              {"IPRD", kAlbum},
                                                              {"ITRK", "7"},
                                                              {"ISFT", "Some Editor"}})));

  // ID3v2 in an "ID3 " chunk written by TagLib's file writer: text frames, a front cover
  // that travels and a back cover that does not.
  const Bytes frontPng = Png("red");
  const fs::path id3Wav = Write("id3.wav", PlainWav());
  {
    TagLib::RIFF::WAV::File file(id3Wav.c_str());
    ASSERT_TRUE(file.isValid());
    TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
    id3->setTitle(TagLib::String(kJapaneseTitle, TagLib::String::UTF8));
    id3->setArtist("Artist");
    auto* albumArtist = new TagLib::ID3v2::TextIdentificationFrame("TPE2", TagLib::String::UTF8);
    albumArtist->setText("Band");
    id3->addFrame(albumArtist);
    for (const auto& [type, bytes] :
         {std::pair{TagLib::ID3v2::AttachedPictureFrame::FrontCover, frontPng},
          std::pair{TagLib::ID3v2::AttachedPictureFrame::BackCover, Png("blue")}}) {
      auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
      apic->setMimeType("image/png");
      apic->setType(type);
      apic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<unsigned int>(bytes.size())));
      id3->addFrame(apic);
    }
    ASSERT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2));
  }

  const fs::path plainWav = Write("plain.wav", PlainWav());

  struct Case {
    const char* name;
    fs::path file;
    Pairs text;
    size_t pictures;
  };
  const Case cases[] = {
      {"ffmpeg",
       ffmpegWav,
       {{"ALBUM", kAlbum},
        {"ARTIST", "Artist"},
        {"COMMENT", "Hello"},
        {"DATE", "2024-05-01"},
        {"GENRE", "Rock"},
        {"TITLE", kJapaneseTitle},
        {"TRACKNUMBER", "3"}},
       0},
      {"cp932 and latin-1 INFO",
       cp932Wav,
       {{"ALBUM", kAlbum}, {"ARTIST", kCafe}, {"TITLE", kJapaneseTitle}, {"TRACKNUMBER", "7"}},
       0},
      {"ID3v2 with covers",
       id3Wav,
       {{"ALBUMARTIST", "Band"}, {"ARTIST", "Artist"}, {"TITLE", kJapaneseTitle}},
       1},
      {"no tags", plainWav, {}, 0},
  };
  for (const Case& c : cases) {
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
    EXPECT_EQ(ids.back() == "id3 ", c.pictures != 0 || FindTag(tags, "ALBUMARTIST") != nullptr);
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
    EXPECT_EQ(file.InfoTag()->artist().to8Bit(true), *FindTag(tags, "ARTIST"));
    EXPECT_EQ(file.InfoTag()->title().to8Bit(true), *FindTag(tags, "TITLE"));
    const auto probed = ProbeTags(out);
    EXPECT_EQ(probed.count("title") ? probed.at("title") : "", *FindTag(tags, "TITLE"));
    EXPECT_EQ(probed.count("artist") ? probed.at("artist") : "", *FindTag(tags, "ARTIST"));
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
      {"standard fields", {{"TITLE", "T"}, {"DATE", "2001"}}, {"fmt ", "data", "LIST"}},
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

}  // namespace
}  // namespace tonmerle
