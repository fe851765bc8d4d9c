// The tone measure that tells the kinds of signal apart: a line tone counts whatever the
// recording's clock, noise and silence do not.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "listen/listener.h"

namespace tavik {
namespace {

using listen::kWindowFrames;

std::vector<float> tone(double hz, double ppm) {
  std::vector<float> w(kWindowFrames);
  const double step = 2 * std::numbers::pi * hz * (1 + ppm * 1e-6) / listen::kLineRate;
  for (int i = 0; i < kWindowFrames; ++i)
    w[static_cast<std::size_t>(i)] = 0.5F * std::sin(step * i);
  return w;
}

struct ToneCase {
  double hz;
  double ppm;
  bool qam;  // the tone is the QAM carrier, not an FSK bit tone
};

class KindOfTone : public testing::TestWithParam<ToneCase> {};

// A clock off by a few thousand ppm moves a tone by a bin of a long window; the shorter
// pieces keep it on the bin, so the kind is still found.
TEST_P(KindOfTone, CountsWhateverTheClock) {
  const ToneCase c = GetParam();
  const std::vector<float> w = tone(c.hz, c.ppm);
  const listen::KindScores s = listen::kind_scores(w.data(), 1)[0];
  EXPECT_GT(c.qam ? s.qam : s.fsk, 0.5);
  EXPECT_LT(c.qam ? s.fsk : s.qam, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Tones, KindOfTone,
                         testing::Values(ToneCase{5512.5, 0, true}, ToneCase{5512.5, 3000, true},
                                         ToneCase{5512.5, -3000, true}, ToneCase{4410, 0, false},
                                         ToneCase{4410, 3000, false},
                                         ToneCase{2205, -3000, false}));

TEST(KindOfTone, NoiseAndSilenceCountForNothing) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0F, 0.3F);
  std::vector<float> w(2 * kWindowFrames);
  for (float& x : w) x = noise(rng);
  for (const listen::KindScores& s : listen::kind_scores(w.data(), 2)) {
    EXPECT_LT(s.fsk, 0.02);
    EXPECT_LT(s.qam, 0.02);
  }
  const std::vector<float> silence(kWindowFrames, 0.0F);
  const listen::KindScores s = listen::kind_scores(silence.data(), 1)[0];
  EXPECT_EQ(s.fsk, 0);
  EXPECT_EQ(s.qam, 0);
}

// Both channels of a stereo window are measured in one pass: each score must come from its own
// channel only, whichever channel holds which tone.
TEST(KindOfTone, KeepsTheChannelsApart) {
  const std::vector<float> carrier = tone(5512.5, 0);
  const std::vector<float> bit = tone(4410, 0);
  for (int qam_channel = 0; qam_channel < 2; ++qam_channel) {
    std::vector<float> w(2 * kWindowFrames);
    for (std::size_t i = 0; i < carrier.size(); ++i) {
      w[2 * i + static_cast<std::size_t>(qam_channel)] = carrier[i];
      w[2 * i + static_cast<std::size_t>(1 - qam_channel)] = bit[i];
    }
    const auto scores = listen::kind_scores(w.data(), 2);
    const listen::KindScores& qam = scores[static_cast<std::size_t>(qam_channel)];
    const listen::KindScores& fsk = scores[static_cast<std::size_t>(1 - qam_channel)];
    EXPECT_GT(qam.qam, 0.5);
    EXPECT_LT(qam.fsk, 0.05);
    EXPECT_GT(fsk.fsk, 0.5);
    EXPECT_LT(fsk.qam, 0.05);
  }
}

// Of more channels too: each channel's scores are its own, and a silent one scores nothing.
TEST(KindOfTone, KeepsEveryChannelApart) {
  const std::vector<float> carrier = tone(5512.5, 0);
  const std::vector<float> bit = tone(2205, 0);
  for (const int count : {3, 6, 8}) {
    const auto n = static_cast<std::size_t>(count);
    std::vector<float> w(n * kWindowFrames);
    for (std::size_t i = 0; i < carrier.size(); ++i) {
      w[n * i + n - 1] = carrier[i];
      w[n * i + 1] = bit[i];
    }
    const auto scores = listen::kind_scores(w.data(), count);
    for (std::size_t c = 0; c < scores.size(); ++c) {
      SCOPED_TRACE(std::to_string(count) + " channels, channel " + std::to_string(c));
      const listen::KindScores& s = scores[c];
      if (c == n - 1) {
        EXPECT_GT(s.qam, 0.5);
        EXPECT_LT(s.fsk, 0.05);
      } else if (c == 1) {
        EXPECT_GT(s.fsk, 0.5);
        EXPECT_LT(s.qam, 0.05);
      } else {
        EXPECT_EQ(s.fsk, 0);
        EXPECT_EQ(s.qam, 0);
      }
    }
  }
}

}  // namespace
}  // namespace tavik
