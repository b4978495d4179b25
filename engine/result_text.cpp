/*
 * Turns result codes, details and left-out reasons into wording by table lookup, with the English
 * and Japanese text of one meaning held side by side in a Texts pair. Exported functions pick one
 * language from the pair that the helpers in the unnamed namespace find. A helper that returns a
 * pointer gives null when it has no special wording, and its caller then goes on to the next, more
 * general source. For failures the order of these lookups decides which text wins, so the two
 * language versions must ask in the same order. Nothing here keeps changing state between calls.
 */
#include "engine/result_text.h"

#include <cerrno>
#include <cstring>

#include "audio/coded_wav.h"

namespace tonmerle {
namespace {

// Both members point at string literals, which live as long as the program, so a pointer taken
// from a temporary Texts stays valid after the pair is gone. Give both strings in every entry:
// with one left out, `japanese` would silently be null, and building a std::string from null is
// undefined.
struct Texts {
  const char* english;
  const char* japanese;
};

constexpr Texts kUnknown = {"unknown error", "不明なエラーが発生しました"};

// Codes that read the same for both kinds; the kind-specific ones are below.
Texts CommonText(ResultCode code, bool* found) {
  *found = true;
  // A code that reads differently when encoding and decoding must not get a case here, because
  // ResultTexts() asks this table first and would never reach the kind's own one.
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
      // The text is a placeholder that ResultTexts() does not use: with `found` false it asks the
      // table of the kind instead.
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
      // Reached for an unknown code and also for one that belongs to decoding, such as
      // RESULT_BAD_HEADER.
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

// Looks among the shared codes first, then in the table of the kind; a kind other than KIND_DECODE
// counts as encoding. RESULT_INPUT_OPEN, for example, is not shared: decoding gives "cannot open
// the input file", while encoding adds that it may not be a supported audio file.
Texts ResultTexts(ResultCode code, ConversionKind kind) {
  // Needs no initial value, since CommonText() sets it on each of its paths.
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
  // Has no default on purpose of the language's checks: compilers that warn about unhandled
  // enumerators can then point out a new reason without a text.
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
    // The wording without the coding's name; LeftOutPathTextEnglish() and
    // LeftOutPathTextJapanese() put the name in when they have the whole path entry.
    case LEFT_OUT_CODING:
      return {"its audio is coded in a way Tonmerle does not read",
              "Tonmerle が読み込めない方式で音声が符号化されています"};
    case LEFT_OUT_STREAM_KIND:
      return {"standard input begins with neither a WAV nor an Ogg Opus stream",
              "標準入力が WAV でも Ogg Opus ストリームでも始まっていません"};
    case LEFT_OUT_PAIRED:
      return {"a file of the same name beside it is its source or its output",
              "同じ名前の変換元または変換先のファイルが隣にあります"};
    case LEFT_OUT_LINK_TO_FOLDER:
      return {"a link to a folder is not followed", "フォルダーへのリンクはたどりません"};
    case LEFT_OUT_DANGLING_LINK:
      return {"the link's target does not exist", "リンク先が存在しません"};
    case LEFT_OUT_OUTPUT_KIND:
      return {
          "the output's name has the extension of another kind than is written (an Ogg "
          "Opus stream gives a WAV file, a WAV stream an Ogg Opus file)",
          "出力先の名前の拡張子が書き出す形式と合いません（Ogg Opus ストリームからは WAV "
          "ファイル、WAV ストリームからは Ogg Opus ファイルを書き出します）"};
    case LEFT_OUT_FOLDER_NOT_MADE:
      return {"the folder of its output could not be made", "出力先のフォルダーを作成できません"};
    case LEFT_OUT_SAMPLE_RATE:
      return kSampleRate;
  }
  // Reached when the value matches none of the cases, for instance an integer cast to the enum, so
  // the caller still gets a pair with both strings set.
  return {"left out", "除外されました"};
}

// The process (or the system) has no file handle left: the reason given with any result
// whose detail is EMFILE or ENFILE, and with a path left out for it.
constexpr Texts kNoHandles = {"the program has too many files open (ulimit -n)",
                              "開いているファイルが多すぎます（ulimit -n）"};

// The reason behind a failure to create (RESULT_OUTPUT_CREATE) or write (RESULT_WRITE) the output,
// or to make an output's folder; null for a detail without its own wording.
const Texts* OutputReason(int32_t detail) {
  // These pairs are static because the function returns their addresses; an ordinary local would
  // be gone by the time the caller reads it.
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
  static constexpr Texts kNotAFolder = {"a file stands where a folder of its path should be",
                                        "パスの途中にフォルダーではなくファイルがあります"};
  static constexpr Texts kMissing = {"a folder of its path does not exist",
                                     "パスの途中のフォルダーが存在しません"};
  // One int32_t carries either an errno value or a DETAIL_ constant, so both kinds share this
  // switch. A constant used here must differ from the errno values listed, or the duplicate case
  // would not compile.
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
    // This is the limit of the file system. The limit of the WAV format comes as DETAIL_WAV_LIMIT,
    // which FailureTextEnglish() and FailureTextJapanese() handle before they ask here.
    case EFBIG:
      return &kSizeLimit;
    case EPIPE:
      return &kBrokenPipe;
    case ENAMETOOLONG:
      return &kNameTooLong;
    // Shares its pair with the failure functions, which use it directly for results that are not
    // about the output.
    case EMFILE:
    case ENFILE:
      return &kNoHandles;
    case ENOTDIR:
      return &kNotAFolder;
    case ENOENT:
      return &kMissing;
    default:
      return nullptr;
  }
}

// A complete message with its own advice, so it is returned alone and not appended to the text of
// the result.
constexpr Texts kWavLimit = {
    "the output would pass the 4 GiB a WAV file can hold: decode with --trim, or choose a "
    "smaller sample format (--format int16 or int8)",
    "出力がWAVファイルの上限（4 GiB）を超えます。より小さいサンプル形式を選ぶか、"
    "コマンドラインの --trim で前後の余分を除いて変換してください"};

// What was wrong with an encode's input when reading it failed (RESULT_READ), when it was
// refused (RESULT_INPUT_OPEN) or held nothing to convert (RESULT_CONVERT); null for none.
const Texts* InputReason(ResultCode code, int32_t detail) {
  static constexpr Texts kNoAudio = {"the file holds no audio", "ファイルに音声がありません"};
  static constexpr Texts kCodedStream = {
      "its audio is coded (not PCM or float), which Tonmerle reads from a file, not from a "
      "pipe: save it as a file first",
      "音声が符号化されています（PCM でも浮動小数でもありません）。パイプからは読めないため、"
      "いったんファイルに保存してから変換してください"};
  // Code and detail must both match: the same detail under another code falls through to the
  // checks below and ends as null.
  if (code == RESULT_INPUT_OPEN && detail == DETAIL_SAMPLE_RATE) return &kSampleRate;
  if (code == RESULT_INPUT_OPEN && detail == DETAIL_CODED_STREAM) return &kCodedStream;
  if (code == RESULT_CONVERT && detail == DETAIL_NO_AUDIO) return &kNoAudio;
  static constexpr Texts kShort = {
      "the input file ends before the length its header gives (damaged or cut off)",
      "入力ファイルがヘッダーの示す長さより前で終わっています（破損または途中で切れています）"};
  static constexpr Texts kMd5 = {
      "the FLAC audio does not match the MD5 signature in its header (damaged file)",
      "FLAC の音声がヘッダーの MD5 署名と一致しません（ファイルが破損しています）"};
  static constexpr Texts kDamaged = {"the input's audio data is damaged and cannot be decoded",
                                     "入力ファイルの音声データが破損していてデコードできません"};
  // From here on only a failed read counts, so a detail of a failed write is never worded as
  // damage to the input.
  if (code != RESULT_READ) return nullptr;
  switch (detail) {
    case DETAIL_INPUT_SHORT:
      return &kShort;
    case DETAIL_AUDIO_MD5:
      return &kMd5;
    case DETAIL_INPUT_DAMAGED:
      return &kDamaged;
    // An errno value ends here. RESULT_READ with EIO gives null, and FailureTextEnglish() then
    // returns just "reading the input file failed", because it adds the system's wording only for
    // output failures.
    default:
      return nullptr;
  }
}

// Why a decode's chained streams cannot share one WAV file (5); null for none.
const Texts* ChainReason(ResultCode code, ConversionKind kind, int32_t detail) {
  static constexpr Texts kChannels = {
      "a chained stream further on has another channel count: the streams cannot share one "
      "WAV file",
      "後に連結されたストリームのチャンネル数が異なるため、1つのWAVファイルにまとめられません"};
  static constexpr Texts kRate = {
      "a chained stream further on has another sample rate: the streams cannot share one WAV "
      "file",
      "後に連結されたストリームのサンプルレートが異なるため、1つのWAVファイルにまとめられません"};
  // The kind is checked as well as the code, since a code's meaning can depend on the pipeline it
  // came from.
  if (code != RESULT_DECODER_SETUP || kind != KIND_DECODE) return nullptr;
  if (detail == DETAIL_CHAIN_CHANNELS) return &kChannels;
  if (detail == DETAIL_CHAIN_RATE) return &kRate;
  return nullptr;
}

// Replaces the general RESULT_CONVERT text, which has to name two possible causes, once ENOMEM
// tells which one it was.
constexpr Texts kNoMemory = {"out of memory", "メモリが不足しています"};

bool IsHandlesError(int32_t detail) { return detail == EMFILE || detail == ENFILE; }

// Tells whether the detail explains a failure on the output side. Both failure functions use it to
// decide between OutputReason() and the plain text of the result.
bool HasOutputDetail(ResultCode code, int32_t detail) {
  return (code == RESULT_OUTPUT_CREATE || code == RESULT_WRITE) && detail != DETAIL_NONE;
}

}  // namespace

