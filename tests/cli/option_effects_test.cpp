// Each option of the table that changes a conversion, run through the real command line and
// seen in the file it writes: read by opusinfo for the Ogg Opus side and by the tests' own
// WAV reader for the WAV side. Every row that changes a job's settings must have a case
// here; a row added without one fails the last test.
#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/option_table.h"
#include "platform/byte_order.h"
#include "tests/support/cli_run.h"
#include "tests/support/opus_info.h"
#include "tests/support/test_support.h"

namespace tonmerle {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::OpusInfo;
using test::ReadOpusInfo;
using test::RunCli;
using test::TempDir;

// The stdout case alone uses this path directly, because it needs a shell redirection; the other
// cases start the program through RunCli.
const std::string kCli = TONMERLE_CLI_PATH;
constexpr uint32_t kFrames = 48000;  // one second at 48 kHz

// White noise in its first half, silence in its second: the noise keeps the encoder at
// its bit rate, the silence shows whether it may spend less.
double NoiseThenSilence(uint32_t frame, uint16_t channel) {
  // Frames 0 to 23999 are noise and frames from 24000 on are exact zeros.
  if (frame >= kFrames / 2) return 0.0;
  // The state depends on nothing but the frame and the channel, so each run of the tests writes
  // the same WAV, while two channels get different noise. The arithmetic is unsigned and wraps at
  // 32 bits by design.
  uint32_t state = frame * 2654435761u + channel * 40503u + 12345u;
  state ^= state >> 15;
  state *= 2246822519u;
  state ^= state >> 13;
  // The remainder runs from 0 to 20000, so the sample stays within a quarter of full scale: 0
  // gives -0.25, 10000 gives 0 and 20000 gives 0.25. That headroom lets the gain case double the
  // amplitude without clipping.
  return (static_cast<double>(state % 20001) / 10000.0 - 1.0) * 0.25;
}

// Sets the output gain (Q7.8 dB) of the OpusHead on the first page and mends its checksum.
bool SetOutputGain(const fs::path& opus, int16_t gain) {
  // Returns false and leaves the file as it was when its first page is not a lone OpusHead packet.
  std::vector<unsigned char> bytes = test::ReadFileBytes(opus);
  // An Ogg page header has 27 fixed bytes followed by its lacing values, whose count is byte 26.
  // With a count of one the body must start at byte 28, which the fixed offsets below rely on.
  if (bytes.size() < 28 || bytes[26] != 1) return false;  // one lacing value: OpusHead alone
  const size_t header = 27 + 1;
  const size_t body = header;
  // 19 bytes is the shortest OpusHead, so passing this check also puts the two gain bytes inside
  // the buffer.
  if (bytes.size() < body + 19 ||
      std::string(bytes.begin() + 28, bytes.begin() + 36) != "OpusHead") {
    return false;
  }
  // The gain follows the magic (8 bytes), version (1), channel count (1), pre-skip (2) and input
  // rate (4), hence offset 16. The cast keeps the two's complement bits of a negative gain.
  PutLe16(bytes.data() + body + 16, static_cast<uint16_t>(gain));
  // The page only points into the vector, so the checksum set through it lands in the bytes that
  // are written back.
  ogg_page page{};
  page.header = bytes.data();
  page.header_len = static_cast<long>(header);
  page.body = bytes.data() + body;
  // With a single segment, its lacing value is the length of the whole body.
  page.body_len = bytes[27];
  // The checksum covers header and body, so it must be set after the gain is changed and before
  // the file is written; Ogg readers drop a page whose checksum does not match.
  ogg_page_checksum_set(&page);
  return test::WriteFileBytes(opus, bytes);
}

// Gives the largest absolute sample value, and 0 for a WAV without samples; callers that divide by
// it check it first.
double Peak(const test::DecodedWav& wav) {
  double peak = 0;
  for (double sample : wav.samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// The files one case starts from: a WAV and the Opus file made from it with the defaults.
struct Inputs {
  // Must stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  TempDir dir;
  fs::path wav = dir / "in.wav";
  fs::path opus = dir / "in.opus";
  // A constructor cannot use the ASSERT macros, which return from the function, so failures here
  // are recorded and the test body checks that the Opus file exists.
  Inputs() {
    test::WavSpec spec;
    EXPECT_TRUE(test::WriteWav(wav, spec, kFrames, NoiseThenSilence));
    // The output goes to a folder of its own and is then moved beside the WAV, which leaves the
    // default encoding under a fixed path.
    const fs::path made = dir / "made";
    EXPECT_EQ(RunCli({"-q", "-o", made.string(), wav.string()}).exitStatus, 0);
    fs::rename(made / "in.opus", opus);
  }
  // Encodes the WAV with the arguments into `name`.opus; its path.
  fs::path Encode(std::vector<std::string> arguments, const std::string& name) const {
    // Each name is a folder of its own. The output is called in.opus every time, so a case that
    // encodes twice needs two names or the second run would meet the first one's file.
    const fs::path out = dir / name;
    arguments.insert(arguments.end(), {"-q", "-o", out.string(), wav.string()});
    EXPECT_EQ(RunCli(arguments).exitStatus, 0) << name;
    return out / "in.opus";
  }
  // Decodes `opus` with the arguments into `name`/; the WAV's path.
  fs::path Decode(std::vector<std::string> arguments, const std::string& name,
                  const fs::path& from) const {
    // The WAV takes its name from the source's stem: louder.opus decoded into "g" gives
    // g/louder.wav.
    const fs::path out = dir / name;
    arguments.insert(arguments.end(), {"-q", "-o", out.string(), from.string()});
    EXPECT_EQ(RunCli(arguments).exitStatus, 0) << name;
    return out / (from.stem().string() + ".wav");
  }
  // The short form decodes the default encoding, which most comparisons take as their baseline.
  fs::path Decode(std::vector<std::string> arguments, const std::string& name) const {
    return Decode(std::move(arguments), name, opus);
  }
};

// One row of the suite. The option is written as in the table, without dashes, because the last
// test looks it up by that name and the test's own name is made from it.
struct EffectCase {
  const char* option;  // the row of the option table it shows
  const char* claim;
  std::function<void(const Inputs&)> check;
};

// The list is built on the first call, so it is ready whenever gtest asks for the parameters, and
// the last test reads the same list.
const std::vector<EffectCase>& EffectCases() {
  static const std::vector<EffectCase> cases = {
      {"bitrate", "-b sets the coded bit rate",
       [](const Inputs& in) {
         // Hard CBR keeps the silent half at the full rate; with a variable rate it could pull the
         // average below the target. One run uses the short spelling and the other the long one.
         const OpusInfo low = ReadOpusInfo(in.Encode({"-b", "24", "--vbr", "off"}, "low"));
         const OpusInfo high =
             ReadOpusInfo(in.Encode({"--bitrate", "256", "--vbr", "off"}, "high"));
         // An ASSERT inside a check leaves only the lambda; that ends the case too, since the test
         // body does nothing after the call.
         ASSERT_TRUE(low.ok && high.ok);
         EXPECT_NEAR(low.kbitsWithoutOverhead, 24, 2);
         EXPECT_NEAR(high.kbitsWithoutOverhead, 256, 20);
       }},
      {"complexity", "-c 0 is its own level; the default is 10",
       [](const Inputs& in) {
         // Decoded WAVs are compared instead of Opus files, so that only a difference in the audio
         // counts and not one in the Ogg wrapping.
         const auto lowest = test::ReadFileBytes(in.Decode({}, "c0", in.Encode({"-c", "0"}, "e0")));
         const auto best =
             test::ReadFileBytes(in.Decode({}, "c10", in.Encode({"-c", "10"}, "e10")));
         const auto fallback = test::ReadFileBytes(in.Decode({}, "cd", in.opus));
         // An empty file would differ from the best one as well, and the next line would then
         // prove nothing about the option.
         ASSERT_FALSE(lowest.empty());
         EXPECT_NE(lowest, best);
         EXPECT_EQ(best, fallback);
       }},
      {"bandwidth",
       "--bandwidth codes at the rate; the header keeps the source's rate, which the decode "
       "comes back at",
       [](const Inputs& in) {
         const fs::path opus = in.Encode({"--bandwidth", "16000"}, "wb");
         const OpusInfo info = ReadOpusInfo(opus);
         ASSERT_TRUE(info.ok);
         // The header keeps 48000 although the coding is limited to 16000, so this field cannot
         // show that the option worked; the comparison of the bytes below does that.
         EXPECT_EQ(info.originalRate, 48000u);
         EXPECT_NE(test::ReadFileBytes(opus), test::ReadFileBytes(in.opus));
         EXPECT_EQ(test::ReadWav(in.Decode({}, "wbd", opus)).rate, 48000u);
         EXPECT_EQ(ReadOpusInfo(in.opus).originalRate, 48000u);
       }},
      {"frame", "--frame sets every packet's duration",
       [](const Inputs& in) {
         // The two durations lie on either side of the 20 ms default, so neither can pass by the
         // option being ignored.
         for (const char* ms : {"2.5", "60"}) {
           const OpusInfo info = ReadOpusInfo(in.Encode({"--frame", ms}, std::string("f") + ms));
           ASSERT_TRUE(info.ok) << ms;
           // Longest and shortest both equal to the request means that no packet differs. Exact
           // comparison of doubles works here because 2.5, 20 and 60 are all exactly
           // representable.
           EXPECT_EQ(info.longestPacketMs, std::stod(ms));
           EXPECT_EQ(info.shortestPacketMs, std::stod(ms));
         }
         EXPECT_EQ(ReadOpusInfo(in.opus).longestPacketMs, 20.0);
       }},
      {"vbr", "--vbr off makes every packet the same size; constrained is the default",
       [](const Inputs& in) {
         // The bit rate is fixed at 64 in all four encodes, so the VBR mode is the only thing that
         // varies between them.
         const OpusInfo off = ReadOpusInfo(in.Encode({"-b", "64", "--vbr", "off"}, "off"));
         const fs::path on = in.Encode({"-b", "64", "--vbr", "on"}, "on");
         const fs::path constrained = in.Encode({"-b", "64", "--vbr", "constrained"}, "cvbr");
         const fs::path fallback = in.Encode({"-b", "64"}, "dvbr");
         ASSERT_TRUE(off.ok);
         EXPECT_TRUE(off.hardCbr);
         EXPECT_NEAR(off.kbitsWithoutOverhead, 64, 2);
         for (const fs::path& variable : {on, constrained, fallback}) {
           const OpusInfo info = ReadOpusInfo(variable);
           EXPECT_TRUE(info.ok && !info.hardCbr) << variable;
         }
         // Decoded, the default and constrained give the same samples, unconstrained not.
         const auto c = test::ReadFileBytes(in.Decode({}, "dc", constrained));
         // Keeps the equality below from passing on two empty files.
         ASSERT_FALSE(c.empty());
         EXPECT_EQ(test::ReadFileBytes(in.Decode({}, "dd", fallback)), c);
         EXPECT_NE(test::ReadFileBytes(in.Decode({}, "do", on)), c);
       }},
      {"format", "-f sets the WAV's sample format",
       [](const Inputs& in) {
         // The numbers are the format codes of the tests' WAV reader. Both spellings of the option
         // are used, and the last line pins the code that a decode without it gives.
         EXPECT_EQ(test::ReadWav(in.Decode({"-f", "int24"}, "i24")).format, 3);
         EXPECT_EQ(test::ReadWav(in.Decode({"--format", "float64"}, "f64")).format, 6);
         EXPECT_EQ(test::ReadWav(in.Decode({}, "i16")).format, 2);
       }},
      {"trim", "--trim gives back the input's length",
       [](const Inputs& in) {
         // Without the option the decode keeps the encoder's delay and end padding, so it is
         // longer than the input; with it the count must match exactly.
         const test::DecodedWav trimmed = test::ReadWav(in.Decode({"--trim"}, "t"));
         const test::DecodedWav whole = test::ReadWav(in.Decode({}, "w"));
         ASSERT_TRUE(trimmed.ok && whole.ok);
         EXPECT_EQ(trimmed.frames, kFrames);
         EXPECT_GT(whole.frames, kFrames);
       }},
      {"gain", "--gain applies the header's output gain",
       [](const Inputs& in) {
         // The gain is patched into a copy, so in.opus keeps the header it was encoded with.
         const fs::path louder = in.dir / "louder.opus";
         fs::copy_file(in.opus, louder);
         ASSERT_TRUE(SetOutputGain(louder, 6 * 256));  // +6 dB: about twice the amplitude
         const double applied = Peak(test::ReadWav(in.Decode({"--gain"}, "g", louder)));
         const double plain = Peak(test::ReadWav(in.Decode({}, "p", louder)));
         // Guards the division. Both decodes come from the same packets, so the coding loss
         // cancels out and the ratio shows the gain alone: 10^(6/20) is about 1.995.
         ASSERT_GT(plain, 0.1);
         EXPECT_NEAR(applied / plain, std::pow(10.0, 6.0 / 20.0), 0.05);
         // With "track" the R128 track gain is applied as well; "off" is the default.
         const fs::path tagged = in.Encode({"--tag", "R128_TRACK_GAIN=-1536"}, "rg");
         // The tag is in the same Q7.8 unit as the header: -1536 / 256 is -6 dB, so the peak
         // should fall to about 0.501 of the untouched one.
         const double track = Peak(test::ReadWav(in.Decode({"--gain", "track"}, "gt", tagged)));
         const double untouched = Peak(test::ReadWav(in.Decode({"--gain", "off"}, "go", tagged)));
         ASSERT_GT(untouched, 0.1);
         EXPECT_NEAR(track / untouched, std::pow(10.0, -6.0 / 20.0), 0.05);
       }},
      {"loudness", "--loudness track writes the measured R128_TRACK_GAIN; off writes none",
       [](const Inputs& in) {
         const std::string measured =
             test::RunCommand({OPUSINFO_PATH, in.Encode({"--loudness", "track"}, "lt").string()})
                 .output;
         // The name with its equals sign is 16 characters long, so the number starts at `at` + 16;
         // stoi stops at the end of its digits.
         const size_t at = measured.find("R128_TRACK_GAIN=");
         ASSERT_NE(at, std::string::npos) << measured;
         // Half a second of noise at a quarter of full scale: far louder than -23 LUFS.
         EXPECT_LT(std::stoi(measured.substr(at + 16)), -256 * 5);
         // The tag's bare name is searched for, so an empty value would be caught too.
         const std::string plain = test::RunCommand({OPUSINFO_PATH, in.opus.string()}).output;
         EXPECT_EQ(plain.find("R128_TRACK_GAIN"), std::string::npos);
       }},
      {"skip-existing", "--skip-existing leaves an existing output alone",
       [](const Inputs& in) {
         fs::create_directories(in.dir / "kept");
         // Three bytes that no encode could produce make it plain by size whether the file was
         // replaced.
         ASSERT_TRUE(test::WriteFileBytes(in.dir / "kept/in.opus", {'o', 'l', 'd'}));
         const CommandResult kept =
             RunCli({"--skip-existing", "-o", (in.dir / "kept").string(), in.wav.string()});
         EXPECT_EQ(kept.exitStatus, 0);
         EXPECT_EQ(test::ReadFileBytes(in.dir / "kept/in.opus").size(), 3u);
         // The same run without the option must overwrite the file; otherwise the first half would
         // pass even if existing outputs were always kept.
         EXPECT_EQ(RunCli({"-q", "-o", (in.dir / "kept").string(), in.wav.string()}).exitStatus, 0);
         EXPECT_GT(test::ReadFileBytes(in.dir / "kept/in.opus").size(), 3u);
       }},
      {"shard", "--shard K/N: of two shards exactly one converts a file",
       [](const Inputs& in) {
         // Which shard takes the file is left open; the sum shows that it is neither lost nor
         // converted twice. The shard that converts nothing must still exit with 0.
         int written = 0;
         for (const char* shard : {"0/2", "1/2"}) {
           // The first character of "0/2" or "1/2" is the shard's index, which gives each run its
           // own folder.
           const fs::path out = in.dir / (std::string("shard") + shard[0]);
           EXPECT_EQ(
               RunCli({"-q", "--shard", shard, "-o", out.string(), in.wav.string()}).exitStatus, 0);
           if (ReadOpusInfo(out / "in.opus").ok) ++written;
         }
         EXPECT_EQ(written, 1);
       }},
      {"no-tags", "--no-tags writes no tag chunk after the data",
       [](const Inputs& in) {
         const fs::path tagged = in.Encode({"--tag", "TITLE=Merle"}, "tagged");
         const auto with = test::ReadFileBytes(in.Decode({}, "with", tagged));
         const auto without = test::ReadFileBytes(in.Decode({"--no-tags"}, "without", tagged));
         // Protects the read of the data size at bytes 40 to 43.
         ASSERT_GT(without.size(), 44u);
         // A plain header is 12 bytes of RIFF, 24 of fmt and 8 of data head, 44 in all. If the
         // file is exactly that plus the data size, nothing follows the audio.
         EXPECT_EQ(without.size(), 44 + GetLe32(without.data() + 40));
         EXPECT_GT(with.size(), without.size());
       }},
      {"tag-charset", "--tag-charset reads INFO texts in the code page it names",
       [](const Inputs& in) {
         // The WAV with an INFO title of the bytes E1 EB F6 E1: "\u00E1\u00EB\u00F6\u00E1"
         // in CP1252, "alpha" in Greek letters in ISO-8859-7.
         std::vector<unsigned char> wav = test::ReadFileBytes(in.wav);
         // The LIST size of 18 counts INFO (4), the INAM head (8), the text with its NUL (5) and a
         // pad byte (1) that makes the chunk even.
         const unsigned char info[] = {'L', 'I', 'S',  'T',  18,   0,    0,   0, 'I',
                                       'N', 'F', 'O',  'I',  'N',  'A',  'M', 5, 0,
                                       0,   0,   0xE1, 0xEB, 0xF6, 0xE1, 0,   0};
         wav.insert(wav.end(), std::begin(info), std::end(info));
         // The RIFF size is the file's length less its first 8 bytes; left unchanged, it would end
         // before the added chunk.
         PutLe32(wav.data() + 4, static_cast<uint32_t>(wav.size() - 8));
         const fs::path greek = in.dir / "greek" / "in.wav";
         fs::create_directories(greek.parent_path());
         ASSERT_TRUE(test::WriteFileBytes(greek, wav));
         // Returns the whole TITLE line of the encoded file, or an empty string if there is none,
         // which matches no expectation below.
         const auto title = [&](std::vector<std::string> arguments, const std::string& name) {
           const fs::path out = in.dir / name;
           arguments.insert(arguments.end(), {"-q", "-o", out.string(), greek.string()});
           EXPECT_EQ(RunCli(arguments).exitStatus, 0) << name;
           const CommandResult listed = test::RunCommand({"opusinfo", (out / "in.opus").string()});
           const size_t at = listed.output.find("TITLE=");
           return at == std::string::npos
                      ? std::string()
                      : listed.output.substr(at, listed.output.find('\n', at) - at);
         };
         // The expected text is UTF-8: the one byte E1 becomes CE B1 as a Greek alpha here, but C3
         // A1 in the CP1252 reading below.
         EXPECT_EQ(title({"--tag-charset", "ISO-8859-7"}, "greek-out"),
                   "TITLE=\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1");
         EXPECT_EQ(title({}, "auto-out"), "TITLE=\xC3\xA1\xC3\xAB\xC3\xB6\xC3\xA1");
         EXPECT_EQ(title({"--tag-charset=auto"}, "auto-again"),
                   "TITLE=\xC3\xA1\xC3\xAB\xC3\xB6\xC3\xA1");
       }},
      {"stdout", "--stdout writes the Ogg Opus stream to standard output and no file",
       [](const Inputs& in) {
         // The shell sends standard output to the file, so what is captured in run.output is
         // standard error.
         const CommandResult run =
             test::RunCommand({"bash", "-c",
                               "'" + kCli + "' --stdout '" + in.wav.string() + "' > '" +
                                   (in.dir / "piped.ogg").string() + "'"});
         EXPECT_EQ(run.exitStatus, 0) << run.output;
         EXPECT_NE(run.output.find("converted 1"), std::string::npos);  // on stderr
         EXPECT_TRUE(ReadOpusInfo(in.dir / "piped.ogg").ok);
         EXPECT_EQ(test::ReadFileBytes(in.dir / "piped.ogg").size(),
                   test::ReadFileBytes(in.opus).size());
       }},
      {"files-from", "--files-from converts the listed files",
       [](const Inputs& in) {
         const std::string list = in.wav.string() + "\n";
         ASSERT_TRUE(test::WriteFileBytes(in.dir / "list", {list.begin(), list.end()}));
         const fs::path out = in.dir / "listed";
         EXPECT_EQ(RunCli({"-q", "-o", out.string(), "--files-from", (in.dir / "list").string()})
                       .exitStatus,
                   0);
         EXPECT_TRUE(ReadOpusInfo(out / "in.opus").ok);
       }},
      {"null", "--null reads the list's paths ended by NUL",
       [](const Inputs& in) {
         std::string list = in.wav.string();
         // The NUL is appended as a character because a string literal's own terminator would not
         // be copied; the iterators below then carry it into the file.
         list += '\0';
         ASSERT_TRUE(test::WriteFileBytes(in.dir / "list0", {list.begin(), list.end()}));
         const fs::path out = in.dir / "nul";
         EXPECT_EQ(RunCli({"-q", "-o", out.string(), "--null", "--files-from",
                           (in.dir / "list0").string()})
                       .exitStatus,
                   0);
         EXPECT_TRUE(ReadOpusInfo(out / "in.opus").ok);
         // Without it the NUL is part of the one name, which names no file.
         EXPECT_EQ(RunCli({"-q", "-o", out.string(), "--files-from", (in.dir / "list0").string()})
                       .exitStatus,
                   1);
       }},
      {"report", "--report writes a line for the file and one for the job",
       [](const Inputs& in) {
         const fs::path report = in.dir / "r.jsonl";
         EXPECT_EQ(RunCli({"-q", "-o", (in.dir / "rep").string(), "--report", report.string(),
                           in.wav.string()})
                       .exitStatus,
                   0);
         const std::vector<unsigned char> bytes = test::ReadFileBytes(report);
         const std::string text(bytes.begin(), bytes.end());
         // Two newlines mean two lines, the last one ended as well.
         EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
         EXPECT_EQ(text.find("{\"type\":\"item\""), 0u) << text;
         // The leading newline ties the job record to the start of the second line, after the
         // item.
         EXPECT_NE(text.find("\n{\"type\":\"job\",\"items\":1,\"converted\":1,"), std::string::npos)
             << text;
       }},
  };
  return cases;
}

class OptionEffect : public testing::TestWithParam<EffectCase> {};

TEST_P(OptionEffect, ShowsInTheOutput) {
  SCOPED_TRACE(GetParam().claim);
  // Built anew for each case, so files that one check changes or adds are never seen by another.
  const Inputs inputs;
  ASSERT_TRUE(fs::exists(inputs.opus));
  GetParam().check(inputs);
}

// gtest allows no dashes in test names, so only letters and digits are kept: "skip-existing"
// becomes "skipexisting". Names must stay unique after that.
INSTANTIATE_TEST_SUITE_P(EveryRow, OptionEffect, testing::ValuesIn(EffectCases()),
                         [](const testing::TestParamInfo<EffectCase>& row) {
                           std::string name;
                           for (const char* c = row.param.option; *c != '\0'; ++c) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// A row that changes what a job does has a case above.
TEST(OptionEffects, EveryRowThatChangesAJobHasACase) {
  std::set<std::string> shown;
  for (const EffectCase& c : EffectCases()) shown.insert(c.option);
  for (const OptionSpec& option : kOptions) {
    // A row without an apply function changes no job settings and needs no case.
    if (option.apply == nullptr) continue;
    EXPECT_EQ(shown.count(option.name), 1u) << "--" << option.name << " has no effect case";
  }
}

}  // namespace
}  // namespace tonmerle
