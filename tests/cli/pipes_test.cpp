// Standard input and output as an input and an output ("-", -o -, --stdout), through the
// real program in shell pipelines with ffmpeg and sox at the other end, and what it writes
// checked by opusinfo, sox, ffmpeg and the tests' own WAV reader: WAV and Ogg Opus streams
// in, files and pipes out, a reader that goes away, an empty stream and one cut off.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/opus_info.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::TempDir;

// Reaches the scripts as the shell variable CLI, set by Inputs::Run.
const std::string kCli = TONMERLE_CLI_PATH;
constexpr uint32_t kFrames = 48000;  // one second at 48 kHz

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. The shell then reads the text back
// unchanged, whatever spaces or dollar signs it holds.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The files every case starts from, and the run of a case's script among them: the
// program is $CLI, and the script's exit status is the program's.
struct Inputs {
  // Must come first, since the paths below are initialised from it in order of declaration.
  TempDir dir;
  fs::path wav = dir / "in.wav";
  fs::path opus = dir / "in.opus";
  std::vector<unsigned char> decoded;  // in.opus decoded to a file, as a reference
  Inputs() {
    EXPECT_TRUE(test::WriteWav(wav, test::WavSpec{}, kFrames, test::Sine(440, 48000)));
    // Without -o the first run writes in.opus beside in.wav. The decode needs its own folder,
    // because its output is again called in.wav and would otherwise land on the source.
    EXPECT_EQ(Run("$CLI -q in.wav && mkdir ref && $CLI -q -o ref in.opus").exitStatus, 0);
    decoded = test::ReadFileBytes(dir / "ref/in.wav");
  }
  // Each call starts a new bash in the case's folder, so only files carry over from one script to
  // the next. The script's status is that of its last command, which in a pipeline is the last
  // stage; scripts that need another stage end with PIPESTATUS, counted from 0 and read straight
  // after the pipeline. Status 99 marks a folder that could not be entered.
  CommandResult Run(const std::string& script) const {
    return test::RunCommand(
        {"bash", "-c",
         "CLI=" + Quoted(kCli) + "; cd " + Quoted(dir.path().string()) + " || exit 99; " + script});
  }
  // The frames of an Ogg Opus file we wrote, decoded without its delay and padding.
  uint32_t TrimmedFrames(const std::string& name) const {
    // The folder may exist already from an earlier call. A decode that fails gives 0, which no
    // caller expects, so the comparison with the frame count fails as well.
    fs::create_directories(dir / "trimmed");
    if (Run("$CLI -q --trim -o trimmed " + Quoted(name)).exitStatus != 0) return 0;
    return test::ReadWav(dir / "trimmed" / (fs::path(name).stem().string() + ".wav")).frames;
  }
};

// The bytes from an offset to the end; empty if the vector is shorter than that, so the iterator
// never starts past the end.
std::vector<unsigned char> Tail(const std::vector<unsigned char>& bytes, size_t from) {
  return bytes.size() < from ? std::vector<unsigned char>()
                             : std::vector<unsigned char>(bytes.begin() + from, bytes.end());
}

// One row of the suite: the script runs among fresh Inputs, then its status, its output and the
// files it left are compared. A null `check` suits a case that is fully shown by status and
// message.
struct PipeCase {
  const char* claim;
  std::string script;
  int status;        // the program's exit status
  const char* says;  // in its output (stderr and stdout), or null
  std::function<void(const Inputs&)> check;
};

