// Real tagged WAV files for the tag tests, made by ffmpeg (INFO, BWF, RF64), by hand (INFO
// in CP932 and CP1252) and by TagLib's own writer (ID3v2 with covers), and the readers that check
// what we write: chunk walking, TagLib and ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"
#include "tests/support/test_support.h"

namespace tonmerle::tagtest {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline const std::string kJapaneseTitle = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";      // 日本語
inline const std::string kCafe = "caf\xC3\xA9";                                        // café
inline const std::string kAlbum = "\xE3\x82\xA2\xE3\x83\xAB\xE3\x83\x90\xE3\x83\xA0";  // アルバム

// Text entries sorted (TagLib's property map has its own order); pictures left out.
inline Pairs TextPairs(const TagList& tags) {
  Pairs pairs;
  for (const TagEntry& e : tags.entries) {
    if (e.name != kPictureTagName) pairs.emplace_back(e.name, e.value);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

inline std::vector<TagPicture> Pictures(const TagList& tags) {
  std::vector<TagPicture> pictures;
  for (const TagEntry& e : tags.entries) {
    if (e.name != kPictureTagName) continue;
    TagPicture picture;
    EXPECT_EQ(DecodePictureComment(e.value, picture), 1);
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

inline void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline Bytes PlainWav() {
  return test::MakeWav(test::WavSpec{2, 44100, 1}, 441, test::Sine(440, 44100));
}

// `chunks` after the data chunk, the RIFF size grown to match.
inline Bytes WithChunks(Bytes wav, const Bytes& chunks) {
  wav.insert(wav.end(), chunks.begin(), chunks.end());
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
  return wav;
}

// A LIST/INFO chunk of raw fields, as a Windows tool in a Japanese locale writes it.
inline Bytes RawInfoChunk(const std::vector<std::pair<std::string, std::string>>& fields) {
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
inline std::vector<std::string> ChunkIds(const Bytes& wav) {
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

// ffprobe's tags, lower-case keys as it names them: the file's own (format tags), or those
// of its audio stream, where ffprobe keeps an Ogg file's comments.
inline std::map<std::string, std::string> ProbeTags(const fs::path& file, bool streamTags = false) {
  std::vector<std::string> command = {FFPROBE_PATH, "-v", "error"};
  if (streamTags) command.insert(command.end(), {"-select_streams", "a"});
  command.insert(command.end(), {"-show_entries", streamTags ? "stream_tags" : "format_tags", "-of",
                                 "default=noprint_wrappers=1", file.string()});
  const auto run = test::RunCommand(command);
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

struct TaggedInput {
  const char* name;
  fs::path file;
  Pairs text;
  size_t pictures;
};

class TagFilesTest : public ::testing::Test {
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

  // The real files of the round trips: ffmpeg's tags, INFO in CP932 and Latin-1, ID3v2
  // with covers (the front one, the first, in frontPng_), and none; with the text entries
  // (sorted) and the pictures that each carries.
  std::vector<TaggedInput> TaggedInputs() {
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
    EXPECT_EQ(made.exitStatus, 0) << made.output;

    // INFO in CP932, as a Windows tool in a Japanese locale writes it, with ITRK for the
    // track; and INFO in CP1252, as one in a Western locale does.
    const fs::path cp932Wav =
        Write("cp932.wav",
              WithChunks(PlainWav(), RawInfoChunk({{"INAM", "\x93\xFA\x96\x7B\x8C\xEA"},
                                                   {"IPRD", "\x83\x41\x83\x8B\x83\x6F\x83\x80"},
                                                   {"ITRK", "7"},
                                                   {"ISFT", "Some Editor"}})));
    const fs::path cp1252Wav = Write(
        "cp1252.wav",
        WithChunks(PlainWav(), RawInfoChunk({{"IART", "caf\xE9"}, {"INAM", "Fran\xE7oise"}})));

    // ID3v2 in an "ID3 " chunk written by TagLib's file writer: text frames, a front cover
    // and a back cover, which travel in that order.
    frontPng_ = Png("red");
    const fs::path id3Wav = Write("id3.wav", PlainWav());
    {
      TagLib::RIFF::WAV::File file(id3Wav.c_str());
      EXPECT_TRUE(file.isValid());
      TagLib::ID3v2::Tag* id3 = file.ID3v2Tag();
      id3->setTitle(TagLib::String(kJapaneseTitle, TagLib::String::UTF8));
      id3->setArtist("Artist");
      auto* albumArtist = new TagLib::ID3v2::TextIdentificationFrame("TPE2", TagLib::String::UTF8);
      albumArtist->setText("Band");
      id3->addFrame(albumArtist);
      for (const auto& [type, bytes] :
           {std::pair{TagLib::ID3v2::AttachedPictureFrame::FrontCover, frontPng_},
            std::pair{TagLib::ID3v2::AttachedPictureFrame::BackCover, Png("blue")}}) {
        auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
        apic->setMimeType("image/png");
        apic->setType(type);
        apic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<unsigned int>(bytes.size())));
        id3->addFrame(apic);
      }
      EXPECT_TRUE(file.save(TagLib::RIFF::WAV::File::ID3v2));
    }

    const fs::path plainWav = Write("plain.wav", PlainWav());

    // A field recorder's BWF file as ffmpeg writes one: a "bext" chunk and INFO.
    const fs::path bextWav = dir_ / "bext.wav";
    const auto bext = test::RunCommand({FFMPEG_PATH,
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=frequency=440:duration=0.1",
                                        "-write_bext",
                                        "1",
                                        "-metadata",
                                        "description=Scene 12",
                                        "-metadata",
                                        "originator=Rec",
                                        "-metadata",
                                        "originator_reference=REF1",
                                        "-metadata",
                                        "origination_date=2024-05-01",
                                        "-metadata",
                                        "origination_time=12:34:56",
                                        "-metadata",
                                        "time_reference=172800000",
                                        "-metadata",
                                        "coding_history=A=PCM,F=48000",
                                        "-metadata",
                                        "title=Take",
                                        bextWav.string()});
    EXPECT_EQ(bext.exitStatus, 0) << bext.output;

    // An RF64 file of ffmpeg's, its INFO chunk before the audio.
    const fs::path rf64Wav = dir_ / "rf64.wav";
    const auto rf64 = test::RunCommand({FFMPEG_PATH, "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "sine=frequency=440:duration=0.1", "-rf64", "always",
                                        "-metadata", "title=" + kJapaneseTitle, "-metadata",
                                        "artist=Artist", rf64Wav.string()});
    EXPECT_EQ(rf64.exitStatus, 0) << rf64.output;

    const TaggedInput cases[] = {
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
        {"cp932 INFO",
         cp932Wav,
         {{"ALBUM", kAlbum}, {"TITLE", kJapaneseTitle}, {"TRACKNUMBER", "7"}},
         0},
        {"cp1252 INFO", cp1252Wav, {{"ARTIST", kCafe}, {"TITLE", "Fran\xC3\xA7oise"}}, 0},
        {"ID3v2 with covers",
         id3Wav,
         {{"ALBUMARTIST", "Band"}, {"ARTIST", "Artist"}, {"TITLE", kJapaneseTitle}},
         2},
        {"bext",
         bextWav,
         {{"CODING_HISTORY", "A=PCM,F=48000"},
          {"COMMENT", "Scene 12"},
          {"CREATION_TIME", "12:34:56"},
          {"DATE", "2024-05-01"},
          {"ENCODED_BY", "Rec"},
          {"ORIGINATOR_REFERENCE", "REF1"},
          {"TIME_REFERENCE", "172800000"},
          {"TITLE", "Take"}},
         0},
        {"RF64", rf64Wav, {{"ARTIST", "Artist"}, {"TITLE", kJapaneseTitle}}, 0},
        {"no tags", plainWav, {}, 0},
    };
    return std::vector<TaggedInput>(std::begin(cases), std::end(cases));
  }

  Bytes frontPng_;
  test::TempDir dir_;
};

}  // namespace tonmerle::tagtest
