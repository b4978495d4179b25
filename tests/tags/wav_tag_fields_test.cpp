// The fields of WAV tags, read from files real tools wrote and checked by readers of their
// own: the code page of INFO texts, the INFO ids beyond the common ten, BWF "bext" chunks
// (ffmpeg and libsndfile), RF64 files, and what we write (ID3v2 beside INFO for text that
// is not ASCII, the track number twice, the track total in TRCK) as exiftool, mediainfo
// and ffprobe read it.
#include <gtest/gtest.h>
#include <iconv.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/note_text.h"
#include "tags/code_page.h"
#include "tags/wav_tags.h"
#include "tests/support/test_support.h"
#include "tests/tags/tag_files.h"

namespace tonmerle {
namespace {

using namespace tagtest;

// `utf8` in the code page `to` (the test's own conversion, through iconv).
std::string Encoded(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8;
  std::string out(utf8.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1)) << utf8;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

bool HasNote(const std::vector<std::string>& notes, const std::string& part) {
  return std::any_of(notes.begin(), notes.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& n : notes) text += n + "\n";
  return text;
}

class WavTagFields : public TagFilesTest {
 protected:
  // Reads `file` with the code page `charset` (empty: decided); the notes in `notes`.
  TagList Read(const fs::path& file, std::vector<std::string>* notes = nullptr,
               const std::string& charset = {}) {
    std::vector<Note> read;
    TagWork work{&read};
    TagList tags;
    EXPECT_EQ(ReadWavTags(file, tags, 0, 0, &work, charset), WAV_TAGS_READ);
    if (notes != nullptr) *notes = NoteTextsEnglish(read);
    return tags;
  }
};

// Names a Western and a Japanese Windows tool write in their own code page: each is read
// back as written, alone in its chunk (the hardest case) and with others of its kind.
TEST_F(WavTagFields, InfoCodePageIsDecidedForTheWholeChunk) {
  struct Name {
    std::string text;
    const char* codePage;
  };
  const std::vector<Name> names = {
      {"Mot\xC3\xB6rhead", "CP1252"},
      {"Sigur R\xC3\xB3s", "CP1252"},
      {"Ma\xC3\xB1"
       "ana",
       "CP1252"},
      {"R\xC3\xB8yksopp", "CP1252"},
      {"\xC3\x93lafur", "CP1252"},
      {"\xC3\x87"
       "a",
       "CP1252"},
      {"Fran\xC3\xA7oise", "CP1252"},
      {"Bj\xC3\xB6rk", "CP1252"},
      {"Sin\xC3\xA9"
       "ad",
       "CP1252"},
      {"\xE5\xAE\xAE\xE5\x9F\x8E\xE9\x81\x93\xE9\x9B\x84", "CP932"},  // 宮城道雄
      {"\xE3\x82\xBD\xE3\x83\xBC\xE3\x82\xB9", "CP932"},              // ソース
      {"\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85", "CP932"},  // ｶﾀｶﾅ
  };
  for (const Name& name : names) {
    SCOPED_TRACE(name.text);
    const std::string bytes = Encoded(name.text, name.codePage);
    ASSERT_NE(bytes, name.text);
    std::vector<std::string> notes;
    const TagList alone =
        Read(Write("one.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", bytes}}))), &notes);
    EXPECT_EQ(TextPairs(alone), (Pairs{{"TITLE", name.text}}));
    EXPECT_TRUE(HasNote(notes, std::string("INFO text read as ") + name.codePage)) << Joined(notes);
    // The same name in UTF-8 is taken as it is, without a note.
    const TagList utf8 = Read(
        Write("utf8.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", name.text}}))), &notes);
    EXPECT_EQ(TextPairs(utf8), (Pairs{{"TITLE", name.text}}));
    EXPECT_TRUE(notes.empty()) << Joined(notes);
  }
  // A chunk of several values of one code page.
  for (const char* codePage : {"CP1252", "CP932"}) {
    SCOPED_TRACE(codePage);
    std::vector<std::pair<std::string, std::string>> fields;
    Pairs expected;
    const char* ids[] = {"INAM", "IART", "IPRD", "ICMT", "IGNR", "ICOP"};
    const char* keys[] = {"TITLE", "ARTIST", "ALBUM", "COMMENT", "GENRE", "COPYRIGHT"};
    size_t i = 0;
    for (const Name& name : names) {
      if (std::string(name.codePage) != codePage || i == std::size(ids)) continue;
      fields.emplace_back(ids[i], Encoded(name.text, codePage));
      expected.emplace_back(keys[i], name.text);
      ++i;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TextPairs(Read(Write("many.wav", WithChunks(PlainWav(), RawInfoChunk(fields))))),
              expected);
  }

  // libsndfile's tool writes the bytes it is given: a CP1252 title and artist.
  const fs::path plain = Write("plain.wav", PlainWav());
  const fs::path sndfile = dir_ / "sndfile.wav";
  const auto run = test::RunCommand({SNDFILE_METADATA_SET_PATH, "--str-title",
                                     Encoded("Sin\xC3\xA9"
                                             "ad",
                                             "CP1252"),
                                     "--str-artist", Encoded("Bj\xC3\xB6rk", "CP1252"),
                                     plain.string(), sndfile.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(TextPairs(Read(sndfile)), (Pairs{{"ARTIST", "Bj\xC3\xB6rk"},
                                             {"TITLE",
                                              "Sin\xC3\xA9"
                                              "ad"}}));
}

// A code page given by name is used whatever the texts look like; a text it cannot
// decode is left out with a note.
TEST_F(WavTagFields, AForcedCodePageReadsEveryText) {
  const fs::path katakana =
      Write("kana.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", "\xB6\xC0\xB6\xC5"}})));
  EXPECT_EQ(TextPairs(Read(katakana, nullptr, "CP1252")),
            (Pairs{{"TITLE", "\xC2\xB6\xC3\x80\xC2\xB6\xC3\x85"}}));  // ¶À¶Å
  const fs::path greek =
      Write("greek.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", "\xE1\xEB\xF6\xE1"}})));
  EXPECT_EQ(TextPairs(Read(greek, nullptr, "ISO-8859-7")),
            (Pairs{{"TITLE", "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1"}}));  // αλφα
  // UTF-8 read as CP1252 on request.
  const fs::path utf8 =
      Write("utf8.wav", WithChunks(PlainWav(), RawInfoChunk({{"INAM", kCafe}, {"IART", "Band"}})));
  EXPECT_EQ(TextPairs(Read(utf8, nullptr, "CP1252")),
            (Pairs{{"ARTIST", "Band"}, {"TITLE", "caf\xC3\x83\xC2\xA9"}}));
  // 0xF6 0x72 is no Shift_JIS: that title is left out, the artist kept.
  const fs::path western =
      Write("western.wav",
            WithChunks(PlainWav(), RawInfoChunk({{"INAM", "Bj\xF6rk"}, {"IART", "Band"}})));
  std::vector<std::string> notes;
  EXPECT_EQ(TextPairs(Read(western, &notes, "SHIFT_JIS")), (Pairs{{"ARTIST", "Band"}}));
  EXPECT_TRUE(HasNote(notes, "TITLE from INFO not carried: not SHIFT_JIS text")) << Joined(notes);
  EXPECT_TRUE(IsKnownCodePage("CP1252"));
  EXPECT_FALSE(IsKnownCodePage("NO-SUCH-PAGE"));
}

