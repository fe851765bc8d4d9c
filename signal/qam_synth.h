// QAM cycle synthesis: one 8-sample carrier cycle per channel carries a 3-bit symbol, bits
// 1-2 the phase and bit 0 the amplitude. Integer-only; every sample value is exact.
#pragma once

#include <array>
#include <cstdint>

namespace tavik {

inline constexpr int kQamCycleFrames = 8;

inline constexpr std::array<std::int16_t, 8> sin_table = {0,      23169,  32767,  23169,
                                                           0,      -23169, -32767, -23169};

// Synthesis state of one channel: a ring of two 8-sample halves, each holding one cycle.
struct QamChannel {
  std::array<std::int16_t, 16> samples{};
  std::int32_t last_phase = 0;
  std::int32_t last_output = 0;  // smoothing state of the sample getter
};

// Left channel first, then right.
using QamChannelPair = std::array<QamChannel, 2>;

// Writes one cycle of symbol into half (0 or 1) of the channel; may blend the sample just
// before the half (sample 15 for half 0, sample 7 for half 1). shaped: 0 linear, else shaped.
void MurlFunc_GenerateSingleCycle(QamChannel& channel, std::int32_t half, std::int32_t symbol,
                                  std::int32_t shaped);

// Gap cycle: symbol 1, linear, on both channels.
void MurlFunc_MakeGap(QamChannelPair& pair, std::int32_t half);
// Start mark: symbol 5, linear, then the three samples around the boundary pulled to their mean.
void MurlFunc_MakeStartMark(QamChannelPair& pair, std::int32_t half);
// Channel info: left symbol 0, right symbol 1, both shaped.
void MurlFunc_MakeChannelInfo(QamChannelPair& pair, std::int32_t half);

}  // namespace tavik