// Goes from the most specific wording to the most general. Whole sentences about the input, the
// chained streams or memory stand alone; after them a reason may be appended to the text of the
// result. RESULT_OUTPUT_CREATE with EROFS passes the first three checks and gives "cannot create
// the output file: the file system is read-only".
std::string FailureTextEnglish(ResultCode code, ConversionKind kind, int32_t detail) {
  if (const Texts* reason = InputReason(code, detail)) return reason->english;
  if (const Texts* reason = ChainReason(code, kind, detail)) return reason->english;
  if (code == RESULT_CONVERT && detail == ENOMEM) return kNoMemory.english;
  std::string text = ResultTexts(code, kind).english;
  // Lack of file handles can hit any step, so it is added to results outside the output too:
  // RESULT_INPUT_OPEN with EMFILE ends in "the program has too many files open (ulimit -n)".
  // Output failures are left to OutputReason() below, which has the same pair.
  if (IsHandlesError(detail) && !HasOutputDetail(code, detail)) {
    return text + ": " + kNoHandles.english;
  }
  if (!HasOutputDetail(code, detail)) return text;
  // Must come before OutputReason(), which has no case for this detail.
  if (detail == DETAIL_WAV_LIMIT) return kWavLimit.english;
  // The generic write text guesses at its cause in parentheses; the detail replaces it.
  if (code == RESULT_WRITE) text = "writing the output file failed";
  if (const Texts* reason = OutputReason(detail)) return text + ": " + reason->english;
  // Only positive values are taken for errno values and given to strerror().
  if (detail > 0) return text + ": " + std::strerror(detail);
  // Looks the text up again instead of returning `text`, which for RESULT_WRITE has lost its
  // parentheses. With no known reason to put in their place, the guess at the cause is still
  // useful.
  return ResultTexts(code, kind).english;
}