// Built once, on the first call. Relative names in the scripts and paths under in.dir in the
// checks mean the same files, because Run enters that folder first.
const std::vector<PipeCase>& PipeCases() {
  static const std::vector<PipeCase> cases = {
      {"a WAV stream from ffmpeg (unfilled sizes, a LIST chunk) to a file",
       "ffmpeg -v error -i in.wav -f wav - | $CLI - -o x.opus; exit ${PIPESTATUS[1]}", 0,
       "converted 1",
       [](const Inputs& in) {
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "x.opus").ok);
         // The stream's header does not give its length, so the program has to count the audio up
         // to the end of the pipe. The exact frame count shows that nothing was lost and that the
         // LIST chunk was not taken for samples.
         EXPECT_EQ(in.TrimmedFrames("x.opus"), kFrames);
       }},
      {"a 44.1 kHz WAV stream: the header names the stream's rate, and the decode gives it",
       "sox -n -r 44100 -c 2 -t wav - synth 1 sine 440 | $CLI - -o r.opus && mkdir rb && "
       "$CLI -q -o rb r.opus",
       0, "converted 1",
       [](const Inputs& in) {
         // Opus itself does not code at 44100 Hz, so the source's rate survives only as a field of
         // the header; the decode has to read it there and resample to it.
         EXPECT_EQ(test::ReadOpusInfo(in.dir / "r.opus").originalRate, 44100u);
         EXPECT_EQ(test::ReadWav(in.dir / "rb/r.wav").rate, 44100u);
       }},
      {"FLAC at 44.1 kHz and WAV at 96 kHz keep their rates in the header and come back at them",
       "sox -n -r 44100 -c 2 a.flac synth 1 sine 440 && sox -n -r 96000 -c 1 b.wav synth 1 "
       "sine 440 && $CLI -q a.flac b.wav && mkdir back && $CLI -q -o back a.opus b.opus",
       0, nullptr,
       [](const Inputs& in) {
         // The two rates lie below and above Opus's 48 kHz, so resampling is needed in both
         // directions.
         EXPECT_EQ(test::ReadOpusInfo(in.dir / "a.opus").originalRate, 44100u);
         EXPECT_EQ(test::ReadOpusInfo(in.dir / "b.opus").originalRate, 96000u);
         EXPECT_EQ(test::ReadWav(in.dir / "back/a.wav").rate, 44100u);
         EXPECT_EQ(test::ReadWav(in.dir / "back/b.wav").rate, 96000u);
       }},
      {"a WAV stream from sox (its placeholder sizes, an extensible format) to a pipe",
       "sox in.wav -t wav - | $CLI - -o - > y.opus; exit ${PIPESTATUS[1]}", 0, nullptr,
       [](const Inputs& in) {
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "y.opus").ok);
         // The output was a pipe as well, so this also shows that a stream written without seeking
         // back still carries what the decoder needs to trim it.
         EXPECT_EQ(in.TrimmedFrames("y.opus"), kFrames);
       }},
      {"an Ogg Opus stream to a file, the same as from the file",
       "cat in.opus | $CLI - -o z.wav; exit ${PIPESTATUS[1]}", 0, "converted 1",
       [](const Inputs& in) {
         ASSERT_FALSE(in.decoded.empty());
         // All bytes are compared, header included: the output is a named file here, so its sizes
         // are filled in just as in the reference.
         EXPECT_EQ(test::ReadFileBytes(in.dir / "z.wav"), in.decoded);
       }},
      {"a WAV to standard output, read by sox",
       "$CLI in.opus -o - | sox -t wav - y.flac && soxi -s y.flac > frames;"
       " exit ${PIPESTATUS[0]}",
       0, "converted 1",
       [](const Inputs& in) {
         const std::vector<unsigned char> frames = test::ReadFileBytes(in.dir / "frames");
         ASSERT_FALSE(frames.empty());
         // soxi prints the count as text, and stoul stops at the newline. The reference was
         // decoded without --trim, so both counts include delay and padding.
         EXPECT_EQ(std::stoul(std::string(frames.begin(), frames.end())),
                   test::ReadWav(in.dir / "ref/in.wav").frames);
       }},
      {"a WAV to standard output: unfilled sizes, the same audio as the file, read by ffmpeg",
       "$CLI --no-tags in.opus --stdout > s.wav && ffmpeg -v error -f wav -i s.wav -f s16le"
       " raw.pcm",
       0, nullptr,
       [](const Inputs& in) {
         const std::vector<unsigned char> stream = test::ReadFileBytes(in.dir / "s.wav");
         // Makes the fixed offsets below valid: with --no-tags the header is the plain 44 bytes,
         // with nothing between it and the audio.
         ASSERT_GT(stream.size(), 44u);
         // Bytes 4 to 7 are the RIFF size and bytes 40 to 43 the data size. Both stay at FF FF FF
         // FF, since the length is not known when the header goes out.
         EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 4, stream.begin() + 8),
                   std::vector<unsigned char>(4, 0xFF));
         EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 40, stream.begin() + 44),
                   std::vector<unsigned char>(4, 0xFF));
         const test::DecodedWav reference = test::ReadWav(in.dir / "ref/in.wav");
         // The reference file may carry tag chunks after its audio, so it is cut to the frame
         // count times 4 bytes, that is two channels of 16 bits.
         const std::vector<unsigned char> audio(in.decoded.begin() + 44,
                                                in.decoded.begin() + 44 + reference.frames * 4);
         EXPECT_EQ(Tail(stream, 44), audio);
         // ffmpeg writes bare samples here, so equality shows that a foreign reader takes the
         // unfilled sizes as "read to the end" and finds the same audio.
         EXPECT_EQ(test::ReadFileBytes(in.dir / "raw.pcm"), audio);
       }},
      {"its own WAV stream read back, from a pipe and as a file",
       "$CLI in.opus -o - | $CLI - -o back.opus && $CLI in.opus -o - > s.wav && mkdir f &&"
       " $CLI -q -o f s.wav",
       0, "converted 1",
       [](const Inputs& in) {
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "back.opus").ok);
         // Here the WAV with unfilled sizes is an ordinary file, which has to be accepted just
         // like the pipe it came from.
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "f/s.opus").ok);
       }},
      {"a reader that goes away: the item fails with the reason, the program goes on",
       "sox -n -r 48000 -c 2 long.wav synth 20 sine 300 && $CLI -q long.wav &&"
       " $CLI --report r.jsonl long.opus -o - | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}",
       1, "broken pipe",
       [](const Inputs& in) {
         // 20 seconds of 16-bit stereo at 48 kHz are 3,840,000 bytes, far more than a pipe
         // buffers, so a write must fail once head has left after 1000 bytes. The job record and
         // exit status 1 show that the program handled this itself; the shell would give 141 for
         // one ended by SIGPIPE.
         const std::vector<unsigned char> report = test::ReadFileBytes(in.dir / "r.jsonl");
         const std::string text(report.begin(), report.end());
         EXPECT_NE(text.find("\"result\":12"), std::string::npos) << text;
         EXPECT_NE(text.find("\"type\":\"job\""), std::string::npos) << text;
       }},
      {"an empty stream", "$CLI - -o e.opus < /dev/null", 1, "standard input is empty",
       [](const Inputs& in) { EXPECT_FALSE(fs::exists(in.dir / "e.opus")); }},
      {"a stream of neither kind", "echo hello | $CLI - -o e.opus; exit ${PIPESTATUS[1]}", 1,
       "neither a WAV nor an Ogg Opus",
       [](const Inputs& in) { EXPECT_FALSE(fs::exists(in.dir / "e.opus")); }},
      {"a WAV stream of coded audio says it is read from a file, and is as a file",
       "sox -n -r 8000 -c 1 -e ima-adpcm ima.wav synth 1 sine 440 &&"
       " sox -n -r 8000 -c 1 -e u-law ulaw.wav synth 1 sine 440 &&"
       " (cat ima.wav | $CLI - -o i.opus; cat ulaw.wav | $CLI - -o u.opus) > out.txt 2>&1;"
       " test \"$(grep -c 'reads from a file, not from a pipe' out.txt)\" = 2 &&"
       " echo both-refused && $CLI -q ima.wav ulaw.wav",
       0, "both-refused",
       [](const Inputs& in) {
         // The script prints both-refused only if the message appeared exactly twice, and only
         // then converts the same two files by name. Their .opus files therefore prove both halves
         // of the claim.
         EXPECT_FALSE(fs::exists(in.dir / "i.opus"));
         EXPECT_FALSE(fs::exists(in.dir / "u.opus"));
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "ima.opus").ok);
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "ulaw.opus").ok);
       }},
      {"a WAV stream cut off leaves the named output as it was, and nothing beside it",
       "echo old > keep.opus && head -c 50000 in.wav | $CLI - -o keep.opus;"
       " exit ${PIPESTATUS[1]}",
       1, "ends before the length its header gives",
       [](const Inputs& in) {
         // echo ends its text with a newline, hence four bytes. The old content must survive
         // because the stream fails only after part of it has been read.
         EXPECT_EQ(test::ReadFileBytes(in.dir / "keep.opus"),
                   std::vector<unsigned char>({'o', 'l', 'd', '\n'}));
         // Temporary files have names that start with a dot, so one left behind by the failed run
         // would show up here; the iterator itself skips . and .. entries.
         for (const auto& entry : fs::directory_iterator(in.dir.path())) {
           EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // a temporary
         }
       }},
      {"tags through a pipe: before the WAV's data, and read from there into the Ogg Opus file",
       "ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 c.png && opusenc --quiet"
       " --title Piped --artist Me --comment R128_TRACK_GAIN=-512 --picture c.png in.wav t.opus &&"
       " $CLI t.opus -o - | tee s.wav | $CLI - -o y.opus && opusinfo y.opus > info",
       0, "converted 1",
       [](const Inputs& in) {
         const std::vector<unsigned char> info = test::ReadFileBytes(in.dir / "info");
         const std::string text(info.begin(), info.end());
         // These must survive two conversions, from Opus to a WAV stream and back. The picture is
         // matched in the short form that opusinfo prints, with type, MIME type and size.
         for (const char* comment : {"TITLE=Piped", "ARTIST=Me", "R128_TRACK_GAIN=-512",
                                     "METADATA_BLOCK_PICTURE=3|image/png||16x16"}) {
           EXPECT_NE(text.find(comment), std::string::npos) << comment << "\n" << text;
         }
         const std::vector<unsigned char> wav = test::ReadFileBytes(in.dir / "s.wav");
         const std::string stream(wav.begin(), wav.end());
         // A stream's reader cannot seek ahead, so tags have to precede the audio to be of use. A
         // missing chunk fails too: find then returns npos, the largest value, which is not less
         // than any position.
         EXPECT_LT(stream.find("LIST"), stream.find("data"));
         EXPECT_LT(stream.find("id3 "), stream.find("data"));
       }},
      {"tag chunks after the audio of a stream are noted, not carried",
       "mkdir d && opusenc --quiet --title Late in.wav t.opus && $CLI -q -o d t.opus &&"
       " cat d/t.wav | $CLI - -o z.opus; exit ${PIPESTATUS[1]}",
       0, "LIST chunk not carried: it follows the audio of a stream",
       [](const Inputs& in) { EXPECT_TRUE(test::ReadOpusInfo(in.dir / "z.opus").ok); }},
      {"an RF64 stream whose data size passes its end is cut off, as its file is",
       "ffmpeg -v error -i in.wav -rf64 always r.wav && /usr/bin/python3 -c \"import struct;"
       " b = bytearray(open('r.wav', 'rb').read()); i = b.find(b'ds64');"
       " struct.pack_into('<QQ', b, i + 8, 0, 2 * struct.unpack_from('<Q', b, i + 16)[0]);"
       " open('r.wav', 'wb').write(b)\" && $CLI r.wav > file.txt 2>&1;"
       " cat r.wav | $CLI - -o r.opus; exit ${PIPESTATUS[1]}",
       1, "ends before the length its header gives",
       [](const Inputs& in) {
         // The script doubles the data size in the ds64 chunk, so half of the promised audio is
         // missing. The file and the stream are refused with different messages, the first being
         // kept in file.txt, the second in the case's own output.
         const std::vector<unsigned char> file = test::ReadFileBytes(in.dir / "file.txt");
         EXPECT_NE(std::string(file.begin(), file.end()).find("shorter than its header says"),
                   std::string::npos);
         // Both runs would write r.opus, so its absence covers the two of them.
         EXPECT_FALSE(fs::exists(in.dir / "r.opus"));
       }},
      {"a stream without audio",
       "sox -n -r 48000 -c 2 -t wav - trim 0 0 | $CLI - -o e.opus;"
       " exit ${PIPESTATUS[1]}",
       1, "the file holds no audio",
       [](const Inputs& in) { EXPECT_FALSE(fs::exists(in.dir / "e.opus")); }},
      {"a stream at a rate outside the rule",
       "sox -n -r 999 -c 1 -t wav - synth 0.1 sine 100 | $CLI - -o e.opus; exit ${PIPESTATUS[1]}",
       1, "its sample rate is outside 1000 to 768000 Hz",
       [](const Inputs& in) { EXPECT_FALSE(fs::exists(in.dir / "e.opus")); }},
      {"one output for standard output only", "cp in.wav b.wav && $CLI in.wav b.wav -o - > two", 2,
       "one file to standard output", nullptr},
      {"standard input needs its output named", "$CLI - < in.wav", 2, "needs -o", nullptr},
      // The output's name must not promise another kind than is written.
      {"an Ogg Opus stream is not written as x.opus", "$CLI - -o x.opus < in.opus", 2,
       "-o 'x.opus': the output's name has the extension of another kind than is written",
       [](const Inputs& in) { EXPECT_FALSE(fs::exists(in.dir / "x.opus")); }},
      {"a WAV stream is not written as x.wav, nor as x.flac",
       "$CLI - -o x.wav < in.wav; a=$?; $CLI - -o x.flac < in.wav; exit $((a == 2 ? $? : 9))", 2,
       "the output's name has the extension of another kind than is written",
       [](const Inputs& in) {
         // The script keeps the first status in `a` and passes on the second one only if the first
         // was 2; otherwise it exits with 9. Status 2 therefore means that both names were
         // refused.
         EXPECT_FALSE(fs::exists(in.dir / "x.wav"));
         EXPECT_FALSE(fs::exists(in.dir / "x.flac"));
       }},
      {"an Ogg Opus stream may be written under any other name",
       "$CLI - -o x.data < in.opus && $CLI - -o y.oga < in.wav", 0, "converted 1",
       [](const Inputs& in) {
         // An Ogg Opus stream is turned into a WAV whatever the name says, so x.data must equal
         // the reference decode byte for byte.
         EXPECT_EQ(test::ReadFileBytes(in.dir / "x.data"), in.decoded);
         EXPECT_TRUE(test::ReadOpusInfo(in.dir / "y.oga").ok);
       }},
      {"a folder as the output of standard input", "mkdir out && $CLI - -o out < in.wav", 2,
       "-o names the output file of - (standard input), and 'out' is a folder",
       [](const Inputs& in) { EXPECT_TRUE(fs::is_empty(in.dir / "out")); }},
      {"no loudness gains into a stream", "$CLI --loudness track in.wav -o - > s.opus", 2,
       "--loudness cannot be used with -o -",
       [](const Inputs& in) { EXPECT_EQ(fs::file_size(in.dir / "s.opus"), 0u); }},
  };
  return cases;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PipeCase.
