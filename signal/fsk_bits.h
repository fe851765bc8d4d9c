// FSK bit waveforms: a 1 bit is one 10-sample cycle (4410 Hz), a 0 bit one 20-sample cycle
// (2205 Hz) at 44 100 samples per second. Each cycle is a positive half-wave followed by its
// exact negation, and no sample is zero, which the demodulator relies on.
#pragma once

#include <array>
#include <cstdint>

namespace tavik {

inline constexpr int kFskBit1Samples = 10;
inline constexpr int kFskBit0Samples = 20;
inline constexpr int kFskMaxByteSamples = 8 * kFskBit0Samples;

constexpr std::array<std::int16_t, kFskBit1Samples> bit1_table = {
    28672, 32767, 32767, 32767, 10752, -28672, -32767, -32767, -32767, -10752};

constexpr std::array<std::int16_t, kFskBit0Samples> make_bit0_table() {
  std::array<std::int16_t, kFskBit0Samples> table{};
  const int half = kFskBit0Samples / 2;
  for (int i = 0; i < half; ++i) {
    const std::int16_t v = i == 0 ? 28672 : i == half - 1 ? 10752 : 32767;
    table[i] = v;
    table[half + i] = static_cast<std::int16_t>(-v);
  }
  return table;
}
inline constexpr auto bit0_table = make_bit0_table();
static_assert(bit0_table[0] == 28672 && bit0_table[8] == 32767 && bit0_table[9] == 10752 &&
              bit0_table[10] == -28672 && bit0_table[18] == -32767 && bit0_table[19] == -10752);

// Samples one byte costs on the line: 80 plus 10 per 0 bit.
constexpr int fsk_byte_samples(int value) {
  int samples = 0;
  for (int bit = 0; bit < 8; ++bit)
    samples += ((value >> bit) & 1) ? kFskBit1Samples : kFskBit0Samples;
  return samples;
}

// Writes the 8 bit cycles of the low byte of value, bit 0 first, at *cursor; advances the
// cursor and adds to *counter by the samples written (at most 160; the caller has room).
void MurlTavik_FSK_Byte(std::int32_t value, std::int16_t** cursor, std::int32_t* counter);

}  // namespace tavik
