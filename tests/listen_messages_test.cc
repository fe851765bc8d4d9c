// What tavik_fw_listen says of a run: which recording a line is about, the line that ends each
// transmission with its outputs and verdict, a write that fails with its reason (and nothing
// else changed), a clipped recording, and figures as a person reads them.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/decoder_support.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::RunResult;
using test::TempDir;

// The encoder's file of a 16 KiB image, QAM (Pello) or FSK (Kadrel), and its clean decode.
struct Encoded {
  Bytes wav;
  test::CleanDecode clean;
};
const Encoded& encoded(bool qam) {
  static const auto make = [](const char* model) {
    Encoded e{test::encoded_wav(test::base_image(16384), model), {}};
    e.clean = test::clean_decode(e.wav);
    return e;
  };
  static const Encoded fsk = make("Kadrel");
  static const Encoded q = make("Pello");
  return qam ? q : fsk;
}
const Bytes& fsk_wav() { return encoded(false).wav; }
const Bytes& qam_wav() { return encoded(true).wav; }
const test::CleanDecode& clean(bool qam) { return encoded(qam).clean; }

std::string first_line(const std::string& out) {
  return out.substr(0, out.find('\n') + 1);
}

// Several recordings: each line about one names it; one recording alone keeps the lines as
// they were. -q leaves out what succeeded and keeps the rest whole.
TEST(ListenMessages, LinesNameTheirRecordingWhenThereAreSeveral) {
  const TempDir dir;
  test::write_file(dir / "a.wav", fsk_wav());
  test::write_file(dir / "quiet.wav", test::make_wav(1, std::vector<std::int16_t>(44100)));
  Bytes cut = qam_wav();
  cut.resize(cut.size() * 2 / 3);
  test::write_file(dir / "cut.wav", cut);

  RunResult r = test::run_listener({"a.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(first_line(r.out).ends_with(", polarity normal, mono\n")) << r.out;
  EXPECT_EQ(r.out.substr(first_line(r.out).size()),
            clean(false).lines_from_header + test::recovered_line("a"));
  // Figures as a person reads them: a clean FSK file peaks at full scale, "0.0", not "-0.0".
  EXPECT_NE(r.out.find(", level 0.0 dBFS, "), std::string::npos) << r.out;
  EXPECT_EQ(first_line(r.out).find("-0.0"), std::string::npos) << r.out;
  r = test::run_listener({"quiet.wav"}, dir.path());
  EXPECT_EQ(r.out, "No transmission found\n");

  r = test::run_listener({"-f", "a.wav", "quiet.wav", "cut.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 5U) << r.out;
  EXPECT_EQ(lines[0].rfind("Heard FSK Kadrel from ", 0), 0U) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", polarity normal, mono, in a.wav\n")) << lines[0];
  const std::string a_lines = clean(false).lines_from_header + test::recovered_line("a");
  EXPECT_EQ(r.out.substr(lines[0].size(), a_lines.size()), a_lines);
  EXPECT_NE(r.out.find("\nNo transmission found in quiet.wav\n"), std::string::npos) << r.out;
  const auto heard_cut = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Heard QAM Pello ");
  });
  ASSERT_NE(heard_cut, lines.end()) << r.out;
  EXPECT_TRUE(heard_cut->ends_with(", channels in order, in cut.wav\n")) << *heard_cut;
  // The blocks after the cut are counted as missing, of the 64 the header's size needs.
  int bad = -1;
  int missing = -1;
  const std::string form =
      test::summary_start("cut") + "not recovered, %d of 64 blocks bad, %d missing\n";
  ASSERT_EQ(std::sscanf(lines.back().c_str(), form.c_str(), &bad, &missing), 2) << lines.back();
  EXPECT_GT(missing, 10);

  // With -q: the failures alone, each still whole and named.
  const RunResult q = test::run_listener({"-f", "-q", "a.wav", "quiet.wav", "cut.wav"}, dir.path());
  EXPECT_EQ(q.exit_status, 1);
  const std::size_t from = r.out.find("No transmission found in quiet.wav\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(q.out, r.out.substr(from));
}

// A summary counts the blocks a check failed against those heard.
TEST(ListenMessages, SummaryCountsTheBadBlocks) {
  const TempDir dir;
  test::Audio audio = test::audio_of_wav(qam_wav());
  // Noise over a stretch of the data blocks, from 40 % to 45 % of the recording.
  const std::size_t first = audio.samples.size() * 40 / 100 / 2 * 2;
  const std::size_t end = audio.samples.size() * 45 / 100 / 2 * 2;
  std::uint32_t seed = 1;
  for (std::size_t i = first; i < end; ++i) {
    seed = seed * 1664525U + 1013904223U;
    audio.samples[i] = static_cast<float>(static_cast<int>(seed >> 16) - 32768) / 65536.0F;
  }
  test::write_audio(dir / "rec.wav", audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const RunResult r = test::run_listener({"rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  int bad = -1;
  int heard = -1;
  const std::string form = test::summary_start("rec") + "not recovered, %d of %d blocks bad\n";
  ASSERT_EQ(std::sscanf(lines.back().c_str(), form.c_str(), &bad, &heard), 2) << lines.back();
  const auto said_bad = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Bad CRC ") && l.find(" in block ") != std::string::npos;
  });
  EXPECT_EQ(bad, said_bad) << r.out;
  EXPECT_GT(heard, bad);
  EXPECT_EQ(r.out.find("clipped"), std::string::npos) << r.out;
}

// A QAM recording too hot for its recorder fails, and the cause is said before the summary.
TEST(ListenMessages, ClippingIsSaidWhenItCostsBlocks) {
  const TempDir dir;
  test::Audio audio = test::audio_of_wav(qam_wav());
  for (float& x : audio.samples) x = std::clamp(4 * x, -1.0F, 1.0F);
  test::write_audio(dir / "hot.wav", audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const RunResult r = test::run_listener({"hot.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2U) << r.out;
  double share = 0;
  ASSERT_EQ(std::sscanf(lines[lines.size() - 2].c_str(),
                        "The recording is clipped (%lf %% of its samples at full scale): record "
                        "it again at a lower level\n",
                        &share),
            1)
      << r.out;
  EXPECT_GT(share, 10);
  EXPECT_LT(share, 100);
}

// A sample that is no number is a lost sample: no figure of the Heard line says "nan" or "inf".
TEST(ListenMessages, ASampleThatIsNoNumberLeavesTheFiguresNumbers) {
  const TempDir dir;
  test::Audio audio = test::audio_of_wav(qam_wav());
  audio.samples[audio.samples.size() * 2 / 3] = std::nanf("");
  test::write_audio(dir / "rec.wav", audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const std::string heard = first_line(r.out);
  EXPECT_EQ(heard.rfind("Heard QAM Pello ", 0), 0U) << r.out;
  EXPECT_EQ(heard.find("nan"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("inf"), std::string::npos) << heard;
}

// A cut MP3 makes libmpg123 warn of its length on standard error; the listener keeps it quiet.
TEST(ListenMessages, NoLibraryWarningOnACutMp3) {
  const TempDir dir;
  test::write_audio(dir / "whole.mp3", test::audio_of_wav(fsk_wav()),
                    SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  Bytes mp3 = test::read_file(dir / "whole.mp3");
  mp3.resize(mp3.size() / 2);
  test::write_file(dir / "cut.mp3", mp3);
  const RunResult r = test::run_listener({"cut.mp3"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Short image: "), std::string::npos) << r.out;
}

// A write that fails says why, after the lines a good disk gives; nothing is left behind.
struct WriteCase {
  const char* name;
  const char* base;       // -o
  const char* folder;     // made first, when not null
  const char* reason;     // strerror of the failure
  std::uint64_t limit;    // RLIMIT_FSIZE when not 0
  const char* unwritten;  // the output named
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ListenWriteFailure : public testing::TestWithParam<std::tuple<WriteCase, bool>> {};

TEST_P(ListenWriteFailure, SaysWhyAfterTheLinesOfAGoodDisk) {
  const auto& [c, qam] = GetParam();
  const TempDir dir;
  test::write_file(dir / "rec.wav", qam ? qam_wav() : fsk_wav());
  if (c.folder != nullptr) std::filesystem::create_directories(dir / c.folder);
  test::RunOptions options;
  if (c.limit != 0) options.file_size_limit = c.limit;
  const RunResult r = test::run_program(TAVIK_FW_LISTEN_PATH, {"tavik_fw_listen", "-f", "-o", c.base,
                                                               "rec.wav"},
                                        dir.path(), options);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  const std::string heard = first_line(r.out);
  EXPECT_EQ(heard.rfind(qam ? "Heard QAM Pello from " : "Heard FSK Kadrel from ", 0), 0U)
      << r.out;
  const std::string base = c.base;
  EXPECT_EQ(r.out.substr(heard.size()),
            clean(qam).lines_from_header + "Cannot write to file " + base + c.unwritten + ": " +
                c.reason + "\nDid not write " + base + ".bin, " + base + ".fw, " + base +
                ".txt: recovered, but not written\n");
  std::vector<std::string> kept = {"rec.wav"};
  if (c.folder != nullptr) kept.insert(kept.begin(), std::string(c.folder) + "/");
  EXPECT_EQ(test::list_tree(dir.path()), kept);
}

const WriteCase kWriteCases[] = {
    {"NoSuchFolder", "nosuch/x", nullptr, "No such file or directory", 0, ".txt"},
    {"FolderAtTheName", "out", "out.txt", "Is a directory", 0, ".txt"},
    // A stand-in for a full disk: the write stops part of the way through.
    {"FileSizeLimit", "x", nullptr, "File too large", 8192, ".txt"},
};

INSTANTIATE_TEST_SUITE_P(Outputs, ListenWriteFailure,
                         testing::Combine(testing::ValuesIn(kWriteCases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Qam" : "Fsk");
                         });

}  // namespace
}  // namespace tavik
