#include "engine/result_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "pipeline/loudness.h"
#include "tags/gain_tags.h"
#include "tags/tag_limits.h"

namespace tonmerle {
namespace {

struct Texts {
  const char* english;
  const char* japanese;
};

constexpr Texts kUnknown = {"unknown error", "不明なエラーが発生しました"};

// Codes that read the same for both kinds; the kind-specific ones are below.
Texts CommonText(ResultCode code, bool* found) {
  *found = true;
  switch (code) {
    case RESULT_UNFINISHED:
      return {"not converted", "変換されていません"};
    case RESULT_CONVERTED:
      return {"converted", "変換しました"};
    case RESULT_SKIPPED:
      return {"skipped: the output file already exists",
              "出力ファイルが既に存在するためスキップしました"};
    case RESULT_STOPPED:
      return {"stopped before it was finished", "変換が中断されました"};
    case RESULT_NO_REQUEST:
      return {"internal error: nothing to convert was given", "内部エラー: 変換要求がありません"};
    case RESULT_OUTPUT_CREATE:
      return {"cannot create the output file", "出力ファイルを作成できません"};
    case RESULT_READ:
      return {"reading the input file failed", "入力ファイルの読み込みに失敗しました"};
    case RESULT_WRITE:
      return {"writing the output file failed (disk full or file too large)",
              "出力ファイルの書き込みに失敗しました（ディスクの空き不足またはサイズ超過）"};
    case RESULT_CONVERT:
      return {"sample conversion failed (no audio data, or out of memory)",
              "サンプル変換に失敗しました（音声データがないか、メモリ不足です）"};
    default:
      *found = false;
      return kUnknown;
  }
}

Texts EncodeText(ResultCode code) {
  switch (code) {
    case RESULT_ENCODER_SETUP:
      return {"the encoder refused the settings or the channel count",
              "エンコーダーが設定またはチャンネル数を受け付けませんでした"};
    case RESULT_INPUT_OPEN:
      return {"cannot open the input, or it is not a supported audio file",
              "入力ファイルを開けないか、対応していない音声ファイルです"};
    case RESULT_STREAM:
      return {"cannot set up the Ogg stream", "Oggストリームを初期化できません"};
    case RESULT_VENDOR_TOO_LONG:
      return {"the vendor text is too long for the comment header",
              "ベンダー文字列が長すぎてコメントヘッダーに収まりません"};
    case RESULT_ENCODE:
      return {"the encoder failed on a frame", "エンコードに失敗しました"};
    default:
      return kUnknown;
  }
}

Texts DecodeText(ResultCode code) {
  switch (code) {
    case RESULT_DECODER_SETUP:
      return {"the decoder refused the stream's channel layout or the channel count",
              "デコーダーがチャンネル構成またはチャンネル数を受け付けませんでした"};
    case RESULT_INPUT_OPEN:
      return {"cannot open the input file", "入力ファイルを開けません"};
    case RESULT_STREAM:
      return {"no Opus stream at the start of the file",
              "ファイルの先頭にOpusストリームがありません"};
    case RESULT_BAD_HEADER:
      return {"the Opus identification header is invalid", "Opusの識別ヘッダーが不正です"};
    case RESULT_DECODE:
      return {"the decoder failed on a packet (damaged stream)",
              "デコードに失敗しました（ストリームが破損しています）"};
    default:
      return kUnknown;
  }
}

Texts ResultTexts(ResultCode code, ConversionKind kind) {
  bool found;
  const Texts common = CommonText(code, &found);
  if (found) return common;
  return kind == KIND_DECODE ? DecodeText(code) : EncodeText(code);
}

// A source whose rate is outside kLowestSourceRate..kHighestSourceRate
// (audio/audio_source.h), left out or failed.
constexpr Texts kSampleRate = {"its sample rate is outside 1000 to 768000 Hz",
                               "サンプリングレートが 1000〜768000 Hz の範囲外です"};

Texts LeftOutTexts(LeftOutReason reason) {
  switch (reason) {
    case LEFT_OUT_NONE:
      return {"not left out", "除外されていません"};
    case LEFT_OUT_NO_EXTENSION:
      return {"no file extension", "拡張子がありません"};
    case LEFT_OUT_EXTENSION:
      return {"not a .wav, .flac, .aif, .aiff, .aifc, .w64, .caf, .opus or .oga file",
              ".wav、.flac、.aif、.aiff、.aifc、.w64、.caf、.opus、.oga 以外のファイルです"};
    case LEFT_OUT_NOT_WAV:
      return {"not a WAV file that can be read", "読み込める WAV ファイルではありません"};
    case LEFT_OUT_NOT_OPUS:
      return {"does not begin with an Ogg Opus stream", "Ogg Opus ストリームで始まっていません"};
    case LEFT_OUT_INPUT_OF_OTHER:
      return {"its output would overwrite another input of the same job",
              "出力先が同じ作業の別の入力ファイルと重なります"};
    case LEFT_OUT_SAME_OUTPUT:
      return {"an earlier file of the same job writes the same output",
              "同じ作業の先のファイルと出力先が重なります"};
    case LEFT_OUT_CANNOT_OPEN:
      return {"cannot be opened (missing, not readable, or a folder)",
              "開けません（存在しない、読み取れない、またはフォルダーです）"};
    case LEFT_OUT_TRUNCATED:
      return {"the file is shorter than its header says",
              "ファイルがヘッダーの示す長さより短くなっています"};
    case LEFT_OUT_NOT_AUDIO:
      return {"not a FLAC, AIFF, Wave64 or CAF file that can be read",
              "読み込める FLAC、AIFF、Wave64、CAF ファイルではありません"};
    case LEFT_OUT_EMPTY_STREAM:
      return {"standard input is empty", "標準入力が空です"};
    case LEFT_OUT_STREAM_KIND:
      return {"standard input begins with neither a WAV nor an Ogg Opus stream",
              "標準入力が WAV でも Ogg Opus ストリームでも始まっていません"};
    case LEFT_OUT_SAMPLE_RATE:
      return kSampleRate;
  }
  return {"left out", "除外されました"};
}

// The reason behind a failure to create (7) or write (12) the output; null for a detail
// without its own wording.
const Texts* OutputReason(int32_t detail) {
  static constexpr Texts kPermission = {"no permission to write there", "書き込む権限がありません"};
  static constexpr Texts kReadOnly = {"the file system is read-only",
                                      "読み取り専用のファイルシステムです"};
  static constexpr Texts kNoSpace = {"no space left on the device",
                                     "ディスクの空き容量がありません"};
  static constexpr Texts kSizeLimit = {"the file system's file size limit was reached",
                                       "ファイルシステムのファイルサイズの上限に達しました"};
  static constexpr Texts kNameTooLong = {"the name is too long for the file system",
                                         "ファイル名がファイルシステムの上限を超えています"};
  static constexpr Texts kLinkOutside = {
      "the output is a link to a place outside the folder being converted",
      "出力先が変換対象のフォルダーの外を指すリンクです"};
  static constexpr Texts kBrokenPipe = {
      "the program reading standard output has ended (broken pipe)",
      "標準出力を読むプログラムが終了しました（パイプが切断されました）"};
  static constexpr Texts kNotAFile = {
      "a device, FIFO or socket has the output's name, and is never replaced",
      "出力先がデバイス、FIFO、またはソケットのため置き換えません"};
  switch (detail) {
    case DETAIL_LINK_OUTSIDE:
      return &kLinkOutside;
    case DETAIL_NOT_A_FILE:
      return &kNotAFile;
    case EACCES:
    case EPERM:
      return &kPermission;
    case EROFS:
      return &kReadOnly;
    case ENOSPC:
    case EDQUOT:
      return &kNoSpace;
    case EFBIG:
      return &kSizeLimit;
    case EPIPE:
      return &kBrokenPipe;
    case ENAMETOOLONG:
      return &kNameTooLong;
    default:
      return nullptr;
  }
}

constexpr Texts kWavLimit = {
    "the output would pass the 4 GiB a WAV file can hold: decode with --trim, or choose a "
    "smaller sample format (--format int16 or int8)",
    "出力がWAVファイルの上限（4 GiB）を超えます。より小さいサンプル形式を選ぶか、"
    "コマンドラインの --trim で前後の余分を除いて変換してください"};

// What was wrong with an encode's input when reading it failed (11), when it was refused
// (6) or held nothing to convert (13); null for none.
const Texts* InputReason(ResultCode code, int32_t detail) {
  static constexpr Texts kNoAudio = {"the file holds no audio", "ファイルに音声がありません"};
  if (code == RESULT_INPUT_OPEN && detail == DETAIL_SAMPLE_RATE) return &kSampleRate;
  if (code == RESULT_CONVERT && detail == DETAIL_NO_AUDIO) return &kNoAudio;
  static constexpr Texts kShort = {
      "the input file ends before the length its header gives (damaged or cut off)",
      "入力ファイルがヘッダーの示す長さより前で終わっています（破損または途中で切れています）"};
  static constexpr Texts kMd5 = {
      "the FLAC audio does not match the MD5 signature in its header (damaged file)",
      "FLAC の音声がヘッダーの MD5 署名と一致しません（ファイルが破損しています）"};
  static constexpr Texts kDamaged = {"the input's audio data is damaged and cannot be decoded",
                                     "入力ファイルの音声データが破損していてデコードできません"};
  if (code != RESULT_READ) return nullptr;
  switch (detail) {
    case DETAIL_INPUT_SHORT:
      return &kShort;
    case DETAIL_AUDIO_MD5:
      return &kMd5;
    case DETAIL_INPUT_DAMAGED:
      return &kDamaged;
    default:
      return nullptr;
  }
}

constexpr Texts kNoMemory = {"out of memory", "メモリが不足しています"};

// "PREFIX REST" with REST a run of digits or any text: REST, or nothing when `text` does not
// begin with the prefix.
bool After(std::string_view text, std::string_view prefix, std::string* rest) {
  if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size()) return false;
  *rest = std::string(text.substr(prefix.size()));
  return true;
}

// A tag or chunk name as a note gives it (TITLE, BWF_UMID, TXXX): shown as it stands.
bool IsShownName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '(' || c == ')' || c == '.';
  });
}

