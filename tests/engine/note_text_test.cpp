// Every note kind and subject has a wording in both languages, and notes read as the
// tag readers and writers, the pipelines and the album gain have always given them.
#include "engine/note_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tonmerle {
namespace {

// Builds notes by hand and compares the wording functions with literal text, so no audio file or
// pipeline is involved. One test walks the two enums and checks the tables behind the wording; the
// other two render finished notes and compare whole sentences. The small builders fill a subject
// first and then the note around it, leaving unused fields at zero or empty. Both structs are
// filled by position here, so reordering their members changes what these builders set. The tests
// share no state and can run in any order.
NoteSubject About(NoteAbout about, std::string name = {}, std::string source = {}) {
  return {about, std::move(name), std::move(source), 0};
}

// The number of entries kept is the whole subject here, with no name or source: After(1024) reads
// as "tags after the first 1024". The same member holds a plain count for ABOUT_NO_EQUALS, where 3
// reads as "(3)".
NoteSubject After(uint32_t entries) { return {ABOUT_TAGS_AFTER, {}, {}, entries}; }

// Sets the first five members in their declared order; count, level and seconds keep their
// defaults, so a kind that prints those needs another builder. Sizes are in bytes, and a cap
// written as 16u << 20 is 16 MiB.
Note Made(NoteKind kind, NoteSubject subject, uint64_t bytes = 0, uint64_t cap = 0,
          std::string codePage = {}) {
  return {kind, std::move(subject), bytes, cap, std::move(codePage)};
}

// The level is in hundredths of a dB above full scale and is printed with one rounded decimal: 310
// reads +3.1, 1026 reads +10.3, and 4 reads +0.0, still with its plus sign. Count and level are
// assigned afterwards because Made does not take them.
Note Clipped(uint64_t count, int32_t level) {
  Note note = Made(NOTE_SAMPLES_CLIPPED, About(ABOUT_AUDIO));
  note.count = count;
  note.level = level;
  return note;
}

// A kind added to NoteKind without its row, or with a row that lacks a language, fails
// here: the window would show it in English, or not at all.
TEST(NoteText, EveryKindAndSubjectIsWordedInBothLanguages) {
  // Sets drop duplicates, so comparing their sizes with the number of kinds after the loop shows
  // whether two kinds share a name or a wording.
  std::set<std::string> names, english, japanese;
  // Relies on the kinds being numbered from 0 without gaps, with NOTE_KIND_COUNT after the last. A
  // kind given an explicit value beyond the count would never be visited.
  for (int32_t k = 0; k < NOTE_KIND_COUNT; ++k) {
    const auto kind = static_cast<NoteKind>(k);
    const char* name = NoteKindName(kind);
    // The name may be null at this point, and appending a null pointer to a std::string is
    // undefined behaviour. The placeholder lets the trace name the kind by number before the
    // assertions below report what is absent.
    SCOPED_TRACE("kind " + std::to_string(k) + " " + (name != nullptr ? name : "(no row)"));
    const NoteWording* wording = NoteKindWording(kind);
    // These must be ASSERT and not EXPECT, since the lines below dereference the row and build
    // strings from its pointers. A failure leaves the whole test, so later kinds and the subjects
    // stay unchecked until it is mended.
    ASSERT_NE(wording, nullptr) << "no row of wordings";
    ASSERT_NE(wording->english, nullptr) << "no English wording";
    ASSERT_NE(wording->japanese, nullptr) << "no Japanese wording";
    // 0xE3 is the UTF-8 lead byte of U+3000 to U+3FFF, which holds hiragana, katakana and CJK
    // punctuation; を, for instance, is E3 82 92. An English sentence put in the Japanese column
    // has no such byte and fails. Common kanji start with E4 to E9, so a wording of kanji alone
    // would fail too.
    EXPECT_NE(std::string(wording->japanese).find("\xE3"), std::string::npos)
        << wording->japanese;  // kana or CJK punctuation
    // Checked before the insert below, which would otherwise build a std::string from a null
    // pointer.
    ASSERT_NE(name, nullptr);
    // Needs only to exist: its values are not collected, so several kinds may share one.
    EXPECT_NE(NoteHappenedName(kind), nullptr);
    names.insert(name);
    // The stored wordings are compared here, not finished sentences, so two kinds have to differ
    // before any name or figure is filled in. Kinds close in meaning still need their own words,
    // as with a header that "would be over" the limit and one that "is over" it.
    english.insert(wording->english);
    japanese.insert(wording->japanese);
  }
  // Falls short by one for each repeat: two kinds sharing a name leave one entry fewer than the
  // count. The same holds for the two languages below.
  EXPECT_EQ(names.size(), size_t{NOTE_KIND_COUNT});
  EXPECT_EQ(english.size(), size_t{NOTE_KIND_COUNT});
  EXPECT_EQ(japanese.size(), size_t{NOTE_KIND_COUNT});

  // The set is used again for the subjects; kind names left in it would add to the size compared
  // at the end.
  names.clear();
  // Like the kinds, the subjects must run from 0 without gaps up to their count.
  for (int32_t a = 0; a < NOTE_ABOUT_COUNT; ++a) {
    const auto about = static_cast<NoteAbout>(a);
    SCOPED_TRACE("subject " + std::to_string(a));
    // Neither kana nor distinct wordings are asked of a subject. ABOUT_NAME reads as the bare name
    // in both languages, such as MOOD, so the check made on kinds would not hold for it.
    const NoteWording* wording = NoteAboutWording(about);
    ASSERT_NE(wording, nullptr) << "no row of wordings";
    ASSERT_NE(wording->english, nullptr) << "no English wording";
    ASSERT_NE(wording->japanese, nullptr) << "no Japanese wording";
    ASSERT_NE(NoteAboutName(about), nullptr);
    names.insert(NoteAboutName(about));
  }
  // Only the names of subjects have to be unique.
  EXPECT_EQ(names.size(), size_t{NOTE_ABOUT_COUNT});
}

// Each kind and subject as the command line and the window show it: the English as it
// was always printed, the Japanese as the window has always listed it.
TEST(NoteText, EachNoteReadsInBothLanguages) {
  // Sizes round up to a tenth of a MiB and caps round down, so a size just past its cap never
  // reads as equal to it: 1,048,577 bytes over a 1 MiB cap gives 1.1 over 1. The value 1,500,000
  // reads 1.5 as a size but 1.4 as a cap. Whole caps lose their decimal, while a size keeps it, as
  // in 3.0. Picture type 3 reads as the cover, 0 and 4 by number. Some values are set yet not
  // printed, such as the id "I=D1" or the 40 bytes beside a width of 32.
  const struct {
    Note note;
    const char* english;
    // Long texts are split into adjacent literals that the compiler joins with nothing between
    // them, so a space at a break, as after "Ogg", must stay inside one of the pieces.
    const char* japanese;
  } cases[] = {
      {Made(NOTE_OVER_CAP, PictureSubject(3), 20'300'000, 16u << 20),
       "cover not carried: 19.4 MiB, over the limit of 16 MiB",
       "表紙画像を引き継ぎませんでした（19.4 MiBで上限（16 MiB）を超えています）"},
      {Made(NOTE_OVER_PICTURE_TOTAL, PictureSubject(0), 9'000'000, 24u << 20),
       "picture of type 0 not carried: the pictures together are over the limit",
       "画像（種類 0）を引き継ぎませんでした（画像の合計が上限を超えています）"},
      {Made(NOTE_OVER_TEXT_TOTAL, About(ABOUT_INFO_FIELD, "ICMT"), 900'000, 4u << 20),
       "INFO field ICMT not carried: the text tags together are over the limit",
       "INFOフィールド ICMTを引き継ぎませんでした（テキストタグの合計が上限を超えています）"},
      {Made(NOTE_OVER_CAP, About(ABOUT_ID3_FRAME, "TXXX"), 2'000'000, 1u << 20),
       "ID3 frame TXXX not carried: 2.0 MiB, over the limit of 1 MiB",
       "ID3フレーム TXXXを引き継ぎませんでした（2.0 MiBで上限（1 MiB）を超えています）"},
      {Made(NOTE_OVER_CAP, About(ABOUT_TAG, "COMMENT"), 1'500'000, 1u << 20),
       "tag COMMENT not carried: 1.5 MiB, over the limit of 1 MiB",
       "タグ COMMENTを引き継ぎませんでした（1.5 MiBで上限（1 MiB）を超えています）"},
      {Made(NOTE_OVER_ENTRY_CAP, After(1024), 0, 1024),
       "tags after the first 1024 not carried: too many entries",
       "先頭1024件より後のタグを引き継ぎませんでした（項目数が上限を超えています）"},
      {Made(NOTE_HEADER_DAMAGED, About(ABOUT_TAGS)),
       "tags not carried: the comment header is damaged",
       "タグを引き継ぎませんでした（コメントヘッダーが壊れています）"},
      {Made(NOTE_PICTURE_DAMAGED, PictureSubject(4)),
       "picture of type 4 not carried: the picture block is damaged",
       "画像（種類 4）を引き継ぎませんでした（画像ブロックが壊れています）"},
      {Made(NOTE_NO_ROOM_BELOW_WAV_LIMIT, About(ABOUT_TAGS)),
       "tags not carried: no room below the WAV size limit",
       "タグを引き継ぎませんでした（WAVファイルのサイズ上限に収まりません）"},
      {Made(NOTE_TAGS_UNREADABLE, About(ABOUT_TAGS)), "tags not carried: the tags cannot be read",
       "タグを引き継ぎませんでした（タグを読み取れません）"},
      {Made(NOTE_TAGS_OF_KIND_NOT_READ, About(ABOUT_TAGS)),
       "tags not carried: tags of Wave64 and CAF files are not read",
       "タグを引き継ぎませんでした（Wave64とCAFファイルのタグは読み取りません）"},
      {Made(NOTE_HEADER_WOULD_PASS_CAP, About(ABOUT_TAGS), 0, 32u << 20),
       "tags not carried: the comment header would be over the limit",
       "タグを引き継ぎませんでした（コメントヘッダーが上限を超えます）"},
      {Made(NOTE_HEADER_OVER_CAP, About(ABOUT_TAGS), 0, 32u << 20),
       "tags not carried: the comment header is over the limit",
       "タグを引き継ぎませんでした（コメントヘッダーが上限を超えています）"},
      {Made(NOTE_HEADER_OVER_CAP, After(1), 0, 32u << 20),
       "tags after the first 1 not carried: the comment header is over the limit",
       "先頭1件より後のタグを引き継ぎませんでした（コメントヘッダーが上限を超えています）"},
      {Made(NOTE_HEADER_OVER_CAP, PictureSubject(3), 0, 32u << 20),
       "cover not carried: the comment header is over the limit",
       "表紙画像を引き継ぎませんでした（コメントヘッダーが上限を超えています）"},
      {Made(NOTE_OVER_CAP, About(ABOUT_CHUNK, "ID3"), 40'000'000, 28u << 20),
       "ID3 chunk not carried: 38.2 MiB, over the limit of 28 MiB",
       "ID3チャンクを引き継ぎませんでした（38.2 MiBで上限（28 MiB）を超えています）"},
      {Made(NOTE_OVER_CAP, About(ABOUT_CHUNK, "(c)"), 1'048'577, 1u << 20),
       "(c) chunk not carried: 1.1 MiB, over the limit of 1 MiB",
       "(c)チャンクを引き継ぎませんでした（1.1 MiBで上限（1 MiB）を超えています）"},
      {Made(NOTE_OVER_CAP, About(ABOUT_CHUNK, "LIST"), 3u << 20, 1'500'000),
       "LIST chunk not carried: 3.0 MiB, over the limit of 1.4 MiB",
       "LISTチャンクを引き継ぎませんでした（3.0 MiBで上限（1.4 MiB）を超えています）"},
      {Made(NOTE_AFTER_STREAM_AUDIO, About(ABOUT_CHUNK, "LIST")),
       "LIST chunk not carried: it follows the audio of a stream",
       "LISTチャンクを引き継ぎませんでした（ストリームの音声の後にあります）"},
      {Made(NOTE_GAIN_NOT_Q78, About(ABOUT_NAME, "R128_TRACK_GAIN")),
       "R128_TRACK_GAIN not carried: not a gain in 1/256 dB",
       "R128_TRACK_GAINを引き継ぎませんでした（1/256 dB単位のゲインではありません）"},
      {Made(NOTE_CUT_AT_NUL, About(ABOUT_TAG, "ALBUM")),
       "tag ALBUM cut at a NUL byte: the rest is not carried",
       "タグ ALBUMをNULバイトの位置で切り詰めました（残りは引き継ぎません）"},
      {Made(NOTE_NOT_A_COMMENT, {ABOUT_NO_EQUALS, {}, {}, 3}),
       "comments without '=' (3) not carried: not a valid comment",
       "「=」のないコメント（3件）を引き継ぎませんでした（コメントとして正しくありません）"},
      {Made(NOTE_TAGS_UNREADABLE, About(ABOUT_ID3_TAG)),
       "ID3v2 tag not carried: the tags cannot be read",
       "ID3v2タグを引き継ぎませんでした（タグを読み取れません）"},
      {Made(NOTE_GIVEN_BY_OTHER_TAG, About(ABOUT_FIELD, "TITLE", "ID3v2")),
       "TITLE from ID3v2 not carried: another tag of the file gives it",
       "ID3v2の TITLEを引き継ぎませんでした（ファイルの別のタグが同じ項目を持っています）"},
      {Made(NOTE_TOO_MANY_CHANNELS, About(ABOUT_LOUDNESS), 0, 64),
       "loudness not measured: the meter takes at most 64 channels",
       "ラウドネスを測定しませんでした（測定できるのは64チャンネルまでです）"},
      {Made(NOTE_NOT_A_COMMENT, About(ABOUT_FIELD, "TITLE", "INFO")),
       "TITLE from INFO not carried: not a valid comment",
       "INFOの TITLEを引き継ぎませんでした（コメントとして正しくありません）"},
      {Made(NOTE_GIVEN_BY_OTHER_TAG, About(ABOUT_FIELD, "ARTIST", "INFO")),
       "ARTIST from INFO not carried: another tag of the file gives it",
       "INFOの ARTISTを引き継ぎませんでした（ファイルの別のタグが同じ項目を持っています）"},
      {Made(NOTE_NOT_A_COMMENT, About(ABOUT_TAG, "FOO")),
       "tag FOO not carried: not a valid comment",
       "タグ FOOを引き継ぎませんでした（コメントとして正しくありません）"},
      {Made(NOTE_TEXT_UNDECODABLE, About(ABOUT_ID3_TEXT, "TIT2")),
       "ID3v2 TIT2 not carried: its text cannot be decoded",
       "ID3v2の TIT2を引き継ぎませんでした（テキストを解読できません）"},
      {Made(NOTE_READ_AS_CODE_PAGE, About(ABOUT_CHUNK_TEXTS, "INFO"), 0, 0, "CP932"),
       "INFO text read as CP932 (it is not UTF-8)",
       "INFOのテキストをCP932として読み取りました（UTF-8ではありません）"},
      {Made(NOTE_READ_AS_CODE_PAGE, About(ABOUT_CHUNK_TEXTS, "bext"), 0, 0, "CP1252"),
       "bext text read as CP1252 (it is not UTF-8)",
       "bextのテキストをCP1252として読み取りました（UTF-8ではありません）"},
      {Made(NOTE_NOT_CODE_PAGE_TEXT, About(ABOUT_FIELD, "INAM", "INFO"), 0, 0, "ISO-8859-7"),
       "INAM from INFO not carried: not ISO-8859-7 text",
       "INFOの INAMを引き継ぎませんでした（ISO-8859-7のテキストではありません）"},
      {Made(NOTE_INFO_ID_NOT_A_NAME, About(ABOUT_INFO_FIELD, "I=D1")),
       "an INFO field with an id that is no comment name was not carried",
       "コメント名にできないIDのINFOフィールドを引き継ぎませんでした"},
      {Made(NOTE_SHORTER_THAN_FIXED, About(ABOUT_CHUNK, "bext")),
       "bext chunk not carried: shorter than its fixed fields",
       "bextチャンクを引き継ぎませんでした（固定フィールドより短くなっています）"},
      {Made(NOTE_NO_ID3_FRAME, About(ABOUT_NAME, "MOOD")),
       "MOOD not written to the ID3v2 tag: it has no frame for it",
       "MOODをID3v2タグに書き込みませんでした（対応するフレームがありません）"},
      {Made(NOTE_OVER_FIELD_WIDTH, About(ABOUT_NAME, "ORIGINATOR_REFERENCE"), 40, 32),
       "ORIGINATOR_REFERENCE not written to the bext chunk: over 32 bytes",
       "ORIGINATOR_REFERENCEをbextチャンクに書き込みませんでした（32バイトを超えています）"},
      {Made(NOTE_OVER_FIELD_WIDTH, About(ABOUT_NAME, "COMMENT"), 300, 256),
       "COMMENT not written to the bext chunk: over 256 bytes",
       "COMMENTをbextチャンクに書き込みませんでした（256バイトを超えています）"},
      {Made(NOTE_NOT_SAMPLE_COUNT, About(ABOUT_NAME, "TIME_REFERENCE")),
       "TIME_REFERENCE not written to the bext chunk: not a count of samples",
       "TIME_REFERENCEをbextチャンクに書き込みませんでした（サンプル数ではありません）"},
      {Made(NOTE_NOT_UMID, About(ABOUT_NAME, "UMID")),
       "UMID not written to the bext chunk: not 0x and 64 or 128 hex digits",
       "UMIDをbextチャンクに書き込みませんでした（0xに続く64桁または128桁の16進数ではありません"
       "）"},
      {Made(NOTE_NOT_LEVEL, About(ABOUT_NAME, "LOUDNESS_VALUE")),
       "LOUDNESS_VALUE not written to the bext chunk: not a level in dB",
       "LOUDNESS_VALUEをbextチャンクに書き込みませんでした（dB単位の値ではありません）"},
      {Made(NOTE_NOT_ASCII, About(ABOUT_NAME, "CODING_HISTORY")),
       "CODING_HISTORY not written to the bext chunk: not ASCII",
       "CODING_HISTORYをbextチャンクに書き込みませんでした（ASCIIではありません）"},
      {Made(NOTE_VALUE_NOT_UTF8, About(ABOUT_NAME, "COMMENT")),
       "COMMENT not written: its value is not UTF-8",
       "COMMENTを書き込みませんでした（値がUTF-8ではありません）"},
      {Made(NOTE_CARRIED_AS_R128, About(ABOUT_REPLAYGAIN)),
       "ReplayGain gains carried as R128 gains",
       "ReplayGainのゲインをR128ゲインとして引き継ぎました"},
      {Made(NOTE_GAIN_NOT_DB, About(ABOUT_NAME, "REPLAYGAIN_TRACK_GAIN")),
       "REPLAYGAIN_TRACK_GAIN not carried: not a gain in dB",
       "REPLAYGAIN_TRACK_GAINを引き継ぎませんでした（dB単位のゲインではありません）"},
      {Made(NOTE_GAIN_GIVEN_BY_R128, About(ABOUT_NAME, "REPLAYGAIN_ALBUM_GAIN")),
       "REPLAYGAIN_ALBUM_GAIN not carried: the R128 gain of the file gives it",
       "REPLAYGAIN_ALBUM_GAINを引き継ぎませんでした（ファイルのR128ゲインが優先されます）"},
      {Made(NOTE_NOT_A_LOUDNESS_GAIN, About(ABOUT_NAME, "REPLAYGAIN_TRACK_PEAK")),
       "REPLAYGAIN_TRACK_PEAK not carried: Ogg Opus files carry loudness gains only",
       "REPLAYGAIN_TRACK_PEAKを引き継ぎませんでした（Ogg "
       "Opusファイルはラウドネスのゲインのみを持ちます）"},
      {Made(NOTE_AUDIO_NOT_MEASURABLE, About(ABOUT_LOUDNESS)),
       "loudness not measured: the audio is shorter than 0.4 s or silent",
       "ラウドネスを測定しませんでした（音声が0.4秒より短いか無音です）"},
      {Made(NOTE_TRACK_GAIN_APPLIED, About(ABOUT_NAME, "R128_ALBUM_GAIN")),
       "no R128_ALBUM_GAIN: the track gain applied",
       "R128_ALBUM_GAINがないため、トラックゲインを適用しました"},
      {Made(NOTE_HEADER_GAIN_ONLY, About(ABOUT_R128_GAIN)),
       "no R128 gain: only the header's output gain applied",
       "R128ゲインがないため、ヘッダーの出力ゲインのみ適用しました"},
      {Made(NOTE_ALBUM_NOT_MEASURABLE, About(ABOUT_ALBUM_GAIN)),
       "album gain not written: the album's audio is too short or silent to measure",
       "アルバムゲインを書き込みませんでした（アルバムの音声が短すぎるか無音のため測定できません"
       "）"},
      {Made(NOTE_NO_ROOM_IN_FILE, About(ABOUT_ALBUM_GAIN)),
       "album gain not written: the file has no room left for it",
       "アルバムゲインを書き込みませんでした（ファイルに書き込む余地がありません）"},
      {Made(NOTE_NEW_FILE_NOT_WRITTEN, About(ABOUT_ALBUM_GAIN)),
       "album gain not written: the new file could not be written",
       "アルバムゲインを書き込みませんでした（新しいファイルを書き込めませんでした）"},
      {Made(NOTE_FILE_NOT_READ_BACK, About(ABOUT_ALBUM_GAIN)),
       "album gain not written: the file could not be read as written",
       "アルバムゲインを書き込みませんでした（書き込んだファイルを読み取れませんでした）"},
      {Made(NOTE_NEW_FILE_NOT_MOVED, About(ABOUT_ALBUM_GAIN)),
       "album gain not written: the new file could not be moved into place",
       "アルバムゲインを書き込みませんでした（新しいファイルを所定の場所に移動できませんでした）"},
      {Made(NOTE_REPLACED_BY_MEASURED, About(ABOUT_NAME, "REPLAYGAIN_ALBUM_GAIN")),
       "REPLAYGAIN_ALBUM_GAIN replaced by the measured gains",
       "REPLAYGAIN_ALBUM_GAINを測定したゲインに置き換えました"},
      {Clipped(47, 310), "47 samples clipped, peak +3.1 dBFS; -f float32 keeps them",
       "47サンプルがクリップしました（ピーク +3.1 "
       "dBFS）。出力形式を32bit浮動小数にすると保たれます"},
      {Clipped(2, 4), "2 samples clipped, peak +0.0 dBFS; -f float32 keeps them",
       "2サンプルがクリップしました（ピーク +0.0 "
       "dBFS）。出力形式を32bit浮動小数にすると保たれます"},
      {Clipped(96000, 1026), "96000 samples clipped, peak +10.3 dBFS; -f float32 keeps them",
       "96000サンプルがクリップしました（ピーク +10.3 dBFS）。出力形式を32bit浮動小数にすると保た"
       "れます"},
      // A name is given as it stands, whatever it holds: braces are not read as a form.
      {Made(NOTE_NOT_A_COMMENT, About(ABOUT_FIELD, "MusicBrainz Album {mb}", "ID3v2")),
       "MusicBrainz Album {mb} from ID3v2 not carried: not a valid comment",
       "ID3v2の MusicBrainz Album {mb}を引き継ぎませんでした（コメントとして正しくありません）"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the English text identifies the one that failed. The checks are
    // EXPECT, so one wrong row does not hide the others.
    SCOPED_TRACE(c.english);
    // The literals are plain pointers. EXPECT_EQ compares contents only while the other side is a
    // string class; with const char* on both sides it would compare addresses.
    EXPECT_EQ(NoteTextEnglish(c.note), c.english);
    EXPECT_EQ(NoteTextJapanese(c.note), c.japanese);
  }
}

// The notes of a decode about the audio it could not give: the count chooses the plural
// in English, and the figures read the same in both languages.
TEST(NoteText, AudioNotesGiveTheirFigures) {
  // Sets count and seconds, which Made leaves alone. A kind that prints no count or no time is
  // given 0 for it, and that zero does not show in the text: NOTE_TIME_GAP gives seconds alone,
  // NOTE_ORPHAN_PAGES a count alone.
  const auto audio = [](NoteKind kind, uint64_t count, double seconds) {
    // Designated initialisers must follow the order in which Note declares its members, so moving
    // a member there can stop this from compiling. Members not named keep their defaults.
    return Note{
        .kind = kind, .subject = {.about = ABOUT_AUDIO}, .count = count, .seconds = seconds};
  };
  // The end of a cut-off file is given to three decimals, 1.000 s, and missing time to two, so 0.1
  // reads 0.10 and 12.5 reads 12.50. NOTE_PAGES_DAMAGED appears with 2 and with 1 to cover "pages"
  // and "page"; the Japanese differs only in its figures. The chained tags row is built without
  // the lambda and leaves its subject at the default, as the sentence takes nothing but the count.
  const struct {
    Note note;
    const char* english;
    const char* japanese;
  } cases[] = {
      {audio(NOTE_CUT_OFF, 0, 1.0), "cut off: ends at 1.000 s, its header pages promise more",
       "途中で切れています: 1.000 "
       "秒で終わっていますが、ページのヘッダーはさらに続くことを示しています"},
      {audio(NOTE_PAGES_DAMAGED, 2, 0.98), "2 damaged pages skipped, 0.98 s missing",
       "壊れたページを2個飛ばしました（0.98 秒が欠けています）"},
      {audio(NOTE_PAGES_DAMAGED, 1, 0.1), "1 damaged page skipped, 0.10 s missing",
       "壊れたページを1個飛ばしました（0.10 秒が欠けています）"},
      {audio(NOTE_TIME_GAP, 0, 12.5), "its time stamps jump: 12.50 s missing",
       "タイムスタンプが飛んでいます（12.50 秒が欠けています）"},
      {audio(NOTE_ORPHAN_PAGES, 11, 0), "11 pages of a stream whose first page is missing skipped",
       "先頭ページのないストリームのページを11個飛ばしました"},
      {audio(NOTE_CHAINED_CUT_OFF, 1, 0), "1 chained stream cut off before the end",
       "連結されたストリームのうち1個が途中で切れています"},
      {audio(NOTE_OTHER_STREAMS, 2, 0), "2 other streams of the file not decoded",
       "ファイル内のほかのストリーム2個はデコードしていません"},
      {Note{.kind = NOTE_CHAINED_TAGS, .count = 1},
       "tags of 1 later chained stream not carried: a WAV file holds one set",
       "後に連結されたストリーム1個のタグを引き継ぎませんでした（WAVファイルが持てるタグは1組です"
       "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    // Compares the whole sentence, so a change in decimals, plural or punctuation fails as surely
    // as a wrong word.
    EXPECT_EQ(NoteTextEnglish(c.note), c.english);
    EXPECT_EQ(NoteTextJapanese(c.note), c.japanese);
  }
}

}  // namespace
}  // namespace tonmerle
