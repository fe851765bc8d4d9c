// tavik_fw_listen on recordings that start inside a transmission, its header gone: the run
// says so after the decoder's lines, hears the rest of the recording, claims no channel
// order it did not hear, and ends with status 1.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstddef>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;

struct Case {
  const char* name;
  const char* model;
  double trim_seconds;         // cut from the recording's start
  double silence_seconds = 0;  // before what is left, as a recorder started late may add
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MidStart : public testing::TestWithParam<Case> {};

TEST_P(MidStart, SaysNoHeaderWasHeardAndHearsTheRest) {
  const Case& c = GetParam();
  Audio a = test::audio_of_wav(test::encoded_wav(test::base_image(20000), c.model));
  const auto cut =
      static_cast<std::size_t>(c.trim_seconds * a.rate) * static_cast<std::size_t>(a.channel_count);
  a.samples.erase(a.samples.begin(), a.samples.begin() + static_cast<std::ptrdiff_t>(cut));
  a.samples.insert(a.samples.begin(),
                   static_cast<std::size_t>(c.silence_seconds * a.rate) *
                       static_cast<std::size_t>(a.channel_count),
                   0.0F);
  const double seconds =
      static_cast<double>(a.samples.size()) / a.channel_count / static_cast<double>(a.rate);
  const test::TempDir dir;
  test::write_audio(dir / "mid.wav", a, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"mid.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1) << r.out;
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 3U) << r.out;
  // The listener's own line, then the summary, which names the image as not recovered.
  EXPECT_EQ(lines[lines.size() - 2], "No header heard: the recording starts inside a transmission\n")
      << r.out;
  EXPECT_EQ(lines.back().rfind(test::summary_start("mid") + "not recovered", 0), 0U) << r.out;
  // Heard to the end of the recording, in the channel order it was sent in.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("from ([0-9.]+) s to ([0-9.]+) s")))
      << r.out;
  EXPECT_LE(std::stod(m[1].str()), c.silence_seconds + 0.1) << r.out;
  EXPECT_NEAR(std::stod(m[2].str()), seconds, 0.1) << r.out;
  EXPECT_EQ(lines[0].find("channels swapped"), std::string::npos) << r.out;
}

const Case kCases[] = {
    // Inside the gap after the header; the first image blocks are fill blocks there.
    {"QamInTheHeaderGap", "Trell", 3.0},   {"QamEarlyInTheHeaderGap", "Trell", 2.5},
    {"FskInsideABlock", "Kadrel", 30.0},   {"FskInsideTheHeaderGap", "Kadrel", 2.5},
    {"QamAfterSilence", "Zuvo", 3.0, 0.5}, {"FskAfterSilence", "Fenwa", 30.0, 0.5},
};

INSTANTIATE_TEST_SUITE_P(Recordings, MidStart, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
