// tavik_fw_listen on recordings of more than two channels: the encoder's signal placed on some
// of them, the others silent or carrying noise. FSK is read from the channel that carries it,
// QAM from the two that carry it in whichever order; each must give what tavik_fw_decode gives
// for the clean file, with the Heard line naming the channels.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;
using test::TempDir;

struct Model {
  const char* heard;  // the start of the line of what was heard
  Audio audio;
  test::CleanDecode clean;
};

Model make_model(bool qam) {
  const Bytes wav = test::encoded_wav(test::base_image(16384), qam ? "Trell" : "Kadrel");
  return {qam ? "Heard QAM Trell from " : "Heard FSK Kadrel from ", test::audio_of_wav(wav),
          test::clean_decode(wav)};
}

const Model& model(bool qam) {
  static const Model fsk = make_model(false);
  static const Model qam_model = make_model(true);
  return qam ? qam_model : fsk;
}

// What a channel of the recording holds.
constexpr int kSilent = -1;
constexpr int kNoise = -2;  // white noise at about -26 dBFS

// The model's signal laid out on channels: each holds the model's channel it names (from 0),
// silence or noise.
Audio laid_out(const Audio& signal, const std::vector<int>& channels) {
  Audio out;
  out.channel_count = static_cast<int>(channels.size());
  out.rate = signal.rate;
  const auto from = static_cast<std::size_t>(signal.channel_count);
  const std::size_t frames = signal.samples.size() / from;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0F, 0.05F);
  out.samples.reserve(frames * channels.size());
  for (std::size_t i = 0; i < frames; ++i) {
    for (const int c : channels) {
      float x = 0;
      if (c == kNoise) x = std::clamp(noise(rng), -1.0F, 1.0F);
      if (c >= 0) x = signal.samples[i * from + static_cast<std::size_t>(c)];
      out.samples.push_back(x);
    }
  }
  return out;
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

struct LayoutCase {
  const char* name;
  bool qam;
  std::vector<int> channels;
  const char* where;  // the end of the line of what was heard
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ListenChannels : public testing::TestWithParam<LayoutCase> {};

TEST_P(ListenChannels, GiveTheCleanDecode) {
  const LayoutCase& c = GetParam();
  const Model& m = model(c.qam);
  const TempDir dir;
  test::write_audio(dir / "rec.wav", laid_out(m.audio, c.channels), kWav16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_TRUE(lines[0].starts_with(m.heard)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(c.where)) << lines[0];
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i];
  EXPECT_EQ(rest, m.clean.lines_from_header + test::recovered_line("rec"));
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.bin"), m.clean.bin), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.txt"), m.clean.txt), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.fw"), m.clean.fw), "");
}

const LayoutCase kLayouts[] = {
    {"QAM on channels 3 and 4 of 6",
     true,
     {kSilent, kNoise, 0, 1, kNoise, kSilent},
     ", polarity normal, channels 3 and 4 of 6, in order\n"},
    {"QAM on channels 4 then 3 of 6",
     true,
     {kNoise, kSilent, 1, 0, kSilent, kNoise},
     ", polarity normal, channels 3 and 4 of 6, swapped\n"},
    {"QAM on channels 2 and 7 of 8",
     true,
     {kNoise, 0, kSilent, kNoise, kNoise, kSilent, 1, kNoise},
     ", polarity normal, channels 2 and 7 of 8, in order\n"},
    {"FSK on channel 5 of 6",
     false,
     {kNoise, kSilent, kNoise, kNoise, 0, kSilent},
     ", polarity normal, channel 5 of 6\n"},
    {"FSK on channel 8 of 8",
     false,
     {kSilent, kNoise, kSilent, kNoise, kSilent, kNoise, kSilent, 0},
     ", polarity normal, channel 8 of 8\n"},
    {"FSK on channel 1 of 3", false, {0, kNoise, kNoise}, ", polarity normal, channel 1 of 3\n"},
};

std::string case_name(const testing::TestParamInfo<LayoutCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ListenChannels, testing::ValuesIn(kLayouts), case_name);

// Layouts no transmission can be read from: each said in one line, status 1, no outputs.
TEST(ListenChannelsRefused, SayWhy) {
  const struct {
    const char* name;
    bool qam;
    std::vector<int> channels;
    const char* says;
  } cases[] = {
      {"9 channels",
       true,
       {0, 1, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent},
       "rec.wav has 9 channels; only recordings of 8 channels or fewer are read\n"},
      {"QAM's left channel alone on channel 3 of 6",
       true,
       {kSilent, kNoise, 0, kSilent, kNoise, kSilent},
       "A QAM signal needs two channels, and only channel 3 of rec.wav carries one\n"},
      {"QAM's left channel on channels 3 and 4 of 6",
       true,
       {kSilent, kNoise, 0, 0, kNoise, kSilent},
       "A QAM signal needs two channels, and channels 3 and 4 of rec.wav carry the same one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    test::write_audio(dir / "rec.wav", laid_out(model(c.qam).audio, c.channels), kWav16);
    const test::RunResult r = test::run_listener({"-q", "rec.wav"}, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, c.says);
    EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"rec.wav"});
  }
}

}  // namespace
}  // namespace tavik
