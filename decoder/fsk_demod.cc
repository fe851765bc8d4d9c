// FSK demodulator. A bit is two half-waves whose sample counts, packed as nibbles, read
// 0x55 (a 1 bit) or 0xAA (a 0 bit); byte boundaries realign on the sync patterns
// FF FF 7F A9 and FF FF 7F 4E.
#include "decoder/fsk_demod.h"

namespace tavik {

namespace {

constexpr std::uint32_t kDataSync = 0xA97FFFFF;
constexpr std::uint32_t kFillSync = 0x4E7FFFFF;
// A sync off the byte grid this soon after the last one is payload that merely looks like
// a sync (erased flash followed by certain bytes), not a new frame.
constexpr std::int32_t kSyncGuardBytes = 261;

}  // namespace

std::int32_t decode_fsk(const std::int16_t* samples, std::int32_t count, std::uint8_t* output) {
  if (count <= 0) return 0;
  const std::int32_t capacity = count / 8;
  bool positive = false;  // sign of the last non-zero sample; starts negative
  std::uint32_t half_wave = 1;
  std::uint32_t pattern = 0;
  std::uint32_t reg = 0;
  std::int32_t bit_counter = 0;
  std::int32_t out = 0;
  bool synced = false;
  std::int32_t sync_index = 0;  // output index right after the last sync's marker

  auto put = [&](std::int32_t index, std::uint8_t byte) {
    if (index >= 0 && index < capacity) output[index] = byte;
  };

  for (std::int32_t n = 0; n < count; ++n) {
    const std::int16_t s = samples[n];
    if (s == 0) continue;
    const bool is_positive = s > 0;
    if (is_positive == positive) {
      ++half_wave;
      continue;
    }
    pattern = ((pattern << 4) | half_wave) & 0xFF;
    if (pattern == 0x55 || pattern == 0xAA) {
      const bool one = pattern == 0x55;
      reg = (reg >> 1) | (one ? 0x80000000u : 0u);
      bool sync = reg == (one ? kDataSync : kFillSync);
      if (sync && bit_counter + 1 != 32 && synced && out - sync_index < kSyncGuardBytes)
        sync = false;
      if (sync) {
        if (out == 0) {
          // Nothing emitted yet to replace: the frame start takes index 0.
          put(0, 0x7F);
          put(1, static_cast<std::uint8_t>(reg >> 24));
          out = 2;
        } else {
          put(out - 1, 0x7F);
          put(out, static_cast<std::uint8_t>(reg >> 24));
          ++out;
        }
        bit_counter = 24;
        synced = true;
        sync_index = out;
      } else if (bit_counter + 1 == 32) {
        put(out, static_cast<std::uint8_t>(reg >> 24));
        ++out;
        bit_counter = 24;
      } else {
        ++bit_counter;
      }
      pattern = 0;
    }
    positive = is_positive;
    half_wave = 1;
  }
  return out < capacity ? out : capacity;
}

}  // namespace tavik