// Every INFO id with a usual comment name takes it (kid3's TRAC too), an unknown id travels
// under its own four letters, and both are written back under the same ids (the track
// number under IPRT and ITRK).
TEST_F(WavTagFields, InfoIdsTakeTheirCommentNames) {
  const fs::path in =
      Write("info.wav", WithChunks(PlainWav(), RawInfoChunk({{"IMUS", "Composer"},
                                                             {"IENG", "Engineer"},
                                                             {"ITCH", "Technician"},
                                                             {"ISBJ", "Subject"},
                                                             {"IKEY", "Keywords"},
                                                             {"IMED", "Tape"},
                                                             {"ISRF", "Vinyl"},
                                                             {"ISRC", "Archive"},
                                                             {"IWRI", "Writer"},
                                                             {"IPRO", "Producer"},
                                                             {"IXYZ", "Own field"},
                                                             {"TRAC", "7"},
                                                             {"ISFT", "Editor 1.0"}})));
  const Pairs expected = {
      {"COMPOSER", "Composer"}, {"ENCODED_BY", "Technician"}, {"ENGINEER", "Engineer"},
      {"IXYZ", "Own field"},    {"KEYWORDS", "Keywords"},     {"PRODUCER", "Producer"},
      {"SOURCE", "Archive"},    {"SOURCEFORM", "Vinyl"},      {"SOURCEMEDIA", "Tape"},
      {"SUBJECT", "Subject"},   {"TRACKNUMBER", "7"},         {"WRITER", "Writer"}};
  const TagList tags = Read(in);
  EXPECT_EQ(TextPairs(tags), expected);

  Bytes chunks;
  ASSERT_GT(RenderWavTagChunks(tags, chunks), 0);
  const fs::path out = Write("out.wav", WithChunks(PlainWav(), chunks));
  EXPECT_EQ(ChunkIds(test::ReadFileBytes(out)), (std::vector<std::string>{"fmt ", "data", "LIST"}));
  EXPECT_EQ(TextPairs(Read(out)), expected);
  const std::string rendered(chunks.begin(), chunks.end());
  for (const char* id :
       {"IMUS", "IENG", "ITCH", "ISBJ", "IKEY", "IMED", "ISRF", "ISRC", "IWRI", "IPRO", "IXYZ"}) {
    EXPECT_NE(rendered.find(id), std::string::npos) << id;
  }
  // ffmpeg reads the ids it knows under its own names.
  const auto probed = ProbeTags(out);
  EXPECT_EQ(probed.count("encoded_by") ? probed.at("encoded_by") : "", "Technician");
}

