// tavik_fw_listen as a user runs it: usage errors, the names of the outputs, outputs that
// stand already, standard input, input that is no audio or holds no transmission.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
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

const Bytes& fsk_wav() {
  static const Bytes wav = test::encoded_wav(test::base_image(16384), "Kadrel");
  return wav;
}
const Bytes& qam_wav() {
  static const Bytes wav = test::encoded_wav(test::base_image(16384), "Pello");
  return wav;
}
const Bytes& clean_bin() {
  static const Bytes bin = test::clean_decode(fsk_wav()).bin;
  return bin;
}

// Runs a shell command line in dir, with the program's path in $LISTEN.
RunResult run_shell(const std::string& command, const TempDir& dir) {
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
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "rec.wav", fsk_wav());
    const RunResult r = test::run_listener(c.args, dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find("Usage: tavik_fw_listen [-o BASE] [-f] [-q] [--report FILE.svg] recording...\n"),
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
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Cannot open -q: No such file or directory\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "rec.bin"), clean_bin());
}

TEST(ListenCli, ExistingOutputsStayUnlessForced) {
  const TempDir dir;
  write_file(dir / "rec.wav", fsk_wav());
  const Bytes old = {'o', 'l', 'd'};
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
  write_file(dir / "rec.bin", fsk_wav());
  const RunResult r = test::run_listener({"-f", "rec.bin"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Output rec.bin is the input file\n");
  EXPECT_EQ(read_file(dir / "rec.bin"), fsk_wav());
  EXPECT_EQ(list_tree(dir.path()), (Names{"rec.bin"}));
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
      {"no audio", not_audio, "Cannot read rec.wav as audio: "},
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

}  // namespace
}  // namespace tavik
