// FSK byte writer. Each byte value's whole waveform, its eight bit cycles in a row, is laid
// out at compile time, so a byte is one copy of a known length: bit by bit, the branch on
// each bit of random data mispredicts about every other time.
#include "signal/fsk_bits.h"

#include <cstring>

namespace tavik {

namespace {

struct ByteWave {
  std::array<std::int16_t, kFskMaxByteSamples> samples{};
  std::int32_t sample_count = 0;
};

constexpr std::array<ByteWave, 256> make_byte_waves() {
  std::array<ByteWave, 256> waves{};
  for (int value = 0; value < 256; ++value) {
    ByteWave& wave = waves[value];
    for (int bit = 0; bit < 8; ++bit) {
      if ((value >> bit) & 1) {
        for (std::int16_t s : bit1_table) wave.samples[wave.sample_count++] = s;
      } else {
        for (std::int16_t s : bit0_table) wave.samples[wave.sample_count++] = s;
      }
    }
  }
  return waves;
}
constexpr auto kByteWaves = make_byte_waves();
static_assert(kByteWaves[0xFF].sample_count == 80 && kByteWaves[0x00].sample_count == 160 &&
              kByteWaves[0x01].samples[10] == bit0_table[0] &&
              kByteWaves[0x80].samples[140] == bit1_table[0]);

}  // namespace

void MurlTavik_FSK_Byte(std::int32_t value, std::int16_t** cursor, std::int32_t* counter) {
  const ByteWave& wave = kByteWaves[value & 0xFF];
  std::memcpy(*cursor, wave.samples.data(), sizeof(std::int16_t) * wave.sample_count);
  *cursor += wave.sample_count;
  *counter += wave.sample_count;
}

}  // namespace tavik
