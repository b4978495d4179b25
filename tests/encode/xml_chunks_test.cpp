// A field recorder's iXML chunk and BWF's axml chunk travel through an Ogg Opus file as
// comments and come back from a decode with their bytes unchanged; the iXML fields are
// comments a reader shows (opusinfo lists them), and a chunk too large for one comment is
// named in a note.
#include "tags/xml_chunks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/note_text.h"
#include "platform/byte_order.h"
#include "tests/encode/encode_with_tags.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::TempDir;
using Bytes = std::vector<unsigned char>;

// Appends chunks (id, body) to the WAV file at `path`, counted in its RIFF size.
bool AppendChunks(const fs::path& path,
                  const std::vector<std::pair<std::string, std::string>>& add) {
  Bytes bytes = test::ReadFileBytes(path);
  if (bytes.size() < 12) return false;
  if (bytes.size() % 2 != 0) bytes.push_back(0);
  for (const auto& [id, body] : add) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(body.size() >> (8 * b)));
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) bytes.push_back(0);
  }
  const auto riff = static_cast<uint32_t>(bytes.size() - 8);
  for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<unsigned char>(riff >> (8 * b));
  return test::WriteFileBytes(path, bytes);
}

// The chunks of a RIFF file after its header: the first body of each id.
std::map<std::string, std::string> ChunksOf(const fs::path& path) {
  const Bytes bytes = test::ReadFileBytes(path);
  std::map<std::string, std::string> chunks;
  size_t p = 12;
  while (p + 8 <= bytes.size()) {
    const std::string id(bytes.begin() + static_cast<long>(p),
                         bytes.begin() + static_cast<long>(p + 4));
    const size_t size = std::min<size_t>(GetLe32(bytes.data() + p + 4), bytes.size() - p - 8);
    chunks.emplace(id, std::string(bytes.begin() + static_cast<long>(p + 8),
                                   bytes.begin() + static_cast<long>(p + 8 + size)));
    p += 8 + size + (size & 1u);
  }
  return chunks;
}

const std::string kIxml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<BWFXML><IXML_VERSION>1.61</IXML_VERSION>"
    "<PROJECT>Night Shoot</PROJECT><SCENE>12A</SCENE><TAKE>3</TAKE><TAPE>DAY04</TAPE>"
    "<CIRCLED>TRUE</CIRCLED><NOTE> plane &amp; wind </NOTE><TRACK_LIST><TRACK_COUNT>2"
    "</TRACK_COUNT><TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>Boom</NAME></TRACK><TRACK>"
    "<CHANNEL_INDEX>2</CHANNEL_INDEX><NAME>Lav \xC3\x9C</NAME></TRACK></TRACK_LIST>"
    "<HISTORY><NOTE>not a field</NOTE></HISTORY></BWFXML>";

struct ChunkCase {
  const char* name;
  std::string ixml;  // the iXML chunk's body as the recorder wrote it
  bool base64;       // whether its comment is the base64 form
};

class XmlChunkTravel : public testing::TestWithParam<ChunkCase> {};

