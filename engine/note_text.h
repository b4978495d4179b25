// The wordings of notes (platform/note.h), in English (the command line and its report)
// and Japanese (the window), from one table per kind and one per subject; and the words
// a report names a note's kind, what happened and its subject by. Returned strings are
// UTF-8.
#pragma once

#include <string>
#include <vector>

#include "platform/note.h"

namespace tonmerle {

// "cover not carried: 21 MB over the limit"; "表紙画像を引き継ぎませんでした（21 MBで上限を超え
// ています）". A kind or subject without a wording in the language reads as its English.
std::string NoteTextEnglish(const Note& note);
std::string NoteTextJapanese(const Note& note);
// The notes in English, in order.
std::vector<std::string> NoteTextsEnglish(const std::vector<Note>& notes);

// The report's words for a note's fields ("over_cap", "not_carried", "cover"), or null for
// a value out of range. NoteNumberName names what `subject.number` means for the subject
// ("picture_type", "entries_before"), or is null where it means nothing.
const char* NoteKindName(NoteKind kind);
const char* NoteHappenedName(NoteKind kind);
const char* NoteAboutName(NoteAbout about);
const char* NoteNumberName(NoteAbout about);

// The wordings of a kind or a subject: null for one the tables lack, and a language the
// row lacks is null (the test of the tables holds every one to both).
struct NoteWording {
  const char* english;
  const char* japanese;
};
const NoteWording* NoteKindWording(NoteKind kind);
const NoteWording* NoteAboutWording(NoteAbout about);

}  // namespace tonmerle
