/*
 * Checks, edits and searches an ordered list of NAME=value entries in memory. Adding and replacing
 * pass name and value through the same check before the list is touched, so a refused entry leaves
 * it as it was, and a new entry's name is stored upper-case. Removal and lookup check nothing: a
 * name that breaks the rules just matches no entry added here.
 */
#include "tags/tag_list.h"

#include <algorithm>

namespace tonmerle {

namespace {

// Folds only a..z, whatever the locale; other bytes must be equal as they stand.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The name is judged first, so when both are bad the result is TAG_EDIT_BAD_NAME.
int32_t CheckEntry(std::string_view name, std::string_view value) {
  if (!IsValidTagName(name)) return TAG_EDIT_BAD_NAME;
  if (!IsValidUtf8(value)) return TAG_EDIT_BAD_VALUE;
  return TAG_EDIT_OK;
}

}  // namespace

bool IsValidTagName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7D && byte != '=';
  });
}

bool IsAscii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsWriterName(std::string_view name) { return name == "ENCODER" || name == "ENCODING"; }

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int more = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, code = lead & 0x07u, least = 0x10000;
    } else {
      return false;  // a continuation byte, or a lead byte of an overlong or too large form
    }
    // Checked before the loop, which reads `more` bytes without looking at `end` again.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3Fu);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, below its least 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

std::string UpperTagName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return upper;
}

int32_t AddTag(TagList& tags, std::string_view name, std::string_view value) {
  const int32_t check = CheckEntry(name, value);
  if (check != TAG_EDIT_OK) return check;
  tags.entries.push_back({UpperTagName(name), std::string(value)});
  return TAG_EDIT_OK;
}

int32_t ReplaceTag(TagList& tags, std::string_view name, std::string_view value) {
  const int32_t check = CheckEntry(name, value);
  if (check != TAG_EDIT_OK) return check;
  auto& entries = tags.entries;
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const TagEntry& e) { return SameName(e.name, name); });
  if (first == entries.end()) {
    entries.push_back({UpperTagName(name), std::string(value)});
    return TAG_EDIT_OK;
  }
  first->value = std::string(value);
  // Starts after `first`, so the entry just set stays in its place: A=1, B=2, A=3 with A set to 9
  // becomes A=9, B=2.
  entries.erase(std::remove_if(first + 1, entries.end(),
                               [&](const TagEntry& e) { return SameName(e.name, name); }),
                entries.end());
  return TAG_EDIT_OK;
}

int32_t ApplyTagAssignment(TagList& tags, std::string_view assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return TAG_EDIT_NO_EQUALS;
  // "A=b=c" sets A to "b=c"; "=x" has an empty name, which ReplaceTag refuses.
  return ReplaceTag(tags, assignment.substr(0, equals), assignment.substr(equals + 1));
}

int32_t RemoveTag(TagList& tags, std::string_view name) {
  auto& entries = tags.entries;
  const size_t before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const TagEntry& e) { return SameName(e.name, name); }),
                entries.end());
  // 0 when no entry had the name, which is no error.
  return static_cast<int32_t>(before - entries.size());
}

const std::string* FindTag(const TagList& tags, std::string_view name) {
  for (const TagEntry& e : tags.entries) {
    if (SameName(e.name, name)) return &e.value;
  }
  return nullptr;
}

}  // namespace tonmerle