// Takes the same steps as FailureTextEnglish() and must be changed along with it. It differs in
// form, putting the reason in full-width parentheses, and in one result: an errno value without
// its own wording adds nothing here.
std::string FailureTextJapanese(ResultCode code, ConversionKind kind, int32_t detail) {
  if (const Texts* reason = InputReason(code, detail)) return reason->japanese;
  if (const Texts* reason = ChainReason(code, kind, detail)) return reason->japanese;
  if (code == RESULT_CONVERT && detail == ENOMEM) return kNoMemory.japanese;
  std::string text = ResultTexts(code, kind).japanese;
  if (IsHandlesError(detail) && !HasOutputDetail(code, detail)) {
    return text + "（" + kNoHandles.japanese + "）";
  }
  if (!HasOutputDetail(code, detail)) return text;
  if (detail == DETAIL_WAV_LIMIT) return kWavLimit.japanese;
  // Drops the guessed cause so that the reason appended below does not stand beside a second,
  // perhaps contradicting one.
  if (code == RESULT_WRITE) text = "出力ファイルの書き込みに失敗しました";
  if (const Texts* reason = OutputReason(detail)) {
    return text + "（" + reason->japanese + "）";
  }
  // The full text again, with the guess at the cause, for a detail that has no Japanese wording.
  return ResultTexts(code, kind).japanese;
}

