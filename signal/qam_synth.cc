// QAM cycle synthesis primitives.
#include "signal/qam_synth.h"

namespace tavik {

namespace {

// The halves form a ring, so half 0 follows the last sample of half 1.
std::int32_t preceding_index(std::int32_t half) { return half == 0 ? 15 : 8 * half - 1; }

// Shaping fattens the wave but keeps its peak: with k = 4, t = 23169 gives 19970 instead of 15446,
// while 32767 gives 21844 either way. The largest square still fits 32 bits.
std::int32_t cycle_value(std::int32_t t, std::int32_t k, bool shaped) {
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
bool blends(std::int32_t from, std::int32_t to) {
  if (from == to) return false;
  return ((from & 1) && (to & 1)) || to == ((from + 1) & 3);
}

}  // namespace

void MurlFunc_GenerateSingleCycle(QamChannel& channel, std::int32_t half, std::int32_t symbol,
                                  std::int32_t shaped) {
  const std::int32_t phase = (symbol >> 1) & 3;
  const std::int32_t k = (symbol & 1) ? 4 : 1;
  const std::int32_t before = preceding_index(half);
  for (std::int32_t i = 0; i < 8; ++i) {
    // One phase step skips two table entries, a quarter cycle.
    std::int32_t v = cycle_value(sin_table[(2 * phase + i) & 7], k, shaped != 0);
    if (i == 0 && blends(channel.last_phase, phase)) {
      const std::int32_t r = channel.samples[before];
      // Splits the jump into three equal steps: r = -15446 and v = 21844 give d = 12430, so the
      // samples become -3016 and 9414.
      const std::int32_t d = (v - r) / 3;
      channel.samples[before] = static_cast<std::int16_t>(r + d);
      v -= d;
    }
    channel.samples[8 * half + i] = static_cast<std::int16_t>(v);
  }
  // Stored only after the blend test has used the old phase; cycles must therefore be generated in
  // signal order.
  channel.last_phase = phase;
}

void MurlFunc_MakeGap(QamChannelPair& pair, std::int32_t half) {
  MurlFunc_GenerateSingleCycle(pair[0], half, 1, 0);
  MurlFunc_GenerateSingleCycle(pair[1], half, 1, 0);
}

void MurlFunc_MakeStartMark(QamChannelPair& pair, std::int32_t half) {
  for (QamChannel& channel : pair) {
    MurlFunc_GenerateSingleCycle(channel, half, 5, 0);
    const std::int32_t xi = preceding_index(half), yi = 8 * half, zi = 8 * half + 1;
    const std::int32_t x = channel.samples[xi], y = channel.samples[yi], z = channel.samples[zi];
    // Taken before any of the three is rewritten. After a gap, -15446, 0, -15446 have mean -10297
    // and become -12871, -5148, -12871.
    const std::int32_t m = (x + y + z) / 3;
    channel.samples[xi] = static_cast<std::int16_t>((x + m) / 2);
    channel.samples[yi] = static_cast<std::int16_t>((y + m) / 2);
    channel.samples[zi] = static_cast<std::int16_t>((z + m) / 2);
  }
}

// Both symbols have phase 0, so the channels differ only in amplitude, peaking at 5461 and 21844.
void MurlFunc_MakeChannelInfo(QamChannelPair& pair, std::int32_t half) {
  MurlFunc_GenerateSingleCycle(pair[0], half, 0, 1);
  MurlFunc_GenerateSingleCycle(pair[1], half, 1, 1);
}

}  // namespace tavik
