// The XML chunks of a WAV file that tell of its recording, carried as comments: a field
// recorder's "iXML" chunk and BWF's "axml" chunk.
//
// Each chunk travels whole in one comment, IXML_CHUNK or AXML_CHUNK, so that a decode
// writes the chunk back with its bytes unchanged. The comment's value is the chunk's body
// as it stands when that is UTF-8 text without NUL bytes (and does not begin with the
// marker below); any other body is the marker "base64:" followed by the body in base64
// (RFC 4648), as Vorbis comment values are UTF-8 text.
//
// The well-known fields of an iXML document also become comments of their own, for the
// players and taggers that show comments: PROJECT, SCENE, TAKE, TAPE, NOTE and CIRCLED
// (each the text of the element of that name under the document's root), and
// CHANNELnNAME for each track of its TRACK_LIST with a NAME, n being the track's
// CHANNEL_INDEX (CHANNEL1NAME=Boom). An element that is empty is left out. The XML is
// parsed by expat.
//
// Sizes are bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tonmerle {

// The comment names of the chunks, and the chunk ids they come back as.
inline constexpr std::string_view kIxmlChunkTagName = "IXML_CHUNK";
inline constexpr std::string_view kAxmlChunkTagName = "AXML_CHUNK";
// What begins a chunk comment whose body is given in base64.
inline constexpr std::string_view kChunkBase64Marker = "base64:";

// The XML chunk ("iXML" or "axml") a comment name (any case) stands for; null for any other.
[[nodiscard]] const char* XmlChunkIdOfTagName(std::string_view name);

// The value of the comment that carries a chunk whose body is `body`.
[[nodiscard]] std::string XmlChunkComment(std::string_view body);
// The reverse into `body`: false when the value has the marker but no base64 after it.
[[nodiscard]] bool XmlChunkFromComment(std::string_view value, std::string& body);

// One well-known field of an iXML document, under its comment name.
struct IxmlField {
  std::string name;
  std::string value;  // UTF-8, spaces around it trimmed; never empty
};
// The well-known fields of the iXML document `xml`, in document order; none when it is no
// well-formed XML (NUL bytes and white space after its end are allowed, as writers pad).
[[nodiscard]] std::vector<IxmlField> IxmlFields(std::string_view xml);

}  // namespace tonmerle