// WHAT of a note in Japanese; empty for a form not known here.
std::string NoteWhatJapanese(std::string_view what) {
  std::string rest;
  if (what == "cover") return "表紙画像";
  if (what == "tags") return "タグ";
  if (what == "album gain") return "アルバムゲイン";
  if (what == "loudness") return "ラウドネス";
  if (After(what, "picture of type ", &rest)) return "画像（種類 " + rest + "）";
  if (After(what, "tags after the first ", &rest)) return "先頭" + rest + "件より後のタグ";
  if (After(what, "INFO field ", &rest)) return "INFOフィールド " + rest;
  if (After(what, "ID3 frame ", &rest)) return "ID3フレーム " + rest;
  if (what == "ID3v2 tag") return "ID3v2タグ";
  if (After(what, "ID3v2 ", &rest)) return "ID3v2の " + rest;
  // "N comment(s) without '='"
  for (const std::string_view form : {" comment without '='", " comments without '='"}) {
    if (what.size() > form.size() && what.ends_with(form)) {
      return "「=」のないコメント" + std::string(what.substr(0, what.size() - form.size())) + "件";
    }
  }
  if (After(what, "tag ", &rest)) return "タグ " + rest;
  // "NAME from SOURCE": a value a source's chunk or tag gave.
  if (const size_t from = what.find(" from "); from != std::string_view::npos) {
    const std::string_view name = what.substr(0, from);
    const std::string_view source = what.substr(from + 6);
    if (IsShownName(name) && IsShownName(source)) {
      return std::string(source) + "の " + std::string(name);
    }
    return {};
  }
  constexpr std::string_view kChunk = " chunk";
  if (what.size() > kChunk.size() && what.substr(what.size() - kChunk.size()) == kChunk) {
    return std::string(what.substr(0, what.size() - kChunk.size())) + "チャンク";
  }
  if (IsShownName(what)) return std::string(what);
  return {};
}

