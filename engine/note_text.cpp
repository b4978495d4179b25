/*
 * Turns a note about something that did not carry over, or was changed, into a sentence in English
 * or Japanese and into fixed names for its parts. Two constant tables drive it: one row per note
 * kind with its wording, and one row per subject with the phrase for the thing concerned. A text
 * is built in two passes, the subject's phrase first and then the kind's sentence with that phrase
 * put in. Lookups compare each row's key, so the order of the rows does not matter, and a key
 * without a row gives a fallback text or a null name. Nothing here changes the tables, and the
 * texts are returned as strings of their own.
 */
#include "engine/note_text.h"

#include <cstdio>
#include <string_view>

#include "engine/result_text.h"

namespace tonmerle {
namespace {

// What happened, as a report names it.
enum Happened {
  // The value of each enumerator is its index into kHappenedNames, so a new one goes in at the
  // same position in both lists.
  NOT_CARRIED,
  NOT_WRITTEN,
  NOT_MEASURED,
  READ_AS,
  CARRIED_AS,
  APPLIED_INSTEAD,
  REPLACED,
  CLIPPED,
  // Shared by kinds that word the loss differently: a cut-off end, damaged pages, a time gap,
  // pages without their first page and cut-off chained streams are all named "audio_missing".
  AUDIO_MISSING,
  NOT_DECODED,
  CUT
};
// Parallel to Happened: NOT_CARRIED is 0 and gives the first string, CUT is 10 and gives the last.
// The array takes its size from this list, and no check ties it to the enum, so an enumerator
// without a string here would make NoteHappenedName read past the end.
constexpr const char* kHappenedNames[] = {
    "not_carried", "not_written", "not_measured",  "read_as",     "carried_as", "applied_instead",
    "replaced",    "clipped",     "audio_missing", "not_decoded", "cut"};

// One row per kind. In the wordings, {subject} is the subject worded by its own row,
// {code_page} the note's code page, {mib} its bytes in MiB (2^20 bytes, rounded up to a
// tenth), {cap_mib} its cap in MiB (rounded down to a tenth, so that the size shown is
// always the larger) and {cap} its cap; {count} its count, and {s} an "s" where the count
// is not 1; {seconds} its time to the hundredth, {seconds3} to the thousandth; {peak} its
// level in dB, signed, to the tenth; {name}, {source} and {number} are the subject's;
// {cause} is ": " and the reason its errno value gives (SystemReasonEnglish), nothing
// without one.
struct KindRow {
  // The search key of FindKind. The first match is taken, so a second row for the same kind would
  // never be reached.
  NoteKind kind;
  // Does not depend on the language, unlike the wording; NoteKindName hands out this pointer
  // itself.
  const char* name;
  // The coarser class of the kind. Many kinds share one: over_cap, tags_unreadable and
  // marker_past_end differ in their reason, yet all are NOT_CARRIED.
  Happened happened;
  // A sentence need not use {subject}: samples_clipped, for example, speaks only of its count and
  // peak, and the subject's phrase is then dropped. A null Japanese form falls back to the English
  // one, a null English form to the bare text in NoteText.
  NoteWording wording;
};

// clang-format off
constexpr KindRow kKinds[] = {
  {NOTE_OVER_CAP, "over_cap", NOT_CARRIED,
   {"{subject} not carried: {mib} MiB, over the limit of {cap_mib} MiB",
    "{subject}を引き継ぎませんでした（{mib} MiBで上限（{cap_mib} MiB）を超えています）"}},
  {NOTE_OVER_PICTURE_TOTAL, "over_picture_total", NOT_CARRIED,
   {"{subject} not carried: the pictures together are over the limit",
    "{subject}を引き継ぎませんでした（画像の合計が上限を超えています）"}},
  {NOTE_OVER_TEXT_TOTAL, "over_text_total", NOT_CARRIED,
   {"{subject} not carried: the text tags together are over the limit",
    "{subject}を引き継ぎませんでした（テキストタグの合計が上限を超えています）"}},
  {NOTE_OVER_ENTRY_CAP, "over_entry_cap", NOT_CARRIED,
   {"{subject} not carried: too many entries",
    "{subject}を引き継ぎませんでした（項目数が上限を超えています）"}},
  {NOTE_HEADER_OVER_CAP, "header_over_cap", NOT_CARRIED,
   {"{subject} not carried: the comment header is over the limit",
    "{subject}を引き継ぎませんでした（コメントヘッダーが上限を超えています）"}},
  {NOTE_HEADER_WOULD_PASS_CAP, "header_would_pass_cap", NOT_CARRIED,
   {"{subject} not carried: the comment header would be over the limit",
    "{subject}を引き継ぎませんでした（コメントヘッダーが上限を超えます）"}},
  {NOTE_HEADER_DAMAGED, "header_damaged", NOT_CARRIED,
   {"{subject} not carried: the comment header is damaged",
    "{subject}を引き継ぎませんでした（コメントヘッダーが壊れています）"}},
  {NOTE_PICTURE_DAMAGED, "picture_damaged", NOT_CARRIED,
   {"{subject} not carried: the picture block is damaged",
    "{subject}を引き継ぎませんでした（画像ブロックが壊れています）"}},
  {NOTE_NO_ROOM_BELOW_WAV_LIMIT, "no_room_below_wav_limit", NOT_CARRIED,
   {"{subject} not carried: no room below the WAV size limit",
    "{subject}を引き継ぎませんでした（WAVファイルのサイズ上限に収まりません）"}},
  {NOTE_TAGS_UNREADABLE, "tags_unreadable", NOT_CARRIED,
   {"{subject} not carried: the tags cannot be read",
    "{subject}を引き継ぎませんでした（タグを読み取れません）"}},
  {NOTE_TAGS_OF_KIND_NOT_READ, "tags_of_kind_not_read", NOT_CARRIED,
   {"{subject} not carried: tags of Wave64 and CAF files are not read",
    "{subject}を引き継ぎませんでした（Wave64とCAFファイルのタグは読み取りません）"}},
  {NOTE_NOT_A_COMMENT, "not_a_comment", NOT_CARRIED,
   {"{subject} not carried: not a valid comment",
    "{subject}を引き継ぎませんでした（コメントとして正しくありません）"}},
  {NOTE_GIVEN_BY_OTHER_TAG, "given_by_other_tag", NOT_CARRIED,
   {"{subject} not carried: another tag of the file gives it",
    "{subject}を引き継ぎませんでした（ファイルの別のタグが同じ項目を持っています）"}},
  {NOTE_TEXT_UNDECODABLE, "text_undecodable", NOT_CARRIED,
   {"{subject} not carried: its text cannot be decoded",
    "{subject}を引き継ぎませんでした（テキストを解読できません）"}},
  {NOTE_NOT_CODE_PAGE_TEXT, "not_code_page_text", NOT_CARRIED,
   {"{subject} not carried: not {code_page} text",
    "{subject}を引き継ぎませんでした（{code_page}のテキストではありません）"}},
  {NOTE_SHORTER_THAN_FIXED, "shorter_than_fixed_fields", NOT_CARRIED,
   {"{subject} not carried: shorter than its fixed fields",
    "{subject}を引き継ぎませんでした（固定フィールドより短くなっています）"}},
  {NOTE_INFO_ID_NOT_A_NAME, "info_id_not_a_name", NOT_CARRIED,
   {"an INFO field with an id that is no comment name was not carried",
    "コメント名にできないIDのINFOフィールドを引き継ぎませんでした"}},
  {NOTE_GAIN_NOT_DB, "gain_not_db", NOT_CARRIED,
   {"{subject} not carried: not a gain in dB",
    "{subject}を引き継ぎませんでした（dB単位のゲインではありません）"}},
  {NOTE_GAIN_GIVEN_BY_R128, "gain_given_by_r128", NOT_CARRIED,
   {"{subject} not carried: the R128 gain of the file gives it",
    "{subject}を引き継ぎませんでした（ファイルのR128ゲインが優先されます）"}},
  {NOTE_NOT_A_LOUDNESS_GAIN, "not_a_loudness_gain", NOT_CARRIED,
   {"{subject} not carried: Ogg Opus files carry loudness gains only",
    "{subject}を引き継ぎませんでした（Ogg Opusファイルはラウドネスのゲインのみを持ちます）"}},
  {NOTE_GAIN_NOT_Q78, "gain_not_q78", NOT_CARRIED,
   {"{subject} not carried: not a gain in 1/256 dB",
    "{subject}を引き継ぎませんでした（1/256 dB単位のゲインではありません）"}},
  {NOTE_AFTER_STREAM_AUDIO, "after_stream_audio", NOT_CARRIED,
   {"{subject} not carried: it follows the audio of a stream",
    "{subject}を引き継ぎませんでした（ストリームの音声の後にあります）"}},
  {NOTE_OVER_FIELD_WIDTH, "over_field_width", NOT_WRITTEN,
   {"{subject} not written to the bext chunk: over {cap} bytes",
    "{subject}をbextチャンクに書き込みませんでした（{cap}バイトを超えています）"}},
  {NOTE_NOT_SAMPLE_COUNT, "not_sample_count", NOT_WRITTEN,
   {"{subject} not written to the bext chunk: not a count of samples",
    "{subject}をbextチャンクに書き込みませんでした（サンプル数ではありません）"}},
  {NOTE_NOT_UMID, "not_umid", NOT_WRITTEN,
   {"{subject} not written to the bext chunk: not 0x and 64 or 128 hex digits",
    "{subject}をbextチャンクに書き込みませんでした（0xに続く64桁または128桁の16進数ではありません）"}},
  {NOTE_NOT_LEVEL, "not_level", NOT_WRITTEN,
   {"{subject} not written to the bext chunk: not a level in dB",
    "{subject}をbextチャンクに書き込みませんでした（dB単位の値ではありません）"}},
  {NOTE_NOT_ASCII, "not_ascii", NOT_WRITTEN,
   {"{subject} not written to the bext chunk: not ASCII",
    "{subject}をbextチャンクに書き込みませんでした（ASCIIではありません）"}},
  {NOTE_NO_ID3_FRAME, "no_id3_frame", NOT_WRITTEN,
   {"{subject} not written to the ID3v2 tag: it has no frame for it",
    "{subject}をID3v2タグに書き込みませんでした（対応するフレームがありません）"}},
  {NOTE_VALUE_NOT_UTF8, "value_not_utf8", NOT_WRITTEN,
   {"{subject} not written: its value is not UTF-8",
    "{subject}を書き込みませんでした（値がUTF-8ではありません）"}},
  {NOTE_ALBUM_NOT_MEASURABLE, "album_not_measurable", NOT_WRITTEN,
   {"{subject} not written: the album's audio is too short or silent to measure",
    "{subject}を書き込みませんでした（アルバムの音声が短すぎるか無音のため測定できません）"}},
  {NOTE_NO_ROOM_IN_FILE, "no_room_in_file", NOT_WRITTEN,
   {"{subject} not written: the file has no room left for it",
    "{subject}を書き込みませんでした（ファイルに書き込む余地がありません）"}},
  {NOTE_NEW_FILE_NOT_WRITTEN, "new_file_not_written", NOT_WRITTEN,
   {"{subject} not written: the new file could not be written{cause}",
    "{subject}を書き込みませんでした（新しいファイルを書き込めませんでした{cause}）"}},
  {NOTE_FILE_NOT_READ_BACK, "file_not_read_back", NOT_WRITTEN,
   {"{subject} not written: the file could not be read as written{cause}",
    "{subject}を書き込みませんでした（書き込んだファイルを読み取れませんでした{cause}）"}},
  {NOTE_NEW_FILE_NOT_MOVED, "new_file_not_moved", NOT_WRITTEN,
   {"{subject} not written: the new file could not be moved into place{cause}",
    "{subject}を書き込みませんでした（新しいファイルを所定の場所に移動できませんでした{cause}）"}},
  {NOTE_AUDIO_NOT_MEASURABLE, "audio_not_measurable", NOT_MEASURED,
   {"{subject} not measured: the audio is shorter than 0.4 s or silent",
    "{subject}を測定しませんでした（音声が0.4秒より短いか無音です）"}},
  {NOTE_TOO_MANY_CHANNELS, "too_many_channels", NOT_MEASURED,
   {"{subject} not measured: the meter takes at most {cap} channels",
    "{subject}を測定しませんでした（測定できるのは{cap}チャンネルまでです）"}},
  {NOTE_CUT_AT_NUL, "cut_at_nul", CUT,
   {"{subject} cut at a NUL byte: the rest is not carried",
    "{subject}をNULバイトの位置で切り詰めました（残りは引き継ぎません）"}},
  {NOTE_READ_AS_CODE_PAGE, "read_as_code_page", READ_AS,
   {"{subject} read as {code_page} (it is not UTF-8)",
    "{subject}を{code_page}として読み取りました（UTF-8ではありません）"}},
  {NOTE_CARRIED_AS_R128, "carried_as_r128", CARRIED_AS,
   {"{subject} carried as R128 gains",
    "{subject}をR128ゲインとして引き継ぎました"}},
  {NOTE_TRACK_GAIN_APPLIED, "track_gain_applied", APPLIED_INSTEAD,
   {"no {subject}: the track gain applied",
    "{subject}がないため、トラックゲインを適用しました"}},
  {NOTE_HEADER_GAIN_ONLY, "header_gain_only", APPLIED_INSTEAD,
   {"no {subject}: only the header's output gain applied",
    "{subject}がないため、ヘッダーの出力ゲインのみ適用しました"}},
  {NOTE_REPLACED_BY_MEASURED, "replaced_by_measured", REPLACED,
   {"{subject} replaced by the measured gains",
    "{subject}を測定したゲインに置き換えました"}},
  {NOTE_ALBUM_INCOMPLETE, "album_incomplete", NOT_WRITTEN,
   {"{subject} not brought in line: album {name} is incomplete (a file of it could not be measured or rewritten{cause})",
    "{subject}を揃えられませんでした（アルバム {name} の一部のファイルを測定または書き換えできませんでした{cause}）"}},
  {NOTE_MIXED_DOWN, "mixed_down", CARRIED_AS,
   {"{subject} mixed down from {count} channels to {cap}",
    "{subject}を{count}チャンネルから{cap}チャンネルにダウンミックスしました"}},
  {NOTE_NOT_MIXED_DOWN, "not_mixed_down", CARRIED_AS,
   {"{subject} kept as its {count} channels: no speaker layout to mix down from",
    "{subject}を{count}チャンネルのままにしました（ダウンミックスできるスピーカー配置がありません）"}},
  {NOTE_SAMPLES_CLIPPED, "samples_clipped", CLIPPED,
   {"{count} samples clipped, peak {peak} dBFS; -f float32 keeps them",
    "{count}サンプルがクリップしました（ピーク {peak} dBFS）。出力形式を32bit浮動小数にすると保たれます"}},
  {NOTE_CUT_OFF, "cut_off", AUDIO_MISSING,
   {"cut off: ends at {seconds3} s, its header pages promise more",
    "途中で切れています: {seconds3} 秒で終わっていますが、ページのヘッダーはさらに続くことを示しています"}},
  {NOTE_PAGES_DAMAGED, "pages_damaged", AUDIO_MISSING,
   {"{count} damaged page{s} skipped, {seconds} s missing",
    "壊れたページを{count}個飛ばしました（{seconds} 秒が欠けています）"}},
  {NOTE_TIME_GAP, "time_gap", AUDIO_MISSING,
   {"its time stamps jump: {seconds} s missing",
    "タイムスタンプが飛んでいます（{seconds} 秒が欠けています）"}},
  {NOTE_ORPHAN_PAGES, "orphan_pages", AUDIO_MISSING,
   {"{count} page{s} of a stream whose first page is missing skipped",
    "先頭ページのないストリームのページを{count}個飛ばしました"}},
  {NOTE_CHAINED_CUT_OFF, "chained_cut_off", AUDIO_MISSING,
   {"{count} chained stream{s} cut off before the end",
    "連結されたストリームのうち{count}個が途中で切れています"}},
  {NOTE_OTHER_STREAMS, "other_streams", NOT_DECODED,
   {"{count} other stream{s} of the file not decoded",
    "ファイル内のほかのストリーム{count}個はデコードしていません"}},
  {NOTE_CHAINED_TAGS, "chained_tags", NOT_CARRIED,
   {"tags of {count} later chained stream{s} not carried: a WAV file holds one set",
    "後に連結されたストリーム{count}個のタグを引き継ぎませんでした（WAVファイルが持てるタグは1組です）"}},
  {NOTE_CHUNK_NOT_READ, "chunk_not_read", NOT_CARRIED,
   {"{subject} not carried: Tonmerle does not read chunks of this kind",
    "{subject}を引き継ぎませんでした（この種類のチャンクは読み取りません）"}},
  {NOTE_MARKER_PAST_END, "marker_past_end", NOT_CARRIED,
   {"{subject} not carried: it lies past the end of the audio",
    "{subject}を引き継ぎませんでした（音声の終わりより後にあります）"}},
  {NOTE_CHAPTER_NOT_A_TIME, "chapter_not_a_time", NOT_CARRIED,
   {"{subject} not carried: not a chapter time (HH:MM:SS.mmm)",
    "{subject}を引き継ぎませんでした（チャプターの時刻（HH:MM:SS.mmm）ではありません）"}},
};
// clang-format on

// One row per subject; {name}, {source} and {number} are the subject's.
struct AboutRow {
  // The search key of FindAbout; as with the kinds, the first matching row wins.
  NoteAbout about;
  const char* name;
  // The same number means different things by subject: for tags_after it is how many entries came
  // before, for cover and picture the picture type, for comments_without_equals a count.
  const char* numberName;  // what `number` means, or null
  // Filled before there is a subject text, so a {subject} in one of these phrases would come out
  // empty. The other keys work, since the whole note is at hand.
  NoteWording wording;
};

// clang-format off
constexpr AboutRow kAbouts[] = {
  {ABOUT_TAGS, "tags", nullptr, {"tags", "タグ"}},
  {ABOUT_TAGS_AFTER, "tags_after", "entries_before",
   {"tags after the first {number}", "先頭{number}件より後のタグ"}},
  {ABOUT_TAG, "tag", nullptr, {"tag {name}", "タグ {name}"}},
  {ABOUT_NAME, "name", nullptr, {"{name}", "{name}"}},
  {ABOUT_COVER, "cover", "picture_type", {"cover", "表紙画像"}},
  {ABOUT_PICTURE, "picture", "picture_type",
   {"picture of type {number}", "画像（種類 {number}）"}},
  {ABOUT_INFO_FIELD, "info_field", nullptr, {"INFO field {name}", "INFOフィールド {name}"}},
  {ABOUT_ID3_FRAME, "id3_frame", nullptr, {"ID3 frame {name}", "ID3フレーム {name}"}},
  {ABOUT_ID3_TEXT, "id3_text", nullptr, {"ID3v2 {name}", "ID3v2の {name}"}},
  {ABOUT_CHUNK, "chunk", nullptr, {"{name} chunk", "{name}チャンク"}},
  {ABOUT_CHUNK_TEXTS, "chunk_texts", nullptr, {"{name} text", "{name}のテキスト"}},
  {ABOUT_FIELD, "field", nullptr, {"{name} from {source}", "{source}の {name}"}},
  {ABOUT_REPLAYGAIN, "replaygain", nullptr, {"ReplayGain gains", "ReplayGainのゲイン"}},
  {ABOUT_R128_GAIN, "r128_gain", nullptr, {"R128 gain", "R128ゲイン"}},
  {ABOUT_LOUDNESS, "loudness", nullptr, {"loudness", "ラウドネス"}},
  {ABOUT_ALBUM_GAIN, "album_gain", nullptr, {"album gain", "アルバムゲイン"}},
  {ABOUT_AUDIO, "audio", nullptr, {"audio", "音声"}},
  {ABOUT_ID3_TAG, "id3_tag", nullptr, {"ID3v2 tag", "ID3v2タグ"}},
  {ABOUT_NO_EQUALS, "comments_without_equals", "count",
   {"comments without '=' ({number})", "「=」のないコメント（{number}件）"}},
  {ABOUT_MARKER, "marker", nullptr, {"marker {name}", "マーカー {name}"}},
};
// clang-format on

const KindRow* FindKind(NoteKind kind) {
  // A plain scan that compares keys instead of indexing by the enum's value, so rows can be
  // grouped by meaning and a kind can lack a row.
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return &row;
  }
  // No row for this kind. Callers must test for null before they use the result.
  return nullptr;
}

// The counterpart of FindKind for subjects, with the same null for one without a row.
const AboutRow* FindAbout(NoteAbout about) {
  for (const AboutRow& row : kAbouts) {
    if (row.about == about) return &row;
  }
  return nullptr;
}

// The wording of the language, or the English one where the row lacks it.
const char* InLanguage(const NoteWording& wording, bool japanese) {
  // The English form is returned untested. NoteText rules out a null one before it calls this,
  // because Fill makes a string_view of the result, which must not be built from a null pointer.
  return japanese && wording.japanese != nullptr ? wording.japanese : wording.english;
}

// "+3.1": hundredths of a dB, rounded to tenths, signed; the same in every locale.
std::string PeakText(int32_t hundredths) {
  // Halves round away from zero. The 5 takes the sign of the value because integer division
  // truncates toward zero: 315 gives 320 / 10 = 32, and -315 gives -320 / 10 = -32.
  const int32_t tenths = (hundredths >= 0 ? hundredths + 5 : hundredths - 5) / 10;
  const int32_t whole = tenths / 10;
  // The remainder takes the sign of the dividend, so -31 % 10 is -1 and has to be negated to give
  // the digit 1.
  const int32_t tenth = tenths < 0 ? -(tenths % 10) : tenths % 10;
  // The sign comes from the tenths, not from the whole part, which is 0 for small negative levels:
  // -5 gives -1 tenth and "-0.1". A level of -4 rounds to 0 tenths and reads "+0.0".
  std::string text = tenths < 0 ? "-" : "+";
  text += std::to_string(whole < 0 ? -whole : whole) + "." + std::to_string(tenth);
  return text;
}

// `bytes` in MiB to a tenth, rounded up or down: "2.1", and "1" for a whole number rounded
// down (a cap).
std::string MibText(uint64_t bytes, bool up) {
  constexpr uint64_t kMib = uint64_t{1} << 20;
  // Only the part below one MiB is multiplied by ten, so the product stays small and cannot
  // overflow for any byte count.
  const uint64_t rest = (bytes % kMib) * 10;
  // With 2150000 bytes rounded up, 2 whole MiB give 20 tenths, the rest of 52848 bytes times ten
  // is less than one MiB and adds 0, and the remainder left over adds 1: 21, or "2.1". An exact
  // tenth leaves no remainder and is not raised.
  const uint64_t tenths = bytes / kMib * 10 + rest / kMib + (up && rest % kMib != 0 ? 1 : 0);
  std::string text = std::to_string(tenths / 10);
  // A size rounded up keeps its decimal even when it is zero, so 2 MiB exactly reads "2.0" as a
  // size but "2" as a cap.
  if (up || tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// `form` with each {key} replaced by its value; the values are not looked at again.
std::string Fill(std::string_view form, const Note& note, const std::string& subject,
                 bool japanese) {
  std::string text;
  size_t at = 0;
  while (at < form.size()) {
    // When no brace is left, `open` is npos and is passed on as `close`, so the one test below
    // covers both a missing opening and a missing closing brace.
    const size_t open = form.find('{', at);
    const size_t close = open == std::string_view::npos ? open : form.find('}', open);
    if (close == std::string_view::npos) break;
    // The literal text between the previous key and this one.
    text += form.substr(at, open - at);
    const std::string_view key = form.substr(open + 1, close - open - 1);
    // Keys are compared whole, so the order of these tests does not matter although "cap" begins
    // "cap_mib" and "s" begins "seconds".
    if (key == "subject") {
      text += subject;
    } else if (key == "name") {
      // Goes in as it stands. Scanning resumes in the form and not in the output, so a tag whose
      // name contains "{count}" shows those characters literally.
      text += note.subject.name;
    } else if (key == "source") {
      text += note.subject.source;
    } else if (key == "number") {
      text += std::to_string(note.subject.number);
    } else if (key == "code_page") {
      text += note.codePage;
    } else if (key == "mib") {
      // Size up, cap down: one byte over a cap of 1 MiB reads "1.1 MiB, over the limit of 1 MiB"
      // and not as two equal figures.
      text += MibText(note.bytes, true);
    } else if (key == "cap_mib") {
      text += MibText(note.cap, false);
    } else if (key == "cap") {
      text += std::to_string(note.cap);
    } else if (key == "count") {
      text += std::to_string(note.count);
    } else if (key == "cause") {
      // An error of 0 means no known reason. The separator is added here and not in the wording,
      // so that the sentence then ends without a dangling colon.
      if (note.error != 0) {
        text += japanese ? "：" + SystemReasonJapanese(note.error)
                         : ": " + SystemReasonEnglish(note.error);
      }
    } else if (key == "peak") {
      text += PeakText(note.level);
    } else if (key == "s") {
      // A count of 0 takes the plural too: "1 damaged page", "0 damaged pages".
      if (note.count != 1) text += 's';
    } else if (key == "seconds" || key == "seconds3") {
      char figure[64];
      // 12.3456 gives "12.35" for {seconds} and "12.346" for {seconds3}. A figure too long for the
      // buffer would be cut, not written past its end.
      std::snprintf(figure, sizeof figure, "%.*f", key == "seconds" ? 2 : 3, note.seconds);
      text += figure;
    } else {
      // An unknown key is copied with its braces, so a misspelt one shows up in the text instead
      // of vanishing.
      text += form.substr(open, close - open + 1);
    }
    // Past the closing brace, which may be the end of the form; the substr after the loop accepts
    // that position and gives an empty rest.
    at = close + 1;
  }
  text += form.substr(at);
  return text;
}

// For a tag GENRE of 2150000 bytes over a cap of 2 MiB, the subject row gives "tag GENRE", and the
// over_cap row makes of it "tag GENRE not carried: 2.1 MiB, over the limit of 2 MiB". A subject
// without a row or an English wording is shown by its bare name.
std::string NoteText(const Note& note, bool japanese) {
  const AboutRow* about = FindAbout(note.subject.about);
  const std::string subject =
      about == nullptr || about->wording.english == nullptr
          ? note.subject.name
          : Fill(InLanguage(about->wording, japanese), note, std::string(), japanese);
  const KindRow* kind = FindKind(note.kind);
  if (kind == nullptr || kind->wording.english == nullptr) {
    // A kind without a wording still yields a text, made of the subject and the kind's numeric
    // value. The word "note" stays English in both languages.
    return subject + ": note " + std::to_string(note.kind);
  }
  return Fill(InLanguage(kind->wording, japanese), note, subject, japanese);
}

}  // namespace

std::string NoteTextEnglish(const Note& note) { return NoteText(note, false); }

std::string NoteTextJapanese(const Note& note) { return NoteText(note, true); }

// Keeps one text per note in the order given, so an index into the result is also an index into
// `notes`; no notes give an empty vector.
std::vector<std::string> NoteTextsEnglish(const std::vector<Note>& notes) {
  std::vector<std::string> texts;
  texts.reserve(notes.size());
  for (const Note& note : notes) texts.push_back(NoteTextEnglish(note));
  return texts;
}

// The pointer refers to a string literal in the table: it stays valid for the whole run and is not
// to be freed. Null for a kind without a row.
const char* NoteKindName(NoteKind kind) {
  const KindRow* row = FindKind(kind);
  return row != nullptr ? row->name : nullptr;
}

// Goes from the kind to its row and from there to the string at the row's class, so time_gap gives
// "audio_missing". Null for a kind without a row.
const char* NoteHappenedName(NoteKind kind) {
  const KindRow* row = FindKind(kind);
  return row != nullptr ? kHappenedNames[row->happened] : nullptr;
}

const char* NoteAboutName(NoteAbout about) {
  const AboutRow* row = FindAbout(about);
  return row != nullptr ? row->name : nullptr;
}

// Null has two causes here: the subject has no row, or its row gives the number no meaning. Either
// way the note's number has no name to be reported under.
const char* NoteNumberName(NoteAbout about) {
  const AboutRow* row = FindAbout(about);
  return row != nullptr ? row->numberName : nullptr;
}

// Gives the unfilled forms of both languages, with their {keys} still in place. The pointer leads
// into the constant table, so the caller does not own it.
const NoteWording* NoteKindWording(NoteKind kind) {
  const KindRow* row = FindKind(kind);
  return row != nullptr ? &row->wording : nullptr;
}

// The same for a subject's phrase, likewise unfilled and null without a row.
const NoteWording* NoteAboutWording(NoteAbout about) {
  const AboutRow* row = FindAbout(about);
  return row != nullptr ? &row->wording : nullptr;
}

}  // namespace tonmerle