// BWF files: ffmpeg's (version 1, a UMID, a description in UTF-8) and libsndfile's
// (version 2, loudness values). We read every field ffmpeg reads under the name it gives
// it, and write a "bext" chunk back that ffmpeg reads the same.
TEST_F(WavTagFields, BextFieldsKeepTheRecordersTimeStamp) {
  const std::string umid = "0x060A2B340101010501010D4313000000000000000000000000000000000000AB";
  const fs::path ffmpegWav = dir_ / "ffmpeg-bext.wav";
  auto run = test::RunCommand({FFMPEG_PATH,
                               "-v",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=d=0.1",
                               "-write_bext",
                               "1",
                               "-metadata",
                               "description=Scene 12 take 3, \xC3\x9Eingvellir",
                               "-metadata",
                               "originator=Recorder X",
                               "-metadata",
                               "originator_reference=REF123",
                               "-metadata",
                               "origination_date=2024-05-01",
                               "-metadata",
                               "origination_time=12:34:56",
                               "-metadata",
                               "time_reference=172800000",
                               "-metadata",
                               "coding_history=A=PCM,F=48000,W=24,M=stereo",
                               "-metadata",
                               "umid=" + umid,
                               ffmpegWav.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  const fs::path plain = Write("plain.wav", PlainWav());
  const fs::path sndfileWav = dir_ / "sndfile-bext.wav";
  run = test::RunCommand({SNDFILE_METADATA_SET_PATH,
                          "--bext-description",
                          "Take 3",
                          "--bext-originator",
                          "Field rec",
                          "--bext-orig-ref",
                          "REF9",
                          "--bext-orig-date",
                          "2024-05-02",
                          "--bext-orig-time",
                          "08:00:01",
                          "--bext-time-ref",
                          "1382400000",
                          "--bext-coding-hist",
                          "A=PCM,F=44100",
                          "--bext-loudness-value",
                          "-23.5",
                          "--bext-loudness-range",
                          "7.25",
                          "--bext-max-truepeak",
                          "-1.5",
                          "--bext-max-momentary",
                          "-18",
                          "--bext-max-shortterm",
                          "-20.01",
                          "--str-title",
                          "Scene",
                          plain.string(),
                          sndfileWav.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  for (const fs::path& file : {ffmpegWav, sndfileWav}) {
    SCOPED_TRACE(file.filename().string());
    const TagList tags = Read(file);
    // Everything ffprobe finds, under its name (ffmpeg's own encoder name aside).
    const auto probed = ProbeTags(file);
    ASSERT_EQ(probed.count("time_reference"), 1u);
    for (const auto& [key, value] : probed) {
      if (key == "encoder") continue;
      const std::string* ours = FindTag(tags, UpperTagName(key));
      // libsndfile ends its coding history with its own line, CR LF and all, which
      // ffprobe prints on lines of their own.
      if (key == "coding_history") {
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->rfind(value, 0), 0u) << *ours;
        continue;
      }
      EXPECT_EQ(ours != nullptr ? *ours : "(none)", value) << key;
    }

    // Written back: a "bext" chunk that ffprobe reads as it read the original.
    Bytes chunks;
    ASSERT_GT(RenderWavTagChunks(tags, chunks), 0);
    const fs::path out = Write("out.wav", WithChunks(PlainWav(), chunks));
    const auto ids = ChunkIds(test::ReadFileBytes(out));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "bext"), ids.end());
    // The description keeps its bytes (UTF-8 as the recorder wrote it).
    const auto bext =
        std::search(chunks.begin(), chunks.end(), std::begin("bext"), std::end("bext") - 1);
    ASSERT_NE(bext, chunks.end());
    const std::string description(bext + 8, bext + 8 + 256);
    EXPECT_EQ(description.substr(0, description.find('\0')), *FindTag(tags, "COMMENT"));
    const auto back = ProbeTags(out);
    for (const char* key : {"time_reference", "originator_reference", "umid", "date",
                            "creation_time", "encoded_by", "comment"}) {
      EXPECT_EQ(back.count(key) ? back.at(key) : "(none)",
                probed.count(key) ? probed.at(key) : "(none)")
          << key;
    }
    EXPECT_EQ(TextPairs(Read(out)), TextPairs(tags));
  }
  // The recorder's time stamp, and the loudness values of version 2 in LU and dB.
  const TagList ffmpegTags = Read(ffmpegWav);
  EXPECT_EQ(*FindTag(ffmpegTags, "TIME_REFERENCE"), "172800000");
  EXPECT_EQ(*FindTag(ffmpegTags, "UMID"), umid);
  const TagList sndfileTags = Read(sndfileWav);
  EXPECT_EQ(*FindTag(sndfileTags, "TIME_REFERENCE"), "1382400000");
  const Pairs loudness = {{"LOUDNESS_RANGE", "7.25"},
                          {"LOUDNESS_VALUE", "-23.50"},
                          {"MAX_MOMENTARY_LOUDNESS", "-18.00"},
                          {"MAX_SHORT_TERM_LOUDNESS", "-20.01"},
                          {"MAX_TRUE_PEAK_LEVEL", "-1.50"}};
  for (const auto& [name, value] : loudness) {
    ASSERT_NE(FindTag(sndfileTags, name), nullptr) << name;
    EXPECT_EQ(*FindTag(sndfileTags, name), value) << name;
  }
  // Its rendered chunk is version 2 with the same values, as libsndfile reads them.
  Bytes chunks;
  ASSERT_GT(RenderWavTagChunks(sndfileTags, chunks), 0);
  ASSERT_EQ(std::string(chunks.begin(), chunks.begin() + 4), "bext");
  EXPECT_EQ(chunks[8 + 346], 2);
  EXPECT_EQ(TextPairs(Read(Write("loud.wav", WithChunks(PlainWav(), chunks)))),
            TextPairs(sndfileTags));
}

// ffmpeg's RF64 files keep their tags: the INFO chunk sits before the audio, whose size
// only the ds64 chunk gives.
TEST_F(WavTagFields, Rf64FilesKeepTheirTags) {
  const fs::path rf64 = dir_ / "rf64.wav";
  const auto run = test::RunCommand(
      {FFMPEG_PATH, "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-rf64", "always",
       "-metadata", "title=" + kJapaneseTitle, "-metadata", "artist=Bj\xC3\xB6rk", rf64.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const Bytes bytes = test::ReadFileBytes(rf64);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RF64");
  EXPECT_EQ(TextPairs(Read(rf64)), (Pairs{{"ARTIST", "Bj\xC3\xB6rk"}, {"TITLE", kJapaneseTitle}}));
}

// Our WAVs: text that is not ASCII goes into an ID3v2 tag as well, which exiftool,
// mediainfo and TagLib read right; the track number is both IPRT and ITRK, the track and
// disc totals share TRCK and TPOS with the numbers, and "n/m" reads back as two comments.
TEST_F(WavTagFields, OwnWavsCarryId3ForTextThatIsNotAscii) {
  TagList tags;
  for (const auto& [name, value] :
       Pairs{{"TITLE", "Sigur R\xC3\xB3s"},
             {"ARTIST", "\xE5\xAE\xAE\xE5\x9F\x8E\xE9\x81\x93\xE9\x9B\x84"},
             {"ALBUM", "Plain"},
             {"TRACKNUMBER", "3"},
             {"TRACKTOTAL", "12"},
             {"DISCNUMBER", "1"},
             {"DISCTOTAL", "2"}}) {
    ASSERT_EQ(AddTag(tags, name, value), TAG_EDIT_OK);
  }
  Bytes chunks;
  ASSERT_GT(RenderWavTagChunks(tags, chunks), 0);
  const fs::path out = Write("own.wav", WithChunks(PlainWav(), chunks));
  EXPECT_EQ(ChunkIds(test::ReadFileBytes(out)),
            (std::vector<std::string>{"fmt ", "data", "LIST", "id3 "}));

  const auto exif =
      test::RunCommand({EXIFTOOL_PATH, "-s2", "-G1", "-charset", "UTF8", out.string()});
  ASSERT_EQ(exif.exitStatus, 0) << exif.output;
  for (const std::string& line :
       {std::string("[ID3v2_4] Title: Sigur R\xC3\xB3s"),
        std::string("[ID3v2_4] Artist: \xE5\xAE\xAE\xE5\x9F\x8E\xE9\x81\x93\xE9\x9B\x84"),
        std::string("[ID3v2_4] Track: 3/12"), std::string("[ID3v2_4] PartOfSet: 1/2")}) {
    EXPECT_NE(exif.output.find(line), std::string::npos) << line << "\n" << exif.output;
  }
  const std::string rendered(chunks.begin(), chunks.end());
  EXPECT_NE(rendered.find(std::string("IPRT\x02\0\0\0"
                                      "3",
                                      9)),
            std::string::npos);
  EXPECT_NE(rendered.find(std::string("ITRK\x02\0\0\0"
                                      "3",
                                      9)),
            std::string::npos);
  // mediainfo names the ID3v2 title "Track" (its "Title" is INFO's INAM, which it reads
  // as Latin-1 whatever it holds).
  const auto media =
      test::RunCommand({MEDIAINFO_PATH, "--Inform=General;%Track%|%Performer%", out.string()});
  ASSERT_EQ(media.exitStatus, 0) << media.output;
  EXPECT_EQ(media.output, "Sigur R\xC3\xB3s|\xE5\xAE\xAE\xE5\x9F\x8E\xE9\x81\x93\xE9\x9B\x84\n");

  // Read back: the number and the total apart, as comments have them.
  EXPECT_EQ(TextPairs(Read(out)), TextPairs(tags));
  // A number given as "n/m" (ffmpeg's Opus files) goes into INFO so too, and reads back
  // apart from INFO and ID3v2 alike, with no note of one shadowing the other.
  TagList slashed;
  ASSERT_EQ(AddTag(slashed, "TITLE", "Sigur R\xC3\xB3s"), TAG_EDIT_OK);
  ASSERT_EQ(AddTag(slashed, "TRACKNUMBER", "3/12"), TAG_EDIT_OK);
  ASSERT_GT(RenderWavTagChunks(slashed, chunks), 0);
  std::vector<std::string> notes;
  EXPECT_EQ(TextPairs(Read(Write("slashed.wav", WithChunks(PlainWav(), chunks)), &notes)),
            (Pairs{{"TITLE", "Sigur R\xC3\xB3s"}, {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}));
  EXPECT_EQ(notes, std::vector<std::string>{});
  // ASCII alone stays INFO alone.
  TagList ascii;
  ASSERT_EQ(AddTag(ascii, "TITLE", "Plain"), TAG_EDIT_OK);
  const int32_t asciiBytes = RenderWavTagChunks(ascii, chunks);
  ASSERT_EQ(asciiBytes, static_cast<int32_t>(chunks.size()));
  EXPECT_EQ(ChunkIds(test::ReadFileBytes(Write("ascii.wav", WithChunks(PlainWav(), chunks)))),
            (std::vector<std::string>{"fmt ", "data", "LIST"}));
}

// An ID3v2 text frame whose text cannot be decoded is left out with a note, not carried
// as an empty value.
TEST_F(WavTagFields, Id3TextThatCannotBeDecodedIsLeftOut) {
  // An ID3v2.4 tag by hand: a TIT2 frame that says UTF-16 and holds no text but a lone
  // byte order mark, and a good TPE1 frame.
  const auto frame = [](const char* id, const Bytes& body) {
    Bytes f(id, id + 4);
    for (int shift : {21, 14, 7, 0})
      f.push_back(static_cast<unsigned char>((body.size() >> shift) & 0x7F));
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  Bytes frames = frame("TIT2", {1, 0xFF});
  const Bytes artist = frame("TPE1", {3, 'B', 'a', 'n', 'd'});
  frames.insert(frames.end(), artist.begin(), artist.end());
  Bytes id3 = {'I', 'D', '3', 4, 0, 0};
  for (int shift : {21, 14, 7, 0})
    id3.push_back(static_cast<unsigned char>((frames.size() >> shift) & 0x7F));
  id3.insert(id3.end(), frames.begin(), frames.end());
  Bytes chunk = {'i', 'd', '3', ' '};
  PutLe32(chunk, static_cast<uint32_t>(id3.size()));
  chunk.insert(chunk.end(), id3.begin(), id3.end());
  if (id3.size() % 2 != 0) chunk.push_back(0);
  std::vector<std::string> notes;
  const TagList tags = Read(Write("bad-id3.wav", WithChunks(PlainWav(), chunk)), &notes);
  EXPECT_EQ(TextPairs(tags), (Pairs{{"ARTIST", "Band"}}));
  EXPECT_TRUE(HasNote(notes, "TIT2 not carried")) << Joined(notes);
}

}  // namespace
}  // namespace tonmerle