// WHY of a note in Japanese; empty for a form not known here.
std::string NoteWhyJapanese(std::string_view why) {
  static constexpr std::pair<std::string_view, const char*> kFixed[] = {
      {kNotePicturesTotal, "画像の合計が上限を超えています"},
      {kNoteTextTotal, "テキストタグの合計が上限を超えています"},
      {kNoteTooMany, "項目数が上限を超えています"},
      {kNoteDamagedHeader, "コメントヘッダーが壊れています"},
      {kNoteDamagedPicture, "画像ブロックが壊れています"},
      {kNoteWavLimit, "WAVファイルのサイズ上限に収まりません"},
      {kNoteNoMemory, "メモリが不足しています"},
      {kNoteUnreadable, "タグを読み取れません"},
      {kNoteKindNotRead, "Wave64とCAFファイルのタグは読み取りません"},
      {kNoteHeaderTooLarge, "コメントヘッダーが上限を超えます"},
      {kNoteHeaderOverLimit, "コメントヘッダーが上限を超えています"},
      {"not a valid comment", "コメントとして正しくありません"},
      {"another tag of the file gives it", "ファイルの別のタグが同じ項目を持っています"},
      {"its text cannot be decoded", "テキストを解読できません"},
      {"shorter than its fixed fields", "固定フィールドより短くなっています"},
      {"it has no frame for it", "対応するフレームがありません"},
      {"over 32 bytes", "32バイトを超えています"},
      {"over 256 bytes", "256バイトを超えています"},
      {"not a count of samples", "サンプル数ではありません"},
      {"not 0x and 64 or 128 hex digits", "0xに続く64桁または128桁の16進数ではありません"},
      {"not a level in dB", "dB単位の値ではありません"},
      {"not ASCII", "ASCIIではありません"},
      {"its value is not UTF-8", "値がUTF-8ではありません"},
      {"not a gain in dB", "dB単位のゲインではありません"},
      {"the R128 gain of the file gives it", "ファイルのR128ゲインが優先されます"},
      {"Ogg Opus files carry loudness gains only",
       "Ogg Opusファイルはラウドネスのゲインのみを持ちます"},
      {"the file has no room left for it", "ファイルに書き込む余地がありません"},
      {"the new file could not be written", "新しいファイルを書き込めませんでした"},
      {"the file could not be read as written", "書き込んだファイルを読み取れませんでした"},
      {"the new file could not be moved into place",
       "新しいファイルを所定の場所に移動できませんでした"},
      {"the album's audio is too short or silent to measure",
       "アルバムの音声が短すぎるか無音のため測定できません"},
      {"the audio is shorter than 0.4 s or silent", "音声が0.4秒より短いか無音です"},
      {"the track gain applied", "トラックゲインを適用しました"},
      {"only the header's output gain applied", "ヘッダーの出力ゲインのみ適用しました"},
      {kNoteAfterStreamAudio, "ストリームの音声の後にあります"},
      {kNoteRestNotCarried, "残りは引き継ぎません"},
      {kNoteNotQ78Gain, "1/256 dB単位のゲインではありません"},
  };
  for (const auto& [english, japanese] : kFixed) {
    if (why == english) return japanese;
  }
  // "S MiB, over the limit of L MiB"
  constexpr std::string_view kOver = " MiB, over the limit of ";
  constexpr std::string_view kMib = " MiB";
  if (const size_t at = why.find(kOver); at != std::string_view::npos && at > 0 &&
                                         why.ends_with(kMib) &&
                                         why.size() > at + kOver.size() + kMib.size()) {
    const std::string_view limit =
        why.substr(at + kOver.size(), why.size() - at - kOver.size() - kMib.size());
    return std::string(why.substr(0, at)) + " MiBで上限（" + std::string(limit) +
           " MiB）を超えています";
  }
  // "not CODE-PAGE text"
  std::string rest;
  constexpr std::string_view kText = " text";
  if (After(why, "not ", &rest) && rest.size() > kText.size() &&
      std::string_view(rest).substr(rest.size() - kText.size()) == kText) {
    return rest.substr(0, rest.size() - kText.size()) + "のテキストではありません";
  }
  return {};
}

