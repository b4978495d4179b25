// WavFile: the program's only access to WAV files. Reading understands RIFF/WAVE with
// integer PCM or IEEE float samples in the six sample formats ("fmt " of 16, 18 or 40
// bytes, chunks in any order); writing produces a fixed 44-byte header whose sizes are
// filled in when the file is finished. Samples move in whole frames only, in the file's
// own format (the SampleConverter converts).
//
// Reading also takes the two forms long recordings come in, with 64-bit frame counts:
//   - streamed WAV, written where the writer could not go back to fill in the sizes: a
//     last "data" chunk whose size is 0xFFFFFFFF, or 0 with nothing after it that the
//     RIFF size accounts for, or sox's "unknown length" placeholders (a data size of
//     0x7FFFF000 rounded down to whole frames, with the RIFF size that counts exactly the
//     chunks before the audio and that data with its pad byte), holds everything up to
//     the end of the file but the chunks a writer appended behind the audio (below);
//   - RF64, whose RIFF and data sizes stand in a "ds64" chunk (a 32-bit field of
//     0xFFFFFFFF says "see ds64"); an unfilled data size there is streamed as well. A data
//     size stated there that passes the end of the file is cut off (WAV_TRUNCATED), also
//     where the RIFF size was left unfilled; a stream's is found short at its end.
//
// Chunks behind streamed audio (tags written when the recording ended) are told from the
// audio by this rule alone: a place in the last kWavTrailingScanBytes of the file that
// lies on a frame boundary of the audio (or one pad byte past an odd-sized one), holds a
// known chunk id (LIST, id3, ID3, JUNK, PAD, cue, smpl, inst, acid, bext, iXML, axml, _PMX,
// cart, DISP, fact) and whose size, followed by the chunks behind it (each an id of four
// printable characters and a size within the file), leads exactly to the end of the file
// (the pad byte after a last odd-sized chunk may be missing). The earliest such place ends
// the audio. Anything that does not parse as chunks all the way to the end stays audio,
// so audio is never cut for bytes that merely look like a chunk id.
//
// A stream (OpenWavStream) is read once, in order: the tag chunks before its audio ("LIST",
// "id3 ", "ID3 ", "bext", "iXML", "axml") are kept as they go by, for the tag readers; chunks after
// the audio of a stream whose data size is stated come too late for the tags, which go out before
// the audio, and are only named (ReadWavStreamRest).
//
// A file opened for writing is written to a temporary file beside its path (OutputFile):
// nothing appears under the path until FinishWavFile() succeeds. CloseWavFile() on a file
// being written (and destruction) drops the temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "platform/file.h"

