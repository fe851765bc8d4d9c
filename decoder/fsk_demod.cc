// FSK demodulator. A bit is two half-waves whose sample counts, packed as nibbles, read
// 0x55 (a 1 bit) or 0xAA (a 0 bit); byte boundaries realign on the sync patterns
// FF FF 7F A9 and FF FF 7F 4E.
//
// Only the zero crossings do work. The samples are taken 64 at a time as two bit masks, the
// positive ones and the zero ones; in a block without zero samples the crossings are where
// a sample's sign differs from the one before it, and a half-wave's length is the distance
// between two crossings. A block holding a zero sample goes sample by sample.
#include "decoder/fsk_demod.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "signal/line_format.h"

namespace tavik {

namespace {

// The last 32 bits received at a frame's head: two idle bytes, the start byte, the marker.
constexpr std::uint32_t sync_pattern(std::uint8_t marker) {
  return std::uint32_t{kFskIdle} | std::uint32_t{kFskIdle} << 8 |
         std::uint32_t{kFskFrameStart} << 16 | std::uint32_t{marker} << 24;
}
constexpr std::uint32_t kDataSync = sync_pattern(kDataMarker);
constexpr std::uint32_t kFillSync = sync_pattern(kFillMarker);
static_assert(kDataSync == 0xA97FFFFF && kFillSync == 0x4E7FFFFF);

constexpr int kBlockSamples = 64;

// The bit that two half-wave lengths make: 1 for 0x55, 0 for 0xAA, none otherwise.
constexpr std::uint32_t kNoBit = 2;
constexpr std::array<std::uint32_t, 256> make_bit_of_pattern() {
  std::array<std::uint32_t, 256> table{};
  table.fill(kNoBit);
  table[0x55] = 1;
  table[0xAA] = 0;
  return table;
}
constexpr auto kBitOfPattern = make_bit_of_pattern();

struct SignMasks {
  std::uint64_t positive = 0;  // bit i: sample i > 0
  std::uint64_t zero = 0;      // bit i: sample i == 0
};

SignMasks sign_masks(const std::int16_t* samples, int count) {
  SignMasks m;
  for (int i = 0; i < count; ++i) {
    m.positive |= std::uint64_t{samples[i] > 0} << i;
    m.zero |= std::uint64_t{samples[i] == 0} << i;
  }
  return m;
}

SignMasks sign_masks_of_block(const std::int16_t* samples) {
#if defined(__SSE2__)
  SignMasks m;
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < kBlockSamples; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + 8));
    // Packing the 16-bit comparison results to bytes keeps one mask bit per sample.
    const auto positive = static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(a, zero), _mm_cmpgt_epi16(b, zero))));
    const auto is_zero = static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero))));
    m.positive |= std::uint64_t{positive} << i;
    m.zero |= std::uint64_t{is_zero} << i;
  }
  return m;
#else
  return sign_masks(samples, kBlockSamples);
#endif
}

}  // namespace

FskDemodulator::FskDemodulator(std::uint8_t* output, std::int64_t capacity)
    : output_(output),
      capacity_(capacity < 0           ? 0
                : capacity > INT32_MAX ? INT32_MAX
                                       : static_cast<std::int32_t>(capacity)) {}

inline void FskDemodulator::nonzero_block(std::uint64_t positive, int count) {
  // The sign of the sample before each one; the first is compared with the reference.
  const std::uint64_t before = (positive << 1) | std::uint64_t{positive_};
  std::uint64_t crossings = positive ^ before;
  if (count < kBlockSamples) crossings &= (std::uint64_t{1} << count) - 1;
  int from = 0;  // first sample not yet counted into the half-wave
  while (crossings != 0) {
    const int i = std::countr_zero(crossings);
    crossing(half_wave_ + static_cast<std::uint32_t>(i - from));
    half_wave_ = 1;
    from = i + 1;
    crossings &= crossings - 1;
  }
  half_wave_ += static_cast<std::uint32_t>(count - from);
  positive_ = (positive >> (count - 1)) & 1;
}

inline void FskDemodulator::sample(std::int16_t s) {
  if (s == 0) return;  // changes no state and is not counted
  const bool is_positive = s > 0;
  if (is_positive == positive_) {
    ++half_wave_;
    return;
  }
  crossing(half_wave_);
  positive_ = is_positive;
  half_wave_ = 1;
}

inline void FskDemodulator::crossing(std::uint32_t count) {
  pattern_ = ((pattern_ << 4) | count) & 0xFF;
  const std::uint32_t bit = kBitOfPattern[pattern_];
  if (bit == kNoBit) return;
  // Whether a bit is 1 or 0 is the data itself: no branch on it.
  reg_ = (reg_ >> 1) | (bit << 31);
  bool sync = reg_ == (kFillSync ^ ((kFillSync ^ kDataSync) & (0u - bit)));
  if (sync && bit_counter_ + 1 != 32 && synced_ && out_ - sync_index_ < kSyncGuardBytes)
    sync = false;
  if (sync) {
    if (out_ == 0) {
      // Nothing emitted yet to replace: the frame start takes index 0.
      put(0, kFskFrameStart);
      put(1, static_cast<std::uint8_t>(reg_ >> 24));
      out_ = 2;
    } else {
      put(out_ - 1, kFskFrameStart);
      put(out_, static_cast<std::uint8_t>(reg_ >> 24));
      ++out_;
    }
    bit_counter_ = 24;
    synced_ = true;
    sync_index_ = out_;
  } else if (bit_counter_ + 1 == 32) {
    put(out_, static_cast<std::uint8_t>(reg_ >> 24));
    ++out_;
    bit_counter_ = 24;
  } else {
    ++bit_counter_;
  }
  pattern_ = 0;
}

inline void FskDemodulator::put(std::int32_t index, std::uint8_t byte) {
  if (index >= 0 && index < capacity_) output_[index] = byte;
}

void FskDemodulator::half_wave(std::uint32_t count) { crossing(count); }

void FskDemodulator::feed(const std::int16_t* samples, std::int64_t count) {
  std::int64_t n = 0;
  for (; n + kBlockSamples <= count; n += kBlockSamples) {
    const SignMasks m = sign_masks_of_block(samples + n);
    if (m.zero == 0) {
      nonzero_block(m.positive, kBlockSamples);
    } else {
      for (int i = 0; i < kBlockSamples; ++i) sample(samples[n + i]);
    }
  }
  const int rest = static_cast<int>(count - n);
  if (rest > 0) {
    const SignMasks m = sign_masks(samples + n, rest);
    if (m.zero == 0) {
      nonzero_block(m.positive, rest);
    } else {
      for (int i = 0; i < rest; ++i) sample(samples[n + i]);
    }
  }
}

std::int32_t FskDemodulator::byte_count(std::int64_t limit) const {
  const std::int64_t n = std::min<std::int64_t>({out_, capacity_, limit});
  return static_cast<std::int32_t>(n < 0 ? 0 : n);
}

std::int32_t decode_fsk(const std::int16_t* samples, std::int32_t count, std::uint8_t* output) {
  if (count <= 0) return 0;
  FskDemodulator d(output, count / 8);
  d.feed(samples, count);
  return d.byte_count(count / 8);
}

}  // namespace tavik