// A note of the form "SUBJECT VERB: WHY" in Japanese; empty for a form not known here.
std::string VerbNoteJapanese(const std::string& note) {
  // The verb after the subject, and the Japanese that follows the subject's particle.
  static constexpr std::pair<std::string_view, const char*> kVerbs[] = {
      {" not carried: ", "を引き継ぎませんでした"},
      {" not written to the ID3v2 tag: ", "をID3v2タグに書き込みませんでした"},
      {" not written to the bext chunk: ", "をbextチャンクに書き込みませんでした"},
      {" not written: ", "を書き込みませんでした"},
      {" not measured: ", "を測定しませんでした"},
      {kNoteCutAtNul, "をNULバイトの位置で切り詰めました"},
  };
  for (const auto& [verb, japanese] : kVerbs) {
    const size_t at = note.find(verb);
    if (at == std::string::npos) continue;
    const std::string what = NoteWhatJapanese(std::string_view(note).substr(0, at));
    const std::string why = NoteWhyJapanese(std::string_view(note).substr(at + verb.size()));
    if (what.empty() || why.empty()) return {};
    return what + japanese + "（" + why + "）";
  }
  return {};
}

bool HasOutputDetail(ResultCode code, int32_t detail) {
  return (code == RESULT_OUTPUT_CREATE || code == RESULT_WRITE) && detail != DETAIL_NONE;
}

}  // namespace

