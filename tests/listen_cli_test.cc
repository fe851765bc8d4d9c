// tavik_fw_listen as a user runs it: usage errors and help, the names of the outputs (a report
// never takes one, nor a recording's; a run never replaces what it wrote, nor a recording; -o
// takes a folder), outputs that stand already, standard input, input that is no audio or holds
// no transmission.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "tests/decoder_support.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::list_tree;
using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;
using Names = std::vector<std::string>;

// The recording is encoded on the first call and kept for the whole program, so the tests share
// one copy and must not change it. Each test writes it into its own folder.
const Bytes& fsk_wav() {
  static const Bytes wav = test::encoded_wav(test::base_image(16384), "Kadrel");
  return wav;
}
// The second kind of signal, used where a test needs a transmission whose .bin can be told from
// that of fsk_wav() or one that needs both channels.
const Bytes& qam_wav() {
  static const Bytes wav = test::encoded_wav(test::base_image(16384), "Pello");
  return wav;
}
// The expected .bin for fsk_wav() alone. A test that decodes qam_wav() has to call clean_decode on
// that one itself.
const Bytes& clean_bin() {
  static const Bytes bin = test::clean_decode(fsk_wav()).bin;
  return bin;
}

// Runs a shell command line in dir, with the program's path in $LISTEN.
RunResult run_shell(const std::string& command, const TempDir& dir) {
  // The assignment and the command go to one shell, which expands $LISTEN. The single quotes keep
  // blanks in the path, so the path itself must hold no single quote. For a pipeline the shell
  // returns the status of its last command, so the listener has to come last.
  return test::run_program(
      "/bin/sh", {"sh", "-c", std::string("LISTEN='") + TAVIK_FW_LISTEN_PATH + "'; " + command},
      dir.path());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

TEST(ListenCli, UsageErrorsWriteNothing) {
  const UsageCase cases[] = {
      {"no recording", {}},
      {"only options", {"-f", "-q"}},
      {"unknown option", {"-x", "rec.wav"}},
      {"-o without its argument", {"-o"}},
      {"--report without its argument", {"--report"}},
      {"a long option unknown", {"--reports", "r.svg", "rec.wav"}},
      {"standard input without -o", {"rec.wav", "-"}},
      {"an empty BASE", {"-o", "", "rec.wav"}},
      {"an unknown option before -h", {"-x", "-h"}},
      // Refused before the sound server is asked.
      {"--count without --capture", {"--count", "1", "rec.wav"}},
      {"--for without --capture", {"--for", "10", "rec.wav"}},
      {"--capture and a recording", {"--capture", "-o", "x", "rec.wav"}},
      {"--capture without -o", {"--capture"}},
      {"--count 0", {"--capture", "-o", "x", "--count", "0"}},
      {"--count not a number", {"--capture", "-o", "x", "--count", "2x"}},
      {"--for 0", {"--capture", "-o", "x", "--for", "0"}},
      {"--for not a number", {"--capture", "-o", "x", "--for", "soon"}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "rec.wav", fsk_wav());
    const RunResult r = test::run_listener(c.args, dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find("Usage: tavik_fw_listen [-o BASE] [-f] [-q] [--report FILE.svg] [--stream N] recording...\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(list_tree(dir.path()), (Names{"rec.wav"}));
  }
}

TEST(ListenCli, OptionsEndAtTheFirstRecording) {
  const TempDir dir;
  write_file(dir / "rec.wav", fsk_wav());
  // "-q" after the recording is a recording name, which does not exist.
  const RunResult r = test::run_listener({"rec.wav", "-q"}, dir.path());
  // One failed recording makes the run fail, but the outputs of the one before it stay.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Cannot open -q: No such file or directory\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "rec.bin"), clean_bin());
}

TEST(ListenCli, ExistingOutputsStayUnlessForced) {
  const TempDir dir;
  write_file(dir / "rec.wav", fsk_wav());
  const Bytes old = {'o', 'l', 'd'};
  // One of the three outputs is enough to hold back the others: neither rec.bin nor rec.txt may
  // appear below.
  write_file(dir / "rec.fw", old);
  RunResult r = test::run_listener({"rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Output rec.fw exists; use -f to replace it\n");
  EXPECT_EQ(read_file(dir / "rec.fw"), old);
  EXPECT_EQ(list_tree(dir.path()), (Names{"rec.fw", "rec.wav"}));

  r = test::run_listener({"-f", "-q", "rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir / "rec.bin"), clean_bin());
  EXPECT_EQ(list_tree(dir.path()), (Names{"rec.bin", "rec.fw", "rec.txt", "rec.wav"}));
}

TEST(ListenCli, NoOutputIsTheInput) {
  const TempDir dir;
  // Outputs take the recording's name with a new suffix, so a WAV named rec.bin would be
  // overwritten by its own .bin. Even -f must not allow that.
  write_file(dir / "rec.bin", fsk_wav());
  const RunResult r = test::run_listener({"-f", "rec.bin"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Output rec.bin is the input file\n");
  EXPECT_EQ(read_file(dir / "rec.bin"), fsk_wav());
  EXPECT_EQ(list_tree(dir.path()), (Names{"rec.bin"}));
}

struct RecordingClashCase {
  const char* name;
  const char* command;  // run in the scratch folder, the program as $LISTEN
  const char* refused;  // the output that stands where a recording is
  const char* written;  // the base of the outputs the rest of the run writes
};

// An output of any transmission that would stand where one of the run's recordings is, read
// before or after it, by its name or as the same file, refuses that transmission as the
// recording being read does, -f or not; the rest of the run goes on.
TEST(ListenCli, NoOutputReplacesARecording) {
  const RecordingClashCase cases[] = {
      {"a later recording under the image's name", "\"$LISTEN\" -q a.wav a.bin", "a.bin", "a-2"},
      {"the same, with -f", "\"$LISTEN\" -q -f a.wav a.bin", "a.bin", "a-2"},
      // Not said to exist, which -f would not help.
      {"the recording being read, without -f", "\"$LISTEN\" -q a.bin a.wav", "a.bin", "a-2"},
      {"a later recording under -o's dump", "\"$LISTEN\" -q -f -o x a.wav x.txt", "x.txt", "x-2"},
      {"an earlier recording under a later number", "\"$LISTEN\" -q -f -o y y-2.bin a.wav",
       "y-2.bin", "y"},
      {"a recording through a link to the image's name", "\"$LISTEN\" -q -f a.wav link.wav",
       "a.bin", "link"},
      {"a recording through a link to the folder", "\"$LISTEN\" -q -f a.wav here/a.bin", "a.bin",
       "a-2"},
      {"a hard link of a later recording", "\"$LISTEN\" -q -f -o hard a.wav x.txt", "hard.bin",
       "hard-2"},
      {"the file on standard input", "\"$LISTEN\" -q -f -o a a.wav - < a.bin", "a.bin", "a-2"},
  };
  for (const RecordingClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // Audio files under names of outputs, and other names for them.
    for (const char* name : {"a.wav", "a.bin", "x.txt", "y-2.bin"})
      write_file(dir / name, fsk_wav());
    std::filesystem::create_symlink("a.bin", dir / "link.wav");
    std::filesystem::create_directory_symlink(".", dir / "here");
    std::filesystem::create_hard_link(dir / "x.txt", dir / "hard.bin");
    Names expected = list_tree(dir.path());
    const RunResult r = run_shell(c.command, dir);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Output " + std::string(c.refused) + " is the input file\n");
    EXPECT_EQ(read_file(dir / c.refused), fsk_wav());
    EXPECT_EQ(read_file(dir / (c.written + std::string(".bin"))), clean_bin());
    for (const char* suffix : {".bin", ".fw", ".txt"})
      expected.push_back(c.written + std::string(suffix));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(dir.path()), expected);
  }
}

TEST(ListenCli, BaseNamesNumberTheTransmissions) {
  const TempDir dir;
  write_file(dir / "a.wav", fsk_wav());
  write_file(dir / "silence.wav", test::make_wav(1, std::vector<std::int16_t>(44100)));
  write_file(dir / "b.wav", qam_wav());
  const RunResult r =
      test::run_listener({"-q", "-o", "out", "a.wav", "silence.wav", "b.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "No transmission found in silence.wav\n");
  EXPECT_EQ(read_file(dir / "out.bin"), clean_bin());
  EXPECT_EQ(read_file(dir / "out-2.bin"), test::clean_decode(qam_wav()).bin);
  EXPECT_EQ(list_tree(dir.path()), (Names{"a.wav", "b.wav", "out-2.bin", "out-2.fw", "out-2.txt",
                                          "out.bin", "out.fw", "out.txt", "silence.wav"}));
}

TEST(ListenCli, StandardInputThroughAPipe) {
  const TempDir dir;
  write_file(dir / "rec.wav", fsk_wav());
  RunResult r = run_shell("cat rec.wav | \"$LISTEN\" -o piped -", dir);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Heard FSK Kadrel from 0.00 s to ", 0), 0U) << r.out;
  EXPECT_EQ(read_file(dir / "piped.bin"), clean_bin());

  // FLAC needs to seek, which a pipe cannot.
  test::write_audio(dir / "rec.flac", test::audio_of_wav(fsk_wav()),
                    SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  r = run_shell("cat rec.flac | \"$LISTEN\" -o flac -", dir);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.rfind("Cannot read standard input as audio: ", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("cannot be read from a pipe: give the file name\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "flac.bin"));

  // CAF opens on a pipe, but libsndfile reads past its samples looking for the chunks after
  // them and then gives none, as if the recording were empty: that is said, not "nothing heard"
  // alone.
  test::write_audio(dir / "rec.caf", test::audio_of_wav(fsk_wav()),
                    SF_FORMAT_CAF | SF_FORMAT_PCM_16);
  r = run_shell("cat rec.caf | \"$LISTEN\" -o caf -", dir);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "Cannot read to the end: no sample of standard input could be read in its format, "
            "which a pipe cannot carry: give the file name\nNo transmission found\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "caf.bin"));
  // The same file by its name is read.
  r = run_shell("\"$LISTEN\" -q -o named rec.caf", dir);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "named.bin"), clean_bin());
}

// The message is compared by its start, because the reason after "as audio: " is not fixed here.
struct NothingCase {
  const char* name;
  Bytes recording;
  const char* says;  // the start of the message
};

TEST(ListenCli, NothingToRecover) {
  const Bytes not_audio = {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', '\n'};
  const test::Signal qam = test::encoder_signal(test::base_image(16384), "Pello");
  std::vector<std::int16_t> left;
  for (std::size_t i = 0; i < qam.samples.size(); i += 2) left.push_back(qam.samples[i]);
  // The stereo signal with one channel silent.
  const auto only = [&](std::size_t kept) {
    std::vector<std::int16_t> s = qam.samples;
    for (std::size_t i = 1 - kept; i < s.size(); i += 2) s[i] = 0;
    return test::make_wav(2, s);
  };
  // Both channels the same: the left one copied, or the two mixed into one.
  const auto alike = [&](bool mixed) {
    std::vector<std::int16_t> s = qam.samples;
    for (std::size_t i = 0; i < s.size(); i += 2)
      s[i] = s[i + 1] = mixed ? static_cast<std::int16_t>((s[i] + s[i + 1]) / 2) : s[i];
    return test::make_wav(2, s);
  };
  std::vector<std::int16_t> tone;  // 1 kHz on both channels
  for (int i = 0; i < 3 * 44100; ++i) {
    const auto s =
        static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * i / 44100));
    tone.insert(tone.end(), {s, s});
  }
  const NothingCase cases[] = {
      {"no audio", not_audio, "Cannot read rec.wav: it holds text, not audio\n"},
      {"silence", test::make_wav(1, std::vector<std::int16_t>(5 * 44100)),
       "No transmission found\n"},
      {"a tone far from the line's", test::make_wav(2, tone), "No transmission found\n"},
      {"QAM on one channel", test::make_wav(1, left),
       "A QAM signal needs both channels, and rec.wav is mono\n"},
      {"QAM on the left channel of a stereo file", only(0),
       "A QAM signal needs both channels, and only the left channel of rec.wav carries one\n"},
      {"QAM on the right channel of a stereo file", only(1),
       "A QAM signal needs both channels, and only the right channel of rec.wav carries one\n"},
      {"QAM with its left channel on both", alike(false),
       "A QAM signal needs both channels, and both channels of rec.wav carry the same one\n"},
      {"QAM with its channels mixed into both", alike(true),
       "A QAM signal needs both channels, and both channels of rec.wav carry the same one\n"},
  };
  for (const NothingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "rec.wav", c.recording);
    // -q keeps failures.
    const RunResult r = test::run_listener({"-q", "rec.wav"}, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    // A whole line is the whole output: said once, and no "No transmission found" after it.
    if (std::string_view(c.says).ends_with('\n'))
      EXPECT_EQ(r.out, c.says);
    else
      EXPECT_EQ(r.out.rfind(c.says, 0), 0U) << r.out;
    EXPECT_EQ(list_tree(dir.path()), (Names{"rec.wav"}));
  }
}

// A scratch folder with the recording rec.wav, a folder out/, a hard link to the recording and
// a link to the folder itself: other names for the same files.
struct Scratch {
  Scratch() {
    write_file(dir / "rec.wav", fsk_wav());
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_hard_link(dir / "rec.wav", dir / "hard.svg");
    std::filesystem::create_directory_symlink(".", dir / "here");
  }
  TempDir dir;
};

struct ClashCase {
  const char* name;
  std::vector<std::string> args;
  const char* named;  // what the message says the report names
};

TEST(ListenCli, AReportNamedAsTheRunsOwnFileIsRefusedFirst) {
  const char* const output = "one of this run's outputs";
  const char* const recording = "one of this run's recordings";
  const ClashCase cases[] = {
      {"the image", {"-f", "--report", "rec.bin", "rec.wav"}, output},
      {"the dump, without -f", {"--report", "rec.txt", "rec.wav"}, output},
      {"a later transmission's records", {"--report", "rec-2.fw", "rec.wav"}, output},
      {"a far later one", {"--report", "rec-31.bin", "rec.wav"}, output},
      {"through the folder's link", {"-f", "--report", "here/rec.bin", "rec.wav"}, output},
      {"through a folder and back", {"--report", "out/../rec.bin", "rec.wav"}, output},
      {"the second recording's (not read yet)", {"--report", "b.bin", "rec.wav", "b.wav"}, output},
      {"after -o BASE", {"-o", "x", "--report", "x-3.txt", "rec.wav"}, output},
      {"in the -o folder", {"-f", "-o", "out/", "--report", "out/rec.bin", "rec.wav"}, output},
      {"the recording", {"-f", "--report", "rec.wav", "rec.wav"}, recording},
      {"the recording by another path", {"--report", "./rec.wav", "rec.wav"}, recording},
      {"the recording's hard link", {"-f", "--report", "hard.svg", "rec.wav"}, recording},
  };
  for (const ClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Scratch s;
    const Names before = list_tree(s.dir.path());
    const RunResult r = test::run_listener(c.args, s.dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    const std::string& report = *(std::find(c.args.begin(), c.args.end(), "--report") + 1);
    EXPECT_EQ(r.err, "tavik_fw_listen: --report " + report + " names " + c.named +
                         "; give the report another name\n");
    EXPECT_EQ(list_tree(s.dir.path()), before);
  }
}

// Names that only look like an output's are the report's to take.
TEST(ListenCli, AReportBesideTheOutputsIsWritten) {
  for (const char* report : {"rec-1.bin", "rec-02.bin", "rec.svg", "rec-2.svg", "recx.bin"}) {
    SCOPED_TRACE(report);
    const Scratch s;
    const RunResult r = test::run_listener({"-q", "--report", report, "rec.wav"}, s.dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(test::read_text(s.dir / report).find("<svg"), std::string::npos);
    EXPECT_EQ(read_file(s.dir / "rec.bin"), clean_bin());
  }
}

struct SameNameCase {
  const char* name;
  std::vector<std::string> args;
  Names written;  // the images the run writes, in the order of its recordings
};

// Recordings whose outputs would share a name: the later ones number on, -f or not, so every
// image the run rebuilt is there at the end.
TEST(ListenCli, NoRunReplacesWhatItWrote) {
  const SameNameCase cases[] = {
      {"one take saved twice", {"a.wav", "a.flac"}, {"a.bin", "a-2.bin"}},
      {"the same, with -f", {"-f", "a.wav", "a.flac"}, {"a.bin", "a-2.bin"}},
      {"a recording already named as a later number",
       {"a.wav", "a-2.wav", "a.flac"},
       {"a.bin", "a-2.bin", "a-3.bin"}},
      {"the same recording twice", {"a.wav", "./a.wav"}, {"a.bin", "a-2.bin"}},
      {"one name from two folders",
       {"-o", "out/", "a.wav", "sub/a.wav"},
       {"out/a.bin", "out/a-2.bin"}},
  };
  for (const SameNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"a.wav", "a-2.wav", "sub/a.wav"}) write_file(dir / name, fsk_wav());
    test::write_audio(dir / "a.flac", test::audio_of_wav(fsk_wav()),
                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = test::run_listener(args, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    for (const std::string& image : c.written)
      EXPECT_EQ(read_file(dir / image), clean_bin()) << image;
  }
}

// -f replaces what stood before the run, and still not what the run wrote.
TEST(ListenCli, ForceReplacesOnlyWhatWasThereBefore) {
  const TempDir dir;
  write_file(dir / "a.wav", fsk_wav());
  test::write_audio(dir / "a.flac", test::audio_of_wav(fsk_wav()),
                    SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  test::write_text(dir / "a.bin", "old");
  RunResult r = test::run_listener({"-q", "a.wav", "a.flac"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Output a.bin exists; use -f to replace it\n");
  EXPECT_EQ(read_file(dir / "a-2.bin"), clean_bin());

  std::filesystem::remove(dir / "a-2.bin");
  r = test::run_listener({"-q", "-f", "a.wav", "a.flac"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "a.bin"), clean_bin());
  EXPECT_EQ(read_file(dir / "a-2.bin"), clean_bin());
  EXPECT_EQ(list_tree(dir.path()),
            (Names{"a-2.bin", "a-2.fw", "a-2.txt", "a.bin", "a.flac", "a.fw", "a.txt", "a.wav"}));
}

struct FolderCase {
  const char* name;
  const char* command;  // run in the scratch folder, the program as $LISTEN
  const char* outputs;  // the base of the three files the run adds
};

// A BASE that is a folder takes the outputs under each recording's own name.
TEST(ListenCli, AFolderBaseHoldsTheOutputs) {
  const FolderCase cases[] = {
      {"ending in a slash", "\"$LISTEN\" -q -o out/ rec.wav", "out/rec"},
      {"an existing folder", "\"$LISTEN\" -q -o out rec.wav", "out/rec"},
      {"a recording in another folder", "\"$LISTEN\" -q -o out/ sub/take.wav", "out/take"},
      {"the working folder", "\"$LISTEN\" -q -o . sub/take.wav", "take"},
      {"standard input", "cat rec.wav | \"$LISTEN\" -q -o out/ -", "out/stdin"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "rec.wav", fsk_wav());
    write_file(dir / "sub/take.wav", fsk_wav());
    const Names before = list_tree(dir.path());
    const RunResult r = run_shell(c.command, dir);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    Names expected = before;
    for (const char* suffix : {".bin", ".fw", ".txt"})
      expected.push_back(c.outputs + std::string(suffix));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(dir.path()), expected);
    EXPECT_EQ(read_file(dir / (c.outputs + std::string(".bin"))), clean_bin());
  }
}

// Help and version on standard output, status 0, before any recording is looked at.
TEST(ListenCli, HelpAndVersion) {
  const std::vector<std::string> help_lines = {
      "Usage: tavik_fw_listen [-o BASE] [-f] [-q] [--report FILE.svg] [--stream N] recording...\n",
      "\n  recording          an audio or video file (WAV, FLAC, MP3, Ogg, M4A, MP4, WebM...);\n"
      "                     - reads standard input\n",
      "\n  -o BASE            names the outputs BASE.txt, BASE.fw, BASE.bin, then BASE-2.* and "
      "on\n",
      "\n  -f                 replaces outputs that were there before the run\n",
      "\n  -q                 prints nothing for a transmission rebuilt whole\n",
      "\n  --report FILE.svg  also writes an SVG report, one page per transmission\n",
      "\n  --stream N         reads the Nth audio stream of a file with several (1 is the first)\n",
      "\n  --capture[=SOURCE] listens to the sound server's default source, or to SOURCE\n",
      "\n  --count N          with --capture, stops after N transmissions\n",
      "\n  --for SECONDS      with --capture, stops after SECONDS of audio\n",
      "\n  --list-sources     lists the sound server's sources, with their rates, and exits\n",
      "\n  -h, --help         prints this help and exits\n",
      "\n  --version          prints the version and exits\n",
  };
  const UsageCase cases[] = {
      {"-h", {"-h"}},
      {"--help", {"--help"}},
      {"-h after options, before a recording", {"-f", "-o", "x", "-h", "rec.wav"}},
      {"--version", {"--version"}},
      {"--version before a recording", {"--version", "rec.wav"}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "rec.wav", fsk_wav());
    const RunResult r = test::run_listener(c.args, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    if (std::string_view(c.name).starts_with("--version")) {
      EXPECT_EQ(r.out, std::string("tavik_fw_listen ") + TAVIK_VERSION + "\n");
    } else {
      EXPECT_EQ(r.out.rfind(help_lines[0], 0), 0U) << r.out;
      for (const std::string& line : help_lines)
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(list_tree(dir.path()), (Names{"rec.wav"}));
  }
}

struct UnreadableCase {
  const char* name;  // of the recording
  Bytes first_bytes;
  const char* by_name;  // the whole output for the file
  const char* piped;    // and for it on standard input through a pipe
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What neither libsndfile nor FFmpeg reads is named from its first bytes; a container
// libsndfile knows keeps its reason, and the hint about pipes comes only for a format a pipe is
// what stops.
TEST(ListenCli, UnreadableInputIsNamed) {
  Bytes m4a = {0, 0, 0, 0x1c};
  for (const char c : std::string_view("ftypM4A \0\0\2\0M4A isommp42"))
    m4a.push_back(static_cast<std::uint8_t>(c));
  const Bytes webm = {0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0xf7, 0x81};
  const Bytes adts = {0xff, 0xf1, 0x50, 0x80, 0x2b, 0xbf, 0xfc, 0xde, 0x02, 0x00};
  const Bytes binary = {0xa0, 0x45, 0x18, 0x4a, 0xd3, 0x82, 0x2d, 0x18, 0x00, 0x38};
  const char* const hint =
      "Some formats (FLAC, for one) cannot be read from a pipe: give the file name\n";
  const auto audio = [&](const char* reason, bool with_hint) {
    return std::string("Cannot read standard input as audio: ") + reason + "\n" +
           (with_hint ? hint : "");
  };
  const std::string broken_piped =
      audio("Error in WAV/W64/RF64 file. Malformed 'fmt ' chunk.", true);
  // Too short for FFmpeg to read as what their first bytes say they are.
  const UnreadableCase cases[] = {
      {"memo.m4a", m4a,
       "Cannot read memo.m4a: an MP4 file whose index (moov box) is missing or damaged, as when "
       "a recording is cut short\n",
       "Cannot read standard input: an MP4 file with its index (moov box) after its audio cannot "
       "be read from a pipe: give the file name\n"},
      {"call.webm", webm,
       "Cannot read call.webm: a WebM/Matroska file that cannot be read: Invalid data found when "
       "processing input\n",
       "Cannot read standard input: a WebM/Matroska file that cannot be read: Invalid data found "
       "when processing input\n"},
      {"radio.aac", adts,
       "Cannot read radio.aac: an AAC (ADTS) file whose audio cannot be read: no frame of it "
       "decodes\n",
       "Cannot read standard input: an AAC (ADTS) file whose audio cannot be read: no frame of it "
       "decodes\n"},
      // Named .wav: what it holds decides, not its name.
      {"my memo.wav", m4a,
       "Cannot read my memo.wav: an MP4 file whose index (moov box) is missing or damaged, as "
       "when a recording is cut short\n",
       nullptr},
      {"empty.wav",
       {},
       "Cannot read empty.wav: the file is empty\n",
       "Cannot read standard input: it is empty\n"},
      {"notes.txt", bytes_of("Firmware 1.2 for the Tavik, fl\xc3\xa4shed on Monday\n"),
       "Cannot read notes.txt: it holds text, not audio\n",
       "Cannot read standard input: it holds text, not audio\n"},
      {"broken.wav", bytes_of(std::string_view("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0junkjunkjunk", 32)),
       "Cannot read broken.wav as audio: Error in WAV/W64/RF64 file. Malformed 'fmt ' chunk.\n",
       broken_piped.c_str()},
      {"noise.wav", binary,
       "Cannot read noise.wav: it holds no audio in a format this program reads\n",
       "Cannot read standard input: it holds no audio in a format this program reads\n"},
      // A firmware image given by mistake: its 0xFF padding is no MPEG audio frame.
      {"fw.bin", Bytes(64, 0xff),
       "Cannot read fw.bin: it holds no audio in a format this program reads\n",
       "Cannot read standard input: it holds no audio in a format this program reads\n"},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / c.name, c.first_bytes);
    RunResult r = test::run_listener({"-o", "out", c.name}, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.by_name);
    if (c.piped != nullptr) {
      r = run_shell("cat '" + std::string(c.name) + "' | \"$LISTEN\" -o out -", dir);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, c.piped);
    }
    EXPECT_EQ(list_tree(dir.path()), (Names{c.name}));
  }

  const TempDir dir;
  std::filesystem::create_directory(dir / "takes");
  RunResult r = test::run_listener({"takes"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Cannot read takes: it is a folder\n");
  // Empty input as a shell gives it.
  r = run_shell("\"$LISTEN\" -o out - < /dev/null", dir);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Cannot read standard input: it is empty\n");
}

}  // namespace
}  // namespace tavik