// Without it, failures would show the case as a dump of raw bytes.
void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.claim; }

class Pipe : public testing::TestWithParam<PipeCase> {};

TEST_P(Pipe, Works) {
  const PipeCase& c = GetParam();
  SCOPED_TRACE(c.claim);
  const Inputs inputs;
  // The constructor can only record failures, so a broken setup is stopped here before it makes
  // the script fail for another reason.
  ASSERT_FALSE(inputs.decoded.empty());
  const CommandResult run = inputs.Run(c.script);
  // An EXPECT, so that a wrong status still lets the message and the files be checked; the output
  // is printed with it.
  EXPECT_EQ(run.exitStatus, c.status) << run.output;
  if (c.says != nullptr) {
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  // Calling an empty std::function would throw, and some cases have none.
  if (c.check) c.check(inputs);
}

// Claims hold spaces and punctuation that gtest does not allow in names, so cases are named by
// position from Case0. A case added in the middle renames those after it; the claim in the trace
// identifies a failure.
INSTANTIATE_TEST_SUITE_P(Cases, Pipe, testing::ValuesIn(PipeCases()),
                         [](const testing::TestParamInfo<PipeCase>& row) {
                           return "Case" + std::to_string(row.index);
                         });

}  // namespace
}  // namespace tonmerle