std::string NoteTextJapanese(const std::string& note) {
  static constexpr std::pair<std::string_view, const char*> kWhole[] = {
      {"ReplayGain gains carried as R128 gains",
       "ReplayGainのゲインをR128ゲインとして引き継ぎました"},
      {"an INFO field with an id that is no comment name was not carried",
       "コメント名にできないIDのINFOフィールドを引き継ぎませんでした"},
      {"no R128_ALBUM_GAIN: the track gain applied",
       "R128_ALBUM_GAINがないため、トラックゲインを適用しました"},
      {"no R128 gain: only the header's output gain applied",
       "R128ゲインがないため、ヘッダーの出力ゲインのみ適用しました"},
      {kNoteTooManyChannelsToMeasure,
       "測定できるのは64チャンネルまでのため、ラウドネスを測定しませんでした"},
  };
  for (const auto& [english, japanese] : kWhole) {
    if (note == english) return japanese;
  }
  // "CHUNK text read as CODE-PAGE (it is not UTF-8)"
  constexpr std::string_view kReadAs = " text read as ";
  constexpr std::string_view kNotUtf8 = " (it is not UTF-8)";
  if (const size_t at = note.find(kReadAs); at != std::string::npos &&
                                            note.size() > at + kReadAs.size() + kNotUtf8.size() &&
                                            note.ends_with(kNotUtf8)) {
    const std::string chunk = note.substr(0, at);
    const size_t page = at + kReadAs.size();
    return chunk + "のテキストを" + note.substr(page, note.size() - kNotUtf8.size() - page) +
           "として読み取りました（UTF-8ではありません）";
  }
  std::string text = VerbNoteJapanese(note);
  return text.empty() ? note : text;
}

std::string FailureTextEnglish(ResultCode code, ConversionKind kind, int32_t detail) {
  if (const Texts* reason = InputReason(code, detail)) return reason->english;
  if (code == RESULT_CONVERT && detail == ENOMEM) return kNoMemory.english;
  std::string text = ResultTexts(code, kind).english;
  if (!HasOutputDetail(code, detail)) return text;
  if (detail == DETAIL_WAV_LIMIT) return kWavLimit.english;
  // The generic write text guesses at its cause in parentheses; the detail replaces it.
  if (code == RESULT_WRITE) text = "writing the output file failed";
  if (const Texts* reason = OutputReason(detail)) return text + ": " + reason->english;
  if (detail > 0) return text + ": " + std::strerror(detail);
  return ResultTexts(code, kind).english;
}

std::string FailureTextJapanese(ResultCode code, ConversionKind kind, int32_t detail) {
  if (const Texts* reason = InputReason(code, detail)) return reason->japanese;
  if (code == RESULT_CONVERT && detail == ENOMEM) return kNoMemory.japanese;
  std::string text = ResultTexts(code, kind).japanese;
  if (!HasOutputDetail(code, detail)) return text;
  if (detail == DETAIL_WAV_LIMIT) return kWavLimit.japanese;
  if (code == RESULT_WRITE) text = "出力ファイルの書き込みに失敗しました";
  if (const Texts* reason = OutputReason(detail)) {
    return text + "（" + reason->japanese + "）";
  }
  return ResultTexts(code, kind).japanese;
}

const char* ResultTextEnglish(ResultCode code, ConversionKind kind) {
  return ResultTexts(code, kind).english;
}

const char* ResultTextJapanese(ResultCode code, ConversionKind kind) {
  return ResultTexts(code, kind).japanese;
}

const char* LeftOutTextEnglish(LeftOutReason reason) { return LeftOutTexts(reason).english; }

const char* LeftOutTextJapanese(LeftOutReason reason) { return LeftOutTexts(reason).japanese; }

}  // namespace tonmerle
