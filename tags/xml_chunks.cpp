#include "tags/xml_chunks.h"

#include <expat.h>
#include <taglib/tbytevector.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "tags/tag_list.h"
#include "tags/vorbis_comment.h"

namespace tonmerle {

const char* XmlChunkIdOfTagName(std::string_view name) {
  const std::string upper = UpperTagName(name);
  if (upper == kIxmlChunkTagName) return "iXML";
  if (upper == kAxmlChunkTagName) return "axml";
  return nullptr;
}

std::string XmlChunkComment(std::string_view body) {
  const bool asText = body.find('\0') == std::string_view::npos && IsValidUtf8(body) &&
                      body.substr(0, kChunkBase64Marker.size()) != kChunkBase64Marker;
  if (asText) return std::string(body);
  const TagLib::ByteVector encoded =
      TagLib::ByteVector(body.data(), static_cast<unsigned int>(body.size())).toBase64();
  std::string value(kChunkBase64Marker);
  value.append(encoded.data(), encoded.size());
  return value;
}

bool XmlChunkFromComment(std::string_view value, std::string& body) {
  if (value.substr(0, kChunkBase64Marker.size()) != kChunkBase64Marker) {
    body.assign(value);
    return true;
  }
  const std::string_view text = value.substr(kChunkBase64Marker.size());
  const int64_t size = Base64DecodedSize(text);
  if (size < 0) return false;
  body.assign(static_cast<size_t>(size), '\0');
  return DecodeBase64(text, reinterpret_cast<unsigned char*>(body.data()));
}

namespace {

// The walk through an iXML document: the path of elements open, the text of the one
// whose text is wanted, and the track being read.
struct IxmlWalk {
  std::vector<std::string> path;
  std::string text;
  std::string channel;    // the CHANNEL_INDEX of the TRACK open
  std::string trackName;  // its NAME
  std::vector<IxmlField> fields;
  XML_Parser parser = nullptr;
  bool outOfMemory = false;  // memory ran out in a handler: the parse was stopped
};

// Runs a handler's work; memory running out stops the parse rather than unwinding through
// expat's frames.
template <typename Work>
void Guarded(IxmlWalk& walk, Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    walk.outOfMemory = true;
    XML_StopParser(walk.parser, XML_FALSE);
  }
}

// The elements under the root whose text becomes a comment of the same name.
bool IsTopField(std::string_view name) {
  for (const char* top : {"PROJECT", "SCENE", "TAKE", "TAPE", "NOTE", "CIRCLED"}) {
    if (name == top) return true;
  }
  return false;
}

// Whether the element open at the end of `path` has text that is wanted.
bool WantsText(const std::vector<std::string>& path) {
  if (path.size() == 2) return IsTopField(path[1]);
  return path.size() == 4 && path[1] == "TRACK_LIST" && path[2] == "TRACK" &&
         (path[3] == "CHANNEL_INDEX" || path[3] == "NAME");
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& walk = *static_cast<IxmlWalk*>(data);
  Guarded(walk, [&] {
    walk.path.emplace_back(name);
    walk.text.clear();
    if (walk.path.size() == 3 && walk.path[1] == "TRACK_LIST" && walk.path[2] == "TRACK") {
      walk.channel.clear();
      walk.trackName.clear();
    }
  });
}

// The end of an element: a wanted text becomes a field, a track its channel's name.
void EndElement(IxmlWalk& walk) {
  const std::vector<std::string>& path = walk.path;
  if (WantsText(path)) {
    std::string value = Trimmed(walk.text);
    if (path.size() == 2) {
      if (!value.empty()) walk.fields.push_back({path[1], std::move(value)});
    } else if (path[3] == "NAME") {
      walk.trackName = std::move(value);
    } else {
      walk.channel = std::move(value);
    }
  } else if (path.size() == 3 && path[1] == "TRACK_LIST" && path[2] == "TRACK") {
    const bool number = !walk.channel.empty() && walk.channel.size() <= 4 &&
                        walk.channel.find_first_not_of("0123456789") == std::string::npos;
    if (number && !walk.trackName.empty()) {
      walk.fields.push_back(
          {"CHANNEL" + std::to_string(std::stoi(walk.channel)) + "NAME", walk.trackName});
    }
  }
  walk.text.clear();
  walk.path.pop_back();
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto& walk = *static_cast<IxmlWalk*>(data);
  Guarded(walk, [&] { EndElement(walk); });
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto& walk = *static_cast<IxmlWalk*>(data);
  Guarded(walk, [&] {
    if (WantsText(walk.path)) walk.text.append(text, static_cast<size_t>(length));
  });
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::vector<IxmlField> IxmlFields(std::string_view xml) {
  // Writers pad the chunk with NUL bytes or end it with a line: neither is the document's.
  const size_t end = xml.find_last_not_of(std::string_view(" \t\r\n\0", 5));
  xml = end == std::string_view::npos ? std::string_view() : xml.substr(0, end + 1);
  if (xml.empty() || xml.size() > INT_MAX) return {};
  try {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
        XML_ParserCreate(nullptr));
    if (!parser) return {};
    IxmlWalk walk;
    walk.parser = parser.get();
    XML_SetUserData(parser.get(), &walk);
    XML_SetElementHandler(parser.get(), OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) !=
            XML_STATUS_OK ||
        walk.outOfMemory) {
      return {};
    }
    return std::move(walk.fields);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace tonmerle
