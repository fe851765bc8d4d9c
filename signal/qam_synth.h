// QAM cycle synthesis: one 8-sample carrier cycle per channel carries a 3-bit symbol, bits
// 1-2 the phase and bit 0 the amplitude. Integer-only; every sample value is exact. The
// primitives are constexpr so that tables derived from them are built at compile time by
// the very same code.
#pragma once

#include <array>
#include <cstdint>

#include "signal/line_format.h"

namespace tavik {

inline constexpr std::array<std::int16_t, 8> sin_table = {0, 23169,  32767,  23169,
                                                          0, -23169, -32767, -23169};

// Synthesis state of one channel: a ring of two 8-sample halves, each holding one cycle.
struct QamChannel {
  std::array<std::int16_t, 16> samples{};
  std::int32_t last_phase = 0;
  std::int32_t last_output = 0;  // smoothing state of the sample getter
};

// Left channel first, then right.
using QamChannelPair = std::array<QamChannel, 2>;

namespace qam_detail {

constexpr std::int32_t preceding_index(std::int32_t half) { return half == 0 ? 15 : 8 * half - 1; }

constexpr std::int32_t cycle_value(std::int32_t t, std::int32_t k, bool shaped) {
  if (!shaped) return t * k / 6;
  if (t > 0) {
    const std::int32_t u = (32767 - t) * (32767 - t) / 32767;
    return (32767 - u) * k / 6;
  }
  if (t < 0) {
    const std::int32_t u = (t + 32767) * (t + 32767) / 32767;
    return (u - 32767) * k / 6;
  }
  return 0;
}

// Phase changes that smooth the boundary: 0->1, 1->2, 1->3, 2->3, 3->0, 3->1.
constexpr bool blends(std::int32_t from, std::int32_t to) {
  if (from == to) return false;
  return ((from & 1) && (to & 1)) || to == ((from + 1) & 3);
}

}  // namespace qam_detail

// Writes one cycle of symbol into half (0 or 1) of the channel; may blend the sample just
// before the half (sample 15 for half 0, sample 7 for half 1). shaped: 0 linear, else shaped.
constexpr void MurlFunc_GenerateSingleCycle(QamChannel& channel, std::int32_t half,
                                            std::int32_t symbol, std::int32_t shaped) {
  const std::int32_t phase = (symbol >> 1) & 3;
  const std::int32_t k = (symbol & 1) ? 4 : 1;
  const std::int32_t before = qam_detail::preceding_index(half);
  for (std::int32_t i = 0; i < 8; ++i) {
    std::int32_t v = qam_detail::cycle_value(sin_table[(2 * phase + i) & 7], k, shaped != 0);
    if (i == 0 && qam_detail::blends(channel.last_phase, phase)) {
      const std::int32_t r = channel.samples[before];
      const std::int32_t d = (v - r) / 3;
      channel.samples[before] = static_cast<std::int16_t>(r + d);
      v -= d;
    }
    channel.samples[8 * half + i] = static_cast<std::int16_t>(v);
  }
  channel.last_phase = phase;
}

// Gap cycle: symbol 1, linear, on both channels.
constexpr void MurlFunc_MakeGap(QamChannelPair& pair, std::int32_t half) {
  MurlFunc_GenerateSingleCycle(pair[0], half, kQamGapSymbol, 0);
  MurlFunc_GenerateSingleCycle(pair[1], half, kQamGapSymbol, 0);
}

// Start mark: symbol 5, linear, then the three samples around the boundary pulled to their mean.
constexpr void MurlFunc_MakeStartMark(QamChannelPair& pair, std::int32_t half) {
  for (QamChannel& channel : pair) {
    MurlFunc_GenerateSingleCycle(channel, half, kQamStartMarkSymbol, 0);
    const std::int32_t xi = qam_detail::preceding_index(half), yi = 8 * half, zi = 8 * half + 1;
    const std::int32_t x = channel.samples[xi], y = channel.samples[yi], z = channel.samples[zi];
    const std::int32_t m = (x + y + z) / 3;
    channel.samples[xi] = static_cast<std::int16_t>((x + m) / 2);
    channel.samples[yi] = static_cast<std::int16_t>((y + m) / 2);
    channel.samples[zi] = static_cast<std::int16_t>((z + m) / 2);
  }
}

// Channel info: left symbol 0, right symbol 1, both shaped.
constexpr void MurlFunc_MakeChannelInfo(QamChannelPair& pair, std::int32_t half) {
  MurlFunc_GenerateSingleCycle(pair[0], half, kQamChannelInfoLeftSymbol, 1);
  MurlFunc_GenerateSingleCycle(pair[1], half, kQamChannelInfoRightSymbol, 1);
}

}  // namespace tavik