const char* ResultTextEnglish(ResultCode code, ConversionKind kind) {
  return ResultTexts(code, kind).english;
}

const char* ResultTextJapanese(ResultCode code, ConversionKind kind) {
  return ResultTexts(code, kind).japanese;
}

std::string SystemReasonEnglish(int32_t error) {
  // A read refused too: "no permission to write there" would say less than the truth.
  if (error == EACCES || error == EPERM) return "no permission";
  // Borrows the output wordings, so a new case in OutputReason() also changes what is said about
  // refused reads.
  if (const Texts* reason = OutputReason(error)) return reason->english;
  return std::strerror(error);
}

std::string SystemReasonJapanese(int32_t error) {
  if (error == EACCES || error == EPERM) return "権限がありません";
  if (const Texts* reason = OutputReason(error)) return reason->japanese;
  return std::strerror(error);
}

// The Texts pair is a temporary, but the returned pointer leads to a literal and outlives it.
const char* LeftOutTextEnglish(LeftOutReason reason) { return LeftOutTexts(reason).english; }

const char* LeftOutTextJapanese(LeftOutReason reason) { return LeftOutTexts(reason).japanese; }

std::string LeftOutPathTextEnglish(const LeftOutPath& path) {
  // The coding is looked at only for LEFT_OUT_CODING; for other reasons the field plays no part in
  // the text.
  if (path.reason != LEFT_OUT_CODING) return LeftOutTextEnglish(path.reason);
  return "its audio is coded as " + WavCodingName(path.coding) + ", which Tonmerle does not read";
}

std::string LeftOutPathTextJapanese(const LeftOutPath& path) {
  if (path.reason != LEFT_OUT_CODING) return LeftOutTextJapanese(path.reason);
  return "音声が " + WavCodingName(path.coding) +
         " で符号化されており、Tonmerle では読み込めません";
}

// Joins two independent parts: what was wrong with the path and, if an errno value was kept, why.
// LEFT_OUT_FOLDER_NOT_MADE with ENOSPC gives "the folder of its output could not be made: no space
// left on the device".
std::string LeftOutReasonEnglish(const LeftOutPath& path) {
  std::string text = LeftOutPathTextEnglish(path);
  // Zero means that no system error was recorded, so nothing is appended.
  if (path.error == 0) return text;
  if (const Texts* reason = OutputReason(path.error)) return text + ": " + reason->english;
  return text + ": " + std::strerror(path.error);
}

std::string LeftOutReasonJapanese(const LeftOutPath& path) {
  std::string text = LeftOutPathTextJapanese(path);
  // The pointer is null both for no error and for an errno value without its own wording, so both
  // end in the plain text. The English version differs in the second case, where it adds the
  // wording of strerror().
  if (const Texts* reason = path.error != 0 ? OutputReason(path.error) : nullptr) {
    return text + "（" + reason->japanese + "）";
  }
  return text;
}

}  // namespace tonmerle
