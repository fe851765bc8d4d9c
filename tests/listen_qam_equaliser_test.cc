// QamEqualiser: fitted on decided cycles of a line heard through a short channel, it must
// bring the heard samples back to the line's; it must stay the identity where there is
// nothing to undo, and learn only from the blocks it is told to keep.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "listen/qam_equaliser.h"

namespace tavik::listen {
namespace {

using Heard = QamEqualiser::Heard;

// A line of random samples and what a channel makes of it, plus independent noise.
struct Line {
  std::vector<float> sent, heard;
};

// A band-limited line is the mean of two random samples: like the QAM line's, its power lies
// in the lower part of the band, and noise above it is no error of the channel's.
Line make_line(const std::vector<double>& channel, double noise, int cycles, unsigned seed,
               bool band_limited = false) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0, 1000);
  const int n = (cycles + 4) * kQamCycleFrames;
  Line line{std::vector<float>(n), std::vector<float>(n)};
  double before = 0;
  for (float& x : line.sent) {
    const double v = normal(random);
    x = static_cast<float>(band_limited ? (v + before) / std::sqrt(2.0) : v);
    before = v;
  }
  for (int i = 0; i < n; ++i) {
    double v = noise * normal(random);
    for (std::size_t k = 0; k < channel.size() && k <= static_cast<std::size_t>(i); ++k)
      v += channel[k] * line.sent[static_cast<std::size_t>(i) - k];
    line.heard[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }
  return line;
}

// Cycle c of the line: its window as sent and the heard samples around it.
void cycle_of(const Line& line, int c, Heard& heard, QamWindow& sent) {
  const int first = (c + 2) * kQamCycleFrames;
  for (int i = 0; i < kQamCycleFrames; ++i) sent[i] = line.sent[first + i];
  for (int i = 0; i < QamEqualiser::kSpan; ++i)
    heard[i] = line.heard[first - QamEqualiser::kTapsBefore + i];
}

// The misfit energy left after the equaliser over cycles [from, to), per sent energy.
double misfit_share(const QamEqualiser& e, const Line& line, int from, int to) {
  double misfit = 0, energy = 0;
  for (int c = from; c < to; ++c) {
    Heard heard;
    QamWindow sent, out;
    cycle_of(line, c, heard, sent);
    e.apply(heard, out);
    for (int i = 0; i < kQamCycleFrames; ++i) {
      misfit += (out[i] - sent[i]) * double{out[i] - sent[i]};
      energy += sent[i] * double{sent[i]};
    }
  }
  return misfit / energy;
}

void learn_block(QamEqualiser& e, const Line& line, int from, int to) {
  for (int c = from; c < to; ++c) {
    Heard heard;
    QamWindow sent;
    cycle_of(line, c, heard, sent);
    if (e.wants_cycle()) e.learn(heard, sent);
  }
}

struct FitCase {
  const char* name;
  std::vector<double> channel;
  double noise;         // per sample, relative to the signal's
  bool fits;            // a fit is taken
  double misfit_after;  // share left on cycles it has not seen, at most
  bool band_limited = false;
};

const FitCase kFitCases[] = {
    // Nothing to undo: the identity stays, bit for bit.
    {"clean", {1}, 0, false, 0},
    {"noise only", {1}, 0.1, false, 0.02},
    // A fit would cut the misfit by filtering the noise above the line's band, which the
    // receiver's noise metric already weighs down: no reason to leave the identity.
    {"noise over a band-limited line", {1}, 0.3, false, 0.2, true},
    // A minimum-phase smear (zeros at radius 0.45), a delay of half a sample (a zero at the
    // top of the band, which no FIR undoes whole) and a whole one. Unequalised, each leaves
    // 40 % of the signal or more as misfit.
    {"smeared", {1, -0.6, 0.2}, 0, true, 1e-3},
    {"smeared and noisy", {1, -0.6, 0.2}, 0.03, true, 0.01},
    {"late half a sample", {0.5, 0.5}, 0, true, 0.1},
    {"gain and delay", {0, 0.7}, 0, true, 1e-4},
};

TEST(QamEqualiser, FitsOnKeptBlocksAndUndoesTheChannel) {
  for (const FitCase& f : kFitCases) {
    SCOPED_TRACE(f.name);
    const Line line = make_line(f.channel, f.noise, 3000, 7, f.band_limited);
    QamEqualiser e;
    bool changed = false;
    for (int block = 0; block < 8; ++block) {
      learn_block(e, line, block * 300, block * 300 + 300);
      e.keep_block();
      changed = e.settle() || changed;
    }
    EXPECT_EQ(changed, f.fits);
    EXPECT_EQ(e.identity(), !f.fits);
    EXPECT_LE(misfit_share(e, line, 2400, 3000), f.misfit_after);
  }
}

TEST(QamEqualiser, IdentityGivesTheHeardSamplesAsTheyStand) {
  const Line line = make_line({1, -0.6, 0.2}, 0, 10, 3);
  const QamEqualiser e;
  Heard heard;
  QamWindow sent, out;
  cycle_of(line, 3, heard, sent);
  e.apply(heard, out);
  for (int i = 0; i < kQamCycleFrames; ++i) EXPECT_EQ(out[i], heard[i + QamEqualiser::kTapsBefore]);
}

TEST(QamEqualiser, LearnsOnlyFromKeptBlocks) {
  const Line smeared = make_line({1, -0.6, 0.2}, 0, 1000, 11);
  // A dropped block does not count towards a fit, however large.
  QamEqualiser e;
  learn_block(e, smeared, 0, 1000);
  e.drop_block();
  EXPECT_FALSE(e.settle());
  EXPECT_TRUE(e.identity());
  // Cycles of a block not yet kept or dropped do not count either.
  learn_block(e, smeared, 0, 1000);
  EXPECT_FALSE(e.settle());
  e.keep_block();
  EXPECT_TRUE(e.settle());
  EXPECT_FALSE(e.identity());
}

TEST(QamEqualiser, FitsOneBlockAtOnce) {
  const Line smeared = make_line({1, -0.6, 0.2}, 0, 100, 5);
  QamEqualiser e;
  EXPECT_FALSE(e.fit_block());  // nothing learnt
  // A header's worth of cycles is enough; the block's cycles are used up by the fit.
  learn_block(e, smeared, 0, 48);
  EXPECT_TRUE(e.fit_block());
  EXPECT_LE(misfit_share(e, smeared, 50, 100), 1e-3);
  EXPECT_FALSE(e.fit_block());
  e.keep_block();
  EXPECT_FALSE(e.settle());
}

// Two channels, the right one leaking into the left: the left's equaliser takes the right's
// heard samples in only where the leak is there to undo.
struct LeakCase {
  const char* name;
  double leak;  // share of the right's line heard on the left
  std::vector<double> channel;
  double noise;
  bool band_limited;
  bool crossed;
  double misfit_after;
};

const LeakCase kLeakCases[] = {
    {"no leak", 0, {1}, 0, false, false, 0},
    {"no leak, noise over a band-limited line", 0, {1}, 0.3, true, false, 0.2},
    {"no leak, smeared", 0, {1, -0.6, 0.2}, 0, false, false, 1e-3},
    {"-10 dB", 0.316, {1}, 0, false, true, 1e-4},
    {"-10 dB opposite, noisy", -0.316, {1}, 0.03, false, true, 2e-3},
    {"-14 dB, smeared", 0.2, {1, -0.6, 0.2}, 0, false, true, 1e-3},
};

TEST(QamEqualiser, TakesTheOtherChannelInOnlyWhereItLeaks) {
  for (const LeakCase& f : kLeakCases) {
    SCOPED_TRACE(f.name);
    Line left = make_line(f.channel, f.noise, 3000, 7, f.band_limited);
    const Line right = make_line({1}, f.noise, 3000, 8, f.band_limited);
    for (std::size_t i = 0; i < left.heard.size(); ++i)
      left.heard[i] += static_cast<float>(f.leak * right.sent[i]);
    QamEqualiser e, alone;
    for (int block = 0; block < 8; ++block) {
      for (int c = block * 300; c < block * 300 + 300; ++c) {
        Heard heard, other;
        QamWindow sent, sent_right;
        cycle_of(left, c, heard, sent);
        cycle_of(right, c, other, sent_right);
        if (e.wants_cycle()) e.learn(heard, other, sent);
        if (alone.wants_cycle()) alone.learn(heard, sent);
      }
      e.keep_block();
      alone.keep_block();
      (void)e.settle();
      (void)alone.settle();
    }
    EXPECT_EQ(e.crossed(), f.crossed);
    double misfit = 0, energy = 0;
    for (int c = 2400; c < 3000; ++c) {
      Heard heard, other;
      QamWindow sent, sent_right, out, out_alone;
      cycle_of(left, c, heard, sent);
      cycle_of(right, c, other, sent_right);
      e.apply(heard, other, out);
      alone.apply(heard, out_alone);
      for (int i = 0; i < kQamCycleFrames; ++i) {
        // Without the leak the fit is the one a single channel's would be, bit for bit.
        if (!f.crossed) {
          EXPECT_EQ(out[i], out_alone[i]);
        }
        misfit += (out[i] - sent[i]) * double{out[i] - sent[i]};
        energy += sent[i] * double{sent[i]};
      }
    }
    EXPECT_LE(misfit / energy, f.misfit_after);
  }
}

}  // namespace
}  // namespace tavik::listen