namespace tonmerle {

struct WavFormat {
  uint16_t formatTag = 0;       // 1 integer PCM, 3 IEEE float (0xFFFE only while parsing)
  uint16_t channels = 0;        // channels per frame
  uint32_t sampleRate = 0;      // frames per second
  uint32_t bytesPerSecond = 0;  // as the file states it
  uint16_t blockAlign = 0;      // bytes per frame
  uint16_t bitsPerSample = 0;   // container size in bits
  uint16_t extraSize = 0;       // 0 except as read from an 18-byte "fmt " chunk
  uint32_t channelMask = 0;     // speakers (dwChannelMask) of an extensible description; 0: none
};

// Open failure codes of OpenWavFile.
enum : int32_t {
  WAV_OK = 0,
  WAV_CANNOT_OPEN = 1,    // cannot be opened (reading) or created (writing)
  WAV_IO_FAILED = 2,      // a read, write or seek failed or came up short; no "fmt "/"data"
  WAV_NOT_RIFF_WAVE = 3,  // no "RIFF" at 0 or no "WAVE" at 8
  WAV_BAD_SIZE = 4,       // size unknown, or shorter than the RIFF size + 8
  WAV_BAD_FORMAT = 5,     // "fmt " not 16/18/40 bytes, unsupported format, bad blockAlign
  WAV_TRUNCATED = 6,      // the file ends before its RIFF (or RF64) size says
};

// Failures of the frame and byte transfers (negative results, each value its own; the
// frame forms give -3 where the byte forms give -4).
enum : int32_t {
  WAV_NOT_OPEN = -1,         // not open, or not open in this direction
  WAV_LESS_THAN_FRAME = -2,  // byte forms: fewer bytes asked for than one frame
  WAV_TRANSFER_FAILED = -3,  // frame forms: the read or write failed
  WAV_BYTES_FAILED = -4,     // byte forms: the read or write failed
};

// The largest data chunk the 32-bit size fields can describe (RIFF size <= 0xFFFFFFFF).
constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;
// How far from the end of a streamed file the reader looks for chunks behind the audio.
constexpr uint32_t kWavTrailingScanBytes = 16u * 1024 * 1024;

// frameCount of a stream being read whose length its header does not state.
constexpr uint64_t kUnknownWavFrames = ~0ull;

// A chunk named by its id and the size its header states (bytes of its body).
struct WavChunkMention {
  char id[4] = {};
  uint64_t size = 0;
};

struct WavFile {
  File file;            // reading: the open input
  OutputFile output;    // writing: the temporary output
  int32_t writing = 0;  // nonzero while open for writing
  int32_t sampleFormat = SAMPLE_NONE;
  WavFormat format;
  // 64-bit: a streamed or RF64 input may hold more than 4 GiB (written files stay within
  // kMaxWavDataBytes).
  uint64_t position = 0;    // frames read or written since the open
  uint64_t frameCount = 0;  // reading: whole frames in the data chunk; writing: highest position
  // Reading: the file offset of the data chunk's body, and that of the chunks found behind
  // a streamed file's audio (0 when there are none; see above; a stream: OpenWavStream).
  uint64_t dataOffset = 0;
  uint64_t trailingOffset = 0;
  std::vector<unsigned char> trailer;  // writing: whole chunks that follow the data chunk
  // Writing to a stream (OpenWavStreamForWriting): whether the header has gone out yet.
  bool streamHeaderWritten = false;
  // Reading a stream (OpenWavStream): its first 12 bytes and the tag chunks that came
  // before its audio, whole and in stream order, as an image of a WAV file's tags (empty
  // when none was kept); and the tag chunks passed over because the room that
  // OpenWavStream's `keepTagBytes` gave was used up.
  std::string streamTags;
  std::vector<WavChunkMention> streamTagsPassed;

