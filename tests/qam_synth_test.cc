// QAM cycle synthesis: the values of each cycle shape, the boundary blend for every symbol
// after every phase, and the worked examples of the start mark and the channel info.
#include "signal/qam_synth.h"

#include <gtest/gtest.h>

#include <array>

namespace tavik {
namespace {

using Half = std::array<std::int16_t, 8>;

TEST(QamSynth, SineTable) {
  EXPECT_EQ(sin_table,
            (std::array<std::int16_t, 8>{0, 23169, 32767, 23169, 0, -23169, -32767, -23169}));
}

// Cycle values by table index, before blending: [shaped][amplitude].
constexpr std::array<std::array<Half, 2>, 2> kValues = {{
    {{{0, 3861, 5461, 3861, 0, -3861, -5461, -3861},
      {0, 15446, 21844, 15446, 0, -15446, -21844, -15446}}},
    {{{0, 4992, 5461, 4992, 0, -4992, -5461, -4992},
      {0, 19970, 21844, 19970, 0, -19970, -21844, -19970}}},
}};

// Phase changes, from q (row) to p (column), that blend the boundary.
constexpr bool kBlends[4][4] = {
    {false, true, false, false},
    {false, false, true, true},
    {false, false, false, true},
    {true, true, false, false},
};

Half half_of(const QamChannel& c, int half) {
  Half h;
  for (int i = 0; i < 8; ++i) h[i] = c.samples[8 * half + i];
  return h;
}

TEST(QamSynth, ValuesPerShapeAndAmplitude) {
  for (int shaped = 0; shaped < 2; ++shaped) {
    for (int phase = 0; phase < 4; ++phase) {
      for (int amplitude = 0; amplitude < 2; ++amplitude) {
        SCOPED_TRACE(testing::Message()
                     << "shaped " << shaped << " phase " << phase << " amplitude " << amplitude);
        QamChannel c;
        c.last_phase = phase;  // an unchanged phase never blends
        MurlFunc_GenerateSingleCycle(c, 1, 2 * phase + amplitude, shaped);
        Half expected;
        for (int i = 0; i < 8; ++i) expected[i] = kValues[shaped][amplitude][(2 * phase + i) & 7];
        EXPECT_EQ(half_of(c, 1), expected);
        EXPECT_EQ(half_of(c, 0), Half{}) << "the other half is left alone";
      }
    }
  }
}

TEST(QamSynth, EverySymbolAfterEveryPhase) {
  for (int half = 0; half < 2; ++half) {
    const int before = half == 0 ? 15 : 7;
    for (int shaped = 0; shaped < 2; ++shaped) {
      for (int last = 0; last < 4; ++last) {
        for (int symbol = 0; symbol < 8; ++symbol) {
          SCOPED_TRACE(testing::Message() << "half " << half << " shaped " << shaped
                                          << " after phase " << last << " symbol " << symbol);
          QamChannel c;
          for (int i = 0; i < 16; ++i) c.samples[i] = static_cast<std::int16_t>(1000 * i - 7001);
          c.last_phase = last;
          const QamChannel start = c;
          MurlFunc_GenerateSingleCycle(c, half, symbol, shaped);

          const int phase = symbol >> 1;
          QamChannel expected = start;
          for (int i = 0; i < 8; ++i)
            expected.samples[8 * half + i] = kValues[shaped][symbol & 1][(2 * phase + i) & 7];
          if (kBlends[last][phase]) {
            const int r = start.samples[before];
            const int v = expected.samples[8 * half];
            const int d = (v - r) / 3;  // toward zero
            expected.samples[before] = static_cast<std::int16_t>(r + d);
            expected.samples[8 * half] = static_cast<std::int16_t>(v - d);
          }
          EXPECT_EQ(c.samples, expected.samples);
          EXPECT_EQ(c.last_phase, phase);

          // Bits above bit 2 of the symbol and the value of a non-zero shape flag are ignored.
          QamChannel wide = start;
          MurlFunc_GenerateSingleCycle(wide, half, symbol | 0x78, shaped ? -3 : 0);
          EXPECT_EQ(wide.samples, c.samples);
          EXPECT_EQ(wide.last_phase, c.last_phase);
        }
      }
    }
  }
}

TEST(QamSynth, BlendRoundsTowardZero) {
  // Symbol 3, shaped, into half 0 of a fresh channel: d = (21844 - 0) / 3 = 7281.
  QamChannel fresh;
  MurlFunc_GenerateSingleCycle(fresh, 0, 3, 1);
  EXPECT_EQ(half_of(fresh, 0), (Half{14563, 19970, 0, -19970, -21844, -19970, 0, 19970}));
  EXPECT_EQ(fresh.samples[15], 7281);

  // After a channel-info cycle on the left channel sample 15 is -4992:
  // d = (21844 + 4992) / 3 = 8945.
  QamChannelPair pair;
  MurlFunc_MakeChannelInfo(pair, 1);
  ASSERT_EQ(pair[0].samples[15], -4992);
  MurlFunc_GenerateSingleCycle(pair[0], 0, 3, 1);
  EXPECT_EQ(pair[0].samples[15], 3953);
  EXPECT_EQ(pair[0].samples[0], 12899);
}

TEST(QamSynth, GapCycles) {
  QamChannelPair pair;
  MurlFunc_MakeGap(pair, 1);
  const Half gap = {0, 15446, 21844, 15446, 0, -15446, -21844, -15446};
  for (const QamChannel& c : pair) {
    EXPECT_EQ(half_of(c, 1), gap);
    EXPECT_EQ(half_of(c, 0), Half{});
    EXPECT_EQ(c.last_phase, 0);
  }
  MurlFunc_MakeGap(pair, 0);
  for (const QamChannel& c : pair) {
    EXPECT_EQ(half_of(c, 0), gap) << "the same symbol twice never blends";
    EXPECT_EQ(half_of(c, 1), gap);
  }
}

TEST(QamSynth, StartMarkAfterGap) {
  // Either half: the three samples around the boundary are pulled halfway to their mean.
  for (int half = 0; half < 2; ++half) {
    SCOPED_TRACE(half);
    QamChannelPair pair;
    MurlFunc_MakeGap(pair, 1 - half);
    MurlFunc_MakeStartMark(pair, half);
    const int before = half == 0 ? 15 : 7;
    for (const QamChannel& c : pair) {
      EXPECT_EQ(half_of(c, half), (Half{-5148, -12871, -21844, -15446, 0, 15446, 21844, 15446}));
      EXPECT_EQ(c.samples[before], -12871);
      EXPECT_EQ(c.last_phase, 2);
    }
  }
}

TEST(QamSynth, ChannelInfoIsShapedZeroLeftOneRight) {
  QamChannelPair pair;
  MurlFunc_MakeChannelInfo(pair, 0);
  EXPECT_EQ(half_of(pair[0], 0), kValues[1][0]);
  EXPECT_EQ(half_of(pair[1], 0), kValues[1][1]);
  EXPECT_EQ(pair[0].last_phase, 0);
  EXPECT_EQ(pair[1].last_phase, 0);
}

}  // namespace
}  // namespace tavik