// WAV (written by ffmpeg, the chunks added) → Ogg Opus → WAV: the iXML and axml chunks
// come back byte for byte, the fields are comments opusinfo lists, and nothing is noted.
TEST_P(XmlChunkTravel, ChunksComeBackByteForByteAndFieldsAreComments) {
  const ChunkCase& c = GetParam();
  TempDir dir;
  const fs::path source = dir / "take.wav";
  ASSERT_EQ(
      RunCommand({FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", source.string()})
          .exitStatus,
      0);
  const std::string axml = "<ebuCoreMain><title>Take 3</title></ebuCoreMain>\n";
  ASSERT_TRUE(AppendChunks(source, {{"iXML", c.ixml}, {"axml", axml}}));

  const fs::path opus = dir / "take.opus";
  ItemFacts encoded;
  ASSERT_EQ(test::EncodeWithTags(source, opus, &encoded), RESULT_CONVERTED);
  EXPECT_EQ(NoteTextsEnglish(encoded.notes), std::vector<std::string>{});
  const std::string listed = RunCommand({OPUSINFO_PATH, opus.string()}).output;
  for (const char* comment :
       {"PROJECT=Night Shoot", "SCENE=12A", "TAKE=3", "TAPE=DAY04", "CIRCLED=TRUE",
        "NOTE=plane & wind", "CHANNEL1NAME=Boom", "CHANNEL2NAME=Lav \xC3\x9C"}) {
    EXPECT_NE(listed.find(std::string("\t") + comment + "\n"), std::string::npos) << comment;
  }
  EXPECT_EQ(listed.find("NOTE=not a field"), std::string::npos);
  EXPECT_NE(listed.find(std::string("IXML_CHUNK=") + (c.base64 ? "base64:" : "<?xml")),
            std::string::npos);
  EXPECT_NE(listed.find("AXML_CHUNK=" + axml), std::string::npos);

  const fs::path back = dir / "back.wav";
  ItemFacts decoded;
  ASSERT_EQ(test::DecodeWithTags(opus, back, &decoded), RESULT_CONVERTED);
  EXPECT_EQ(NoteTextsEnglish(decoded.notes), std::vector<std::string>{});
  const std::map<std::string, std::string> chunks = ChunksOf(back);
  ASSERT_EQ(chunks.count("iXML"), 1u);
  EXPECT_EQ(chunks.at("iXML"), c.ixml);
  ASSERT_EQ(chunks.count("axml"), 1u);
  EXPECT_EQ(chunks.at("axml"), axml);
  // The fields come back inside the iXML chunk only: no tag chunk repeats them.
  EXPECT_EQ(chunks.count("id3 "), 0u);
  EXPECT_EQ(chunks.count("LIST"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, XmlChunkTravel,
    testing::Values(ChunkCase{"utf8_text", kIxml, false},
                    // Padded with NUL bytes to a fixed size, as recorders leave room to edit.
                    ChunkCase{"nul_padded", kIxml + std::string(301, '\0'), true},
                    // Latin-1 text, declared so: not UTF-8, so it travels in base64.
                    ChunkCase{"latin1",
                              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                              "<BWFXML><PROJECT>Night Shoot</PROJECT><SCENE>12A"
                              "</SCENE><TAKE>3</TAKE><TAPE>DAY04</TAPE><CIRCLED>TRUE"
                              "</CIRCLED><NOTE>plane &amp; wind</NOTE><TRACK_LIST>"
                              "<TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>Boom"
                              "</NAME></TRACK><TRACK><CHANNEL_INDEX>2</CHANNEL_INDEX>"
                              "<NAME>Lav \xDC</NAME></TRACK></TRACK_LIST></BWFXML>",
                              true}),
    [](const testing::TestParamInfo<ChunkCase>& param) { return std::string(param.param.name); });

// An iXML chunk whose comment would be over the cap of one value (in base64, a third
// longer than its bytes) is named in a note; its fields still travel.
TEST(XmlChunks, ChunkOverTheValueCapIsNoted) {
  TempDir dir;
  const fs::path source = dir / "long.wav";
  ASSERT_EQ(RunCommand({SOX_PATH, "-V1", "-n", "-r", "48000", "-c", "1", "-b", "16",
                        source.string(), "synth", "0.5", "sine", "440"})
                .exitStatus,
            0);
  const std::string body = "<BWFXML><SCENE>7</SCENE></BWFXML>" + std::string(900 * 1024, '\0');
  ASSERT_TRUE(AppendChunks(source, {{"iXML", body}}));
  const fs::path opus = dir / "long.opus";
  ItemFacts facts;
  ASSERT_EQ(test::EncodeWithTags(source, opus, &facts), RESULT_CONVERTED);
  ASSERT_EQ(facts.notes.size(), 1u);
  EXPECT_EQ(facts.notes[0].kind, NOTE_OVER_CAP);
  EXPECT_EQ(facts.notes[0].subject.name, "iXML");
  const std::string listed = RunCommand({OPUSINFO_PATH, opus.string()}).output;
  EXPECT_NE(listed.find("\tSCENE=7\n"), std::string::npos);
  EXPECT_EQ(listed.find("IXML_CHUNK="), std::string::npos);
}

// The comment form: text as it stands when it is UTF-8 without NULs and cannot be taken
// for the marker; base64 after the marker otherwise; a damaged base64 form is refused.
TEST(XmlChunks, CommentFormKeepsEveryBody) {
  for (const std::string& body :
       {std::string("<a/>"), std::string("base64:<a/>"), std::string("<a/>\0", 5),
        std::string("\xFF\xFE<\0a\0/\0>\0", 10), std::string()}) {
    const std::string comment = XmlChunkComment(body);
    std::string back;
    ASSERT_TRUE(XmlChunkFromComment(comment, back));
    EXPECT_EQ(back, body);
  }
  EXPECT_EQ(XmlChunkComment("<a/>"), "<a/>");
  EXPECT_EQ(XmlChunkComment("base64:<a/>").rfind("base64:YmFzZTY0", 0), 0u);
  std::string back;
  EXPECT_FALSE(XmlChunkFromComment("base64:***", back));
  // XML that is not well formed gives no fields.
  EXPECT_TRUE(IxmlFields("<BWFXML><SCENE>1</BWFXML>").empty());
  EXPECT_TRUE(IxmlFields("").empty());
}

}  // namespace
}  // namespace tonmerle