  WavFile() = default;
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
};

// The progress length of an input open for reading: its sample data bytes, scaled
// (ProgressUnits) where they pass the 32-bit progress counters.
uint32_t WavProgressLength(const WavFile& wav);

// 0 on success, else one of the failure codes above. forWriting != 0 creates a new
// (temporary) output with a placeholder format (PCM, 2 channels, 48000 Hz, 16 bits), which
// must stay inside the folder `root` (OutputFile::Create; empty: the path's own folder).
// A failed open leaves the object closed (as after CloseWavFile), with nothing of its own
// making left behind: the caller has nothing to close.
[[nodiscard]] int32_t OpenWavFile(WavFile& wav, const std::filesystem::path& path,
                                  int32_t forWriting, const std::filesystem::path& root = {});
// Reads a WAV from a stream (standard input: File::Stream), in order and without
// seeking: the chunks before "data" are read past, and "fmt " must be among them. A data
// chunk whose size is unfilled (0xFFFFFFFF, 0, sox's placeholders, an unfilled RF64 size)
// runs to the end of the stream: frameCount is kUnknownWavFrames then, and everything up
// to the end is audio (chunks behind it cannot be told from it in a stream). dataOffset
// counts the bytes before the audio; trailingOffset those up to the end of the data chunk
// (its pad byte included) when its size is stated, else 0. 0 or a failure code of
// OpenWavFile (WAV_CANNOT_OPEN for a closed stream; WAV_IO_FAILED also for a stream that
// ends in its header); the object is closed after a failure.
// The tag chunks before the audio are kept in streamTags while their bodies together stay
// within `keepTagBytes`; the others are named in streamTagsPassed.
[[nodiscard]] int32_t OpenWavStream(WavFile& wav, File stream, uint64_t keepTagBytes = 0);
// After the audio of a stream whose length is stated has been read to its end: reads the
// rest of the stream, at most kWavTrailingScanBytes of it, and names the tag chunks found
// there (in `after`), which came too late to be carried. The walk stops at the first
// header that is no chunk's (an id of four printable characters). Does nothing for a
// stream whose audio ran to its end, or for a file.
void ReadWavStreamRest(WavFile& wav, std::vector<WavChunkMention>& after);
// Writes a WAV to a stream (standard output) instead of a file: as OpenWavFile for
// writing, but nothing goes out until the first frames (or FinishWavFile), and then a
// header whose RIFF and data sizes are 0xFFFFFFFF (as writers to a pipe leave them, for
// readers to take everything up to the end as audio), with the trailer's chunks before
// the data chunk. No size limit applies, and FinishWavFile seeks nowhere.
[[nodiscard]] int32_t OpenWavStreamForWriting(WavFile& wav, File stream);
// Closes the file. A file being written is abandoned: its temporary file is removed.
// Always 1.
int32_t CloseWavFile(WavFile& wav);
// Writes the final header of a file being written and moves it into place under its
// path. True on success; false when the header could not be written or the file could
// not be moved into place (nothing is left behind then). The object is closed afterwards.
// With `uncommitted`, a file (not a stream) whose header was written is handed over there
// (HandOverOutput) instead of being moved into place.
[[nodiscard]] bool FinishWavFile(WavFile& wav, std::unique_ptr<OutputFile>* uncommitted = nullptr);
// True when the format was taken (open for writing, nonzero fields); false otherwise, also
// once frames have been written (their size is fixed) and for a format whose blockAlign
// or bytes per second the 16- and 32-bit header fields cannot hold.
bool SetWavFormat(WavFile& wav, int32_t format, uint32_t sampleRate, uint16_t channels);
// Frames read (0 at the end of the data), or WAV_NOT_OPEN, WAV_TRANSFER_FAILED (the read
// failed). One call moves at most 2^31 - 1 bytes; a larger request comes back short,
// like the end of the file.
[[nodiscard]] int32_t ReadWavFrames(WavFile& wav, void* buffer, uint32_t frames);
// Bytes read, a whole number of frames; or WAV_NOT_OPEN, WAV_LESS_THAN_FRAME,
// WAV_BYTES_FAILED (the read failed).
[[nodiscard]] int32_t ReadWavBytes(WavFile& wav, void* buffer, uint32_t bytes);
// Gives a file being written the chunks (whole, padded RIFF chunks such as a LIST/INFO
// tag) that FinishWavFile writes after the data chunk, replacing any given before; the
// 44-byte header stays as it is but for the RIFF size, which counts them. They count
// toward the 32-bit size limit from now on: later writes stop earlier. False (nothing
// changed) when not open for writing or when the data already written leaves no room.
[[nodiscard]] bool SetWavTrailer(WavFile& wav, std::vector<unsigned char> chunks);
// Frames written; or WAV_NOT_OPEN (not open for writing), WAV_TRANSFER_FAILED (the write
// failed, or the data would pass kMaxWavDataBytes less the trailing chunks and their pad
// byte; nothing is written then). A count short of the request means the device took no
// more (disk full, file size limit); a partial frame is not counted and the next write
// overwrites it.
[[nodiscard]] int32_t WriteWavFrames(WavFile& wav, const void* buffer, uint32_t frames);
// Bytes written, a whole number of frames; or WAV_NOT_OPEN (not open for writing),
// WAV_LESS_THAN_FRAME, WAV_BYTES_FAILED (the write failed).
[[nodiscard]] int32_t WriteWavBytes(WavFile& wav, const void* buffer, uint32_t bytes);
// The SampleFormat of an 18-byte format description (or a whole 40-byte extensible one
// when `length` is 40), 0 when unsupported.
int32_t SampleFormatOfWaveFormat(const unsigned char* description, uint32_t length);

}  // namespace tonmerle
