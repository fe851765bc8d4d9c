// The smoothing is a chain of dependent steps, and that chain, not the arithmetic, sets the
// pace of a serial loop. Each step pulls the state 7/8 of the way to the input, so two
// chains that start apart soon meet exactly, and from then on they are one chain. The frames
// are therefore cut into segments that run side by side in vector lanes. Each lane starts
// from the state that a short run-in over the frames before its segment gives, which is
// almost always the true one. Then, segment by segment, that start is compared with the
// true end of the segment before; where they differ the true chain is run on until it meets
// what the lane wrote, or to the end of the segment. Every output is exact whatever the input.
#include "encoder/qam_smoothing.h"

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavik {

namespace {

inline std::int32_t smooth_step(std::int32_t x, std::int32_t y) { return (7 * x + y) / 8; }

// One channel of frames [begin, end) from state y, every other value; returns the last state.
std::int32_t smooth_serial(const std::int16_t* x, std::int16_t* out, std::uint32_t begin,
                           std::uint32_t end, std::int32_t y) {
  for (std::uint32_t i = begin; i < end; ++i) {
    y = smooth_step(x[2 * i], y);
    out[2 * i] = static_cast<std::int16_t>(y);
  }
  return y;
}

// Runs one channel of a segment on from its true start state until it meets the values the
// lane wrote; returns the true state at the end of the segment.
std::int32_t correct_segment(const std::int16_t* x, std::int16_t* out,
                             std::uint32_t begin, std::uint32_t end, std::int32_t y,
                             std::int32_t lane_end) {
  for (std::uint32_t i = begin; i < end; ++i) {
    y = smooth_step(x[2 * i], y);
    if (out[2 * i] == y) return lane_end;  // the same state from here on
    out[2 * i] = static_cast<std::int16_t>(y);
  }
  return y;
}

constexpr std::uint32_t kSegments = 8;
// Segment lengths are a multiple of this (the vector loops take four frames per round).
constexpr std::uint32_t kSegmentStep = 4;
// Frames of the run-in: a start 65535 off is within 1 after six steps, and a difference of 1
// lasts a step with a chance of about 1/8.
constexpr std::uint32_t kRunIn = 16;
// Below this many frames per segment the serial loop is as quick.
constexpr std::uint32_t kMinSegmentFrames = 64;

using States = std::int32_t[kSegments][2];

// The lane kernels: segment s covers frames [s * stride, s * stride + length) of x and
// runs from state[s], which receives its end state. Outputs go to out at the same frames,
// unless out is null (a run-in).

#if defined(__x86_64__)

// A vector holds one frame of two segments: left and right of segment a, then of segment b.
// Every x86-64 has these (SSE2).
inline __m128i step_sse2(__m128i seven_x, __m128i state) {
  const __m128i t = _mm_add_epi32(seven_x, state);
  // Dividing by 8 toward zero: a negative sum (|t| < 2^29) gets 7 added before the shift.
  return _mm_srai_epi32(_mm_add_epi32(t, _mm_srli_epi32(t, 29)), 3);
}

void smooth_lanes_sse2(const std::int16_t* x, std::int16_t* out, std::uint32_t stride,
                       std::uint32_t length, States& state) {
  constexpr std::uint32_t kPairs = kSegments / 2;
  __m128i y[kPairs];
  for (std::uint32_t p = 0; p < kPairs; ++p)
    y[p] = _mm_setr_epi32(state[2 * p][0], state[2 * p][1], state[2 * p + 1][0],
                          state[2 * p + 1][1]);
  const std::size_t segment = 2 * std::size_t{stride};
  for (std::uint32_t i = 0; i < length; i += kSegmentStep) {
    for (std::uint32_t p = 0; p < kPairs; ++p) {
      const std::size_t a = 2 * (std::size_t{2 * p} * stride + i), b = a + segment;
      // Four frames of each segment, paired a0 b0 a1 b1 and a2 b2 a3 b3, then each sample
      // doubled and multiplied pairwise by (7, 0): 7x as 32 bits.
      const __m128i a4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + a));
      const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + b));
      const __m128i ab01 = _mm_unpacklo_epi32(a4, b4), ab23 = _mm_unpackhi_epi32(a4, b4);
      const __m128i seven = _mm_set1_epi32(7);
      const __m128i y0 = step_sse2(_mm_madd_epi16(_mm_unpacklo_epi16(ab01, ab01), seven), y[p]);
      const __m128i y1 = step_sse2(_mm_madd_epi16(_mm_unpackhi_epi16(ab01, ab01), seven), y0);
      const __m128i y2 = step_sse2(_mm_madd_epi16(_mm_unpacklo_epi16(ab23, ab23), seven), y1);
      const __m128i y3 = step_sse2(_mm_madd_epi16(_mm_unpackhi_epi16(ab23, ab23), seven), y2);
      y[p] = y3;
      if (out == nullptr) continue;
      // Each 32-bit word of the packed values is one stereo frame: a0 b0 a1 b1, a2 b2 a3 b3.
      const __m128 p01 = _mm_castsi128_ps(_mm_packs_epi32(y0, y1));
      const __m128 p23 = _mm_castsi128_ps(_mm_packs_epi32(y2, y3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + a),
                       _mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b),
                       _mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1))));
    }
  }
  for (std::uint32_t p = 0; p < kPairs; ++p) {
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), y[p]);
    state[2 * p][0] = lanes[0];
    state[2 * p][1] = lanes[1];
    state[2 * p + 1][0] = lanes[2];
    state[2 * p + 1][1] = lanes[3];
  }
}

// With AVX2 a vector holds four segments, a and b in its low half, c and d in its high one.
[[gnu::target("avx2")]] inline __m256i step_avx2(__m256i seven_x, __m256i state) {
  const __m256i t = _mm256_add_epi32(seven_x, state);
  return _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(t, 29)), 3);
}

// Each sample doubled, times (7, 0) pairwise.
[[gnu::target("avx2")]] inline __m256i seven_x(__m256i doubled) {
  return _mm256_madd_epi16(doubled, _mm256_set1_epi32(7));
}

// Four frames of segments a to d, which start at frame offset a and are segment apart.
[[gnu::target("avx2"), gnu::always_inline]] inline void four_frames_avx2(
    const std::int16_t* x, std::int16_t* out, std::size_t a, std::size_t segment, __m256i& y) {
  const std::size_t b = a + segment, c = b + segment, d = c + segment;
  const auto load = [](const std::int16_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const __m128i a4 = load(x + a), b4 = load(x + b), c4 = load(x + c), d4 = load(x + d);
  // Frames paired a0 b0 a1 b1 | c0 d0 c1 d1 and a2 b2 a3 b3 | c2 d2 c3 d3, then each sample
  // doubled and multiplied pairwise by (7, 0): 7x as 32 bits.
  const __m256i abcd01 = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_unpacklo_epi32(a4, b4)), _mm_unpacklo_epi32(c4, d4), 1);
  const __m256i abcd23 = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_unpackhi_epi32(a4, b4)), _mm_unpackhi_epi32(c4, d4), 1);
  const __m256i y0 = step_avx2(seven_x(_mm256_unpacklo_epi16(abcd01, abcd01)), y);
  const __m256i y1 = step_avx2(seven_x(_mm256_unpackhi_epi16(abcd01, abcd01)), y0);
  const __m256i y2 = step_avx2(seven_x(_mm256_unpacklo_epi16(abcd23, abcd23)), y1);
  const __m256i y3 = step_avx2(seven_x(_mm256_unpackhi_epi16(abcd23, abcd23)), y2);
  y = y3;
  if (out == nullptr) return;
  const __m256 p01 = _mm256_castsi256_ps(_mm256_packs_epi32(y0, y1));
  const __m256 p23 = _mm256_castsi256_ps(_mm256_packs_epi32(y2, y3));
  const __m256i ac = _mm256_castps_si256(_mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i bd = _mm256_castps_si256(_mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + a), _mm256_castsi256_si128(ac));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm256_extracti128_si256(ac, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm256_castsi256_si128(bd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + d), _mm256_extracti128_si256(bd, 1));
}

[[gnu::target("avx2")]] void smooth_lanes_avx2(const std::int16_t* x, std::int16_t* out,
                                               std::uint32_t stride, std::uint32_t length,
                                               States& state) {
  constexpr std::uint32_t kGroups = kSegments / 4;
  static_assert(kGroups == 2, "two vectors of four segments");
  __m256i y[kGroups];
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    const auto& s = state;
    y[g] = _mm256_setr_epi32(s[4 * g][0], s[4 * g][1], s[4 * g + 1][0], s[4 * g + 1][1],
                             s[4 * g + 2][0], s[4 * g + 2][1], s[4 * g + 3][0], s[4 * g + 3][1]);
  }
  // Named, not indexed, so that both stay in registers.
  __m256i low = y[0], high = y[1];
  const std::size_t segment = 2 * std::size_t{stride};
  for (std::uint32_t i = 0; i < length; i += kSegmentStep) {
    four_frames_avx2(x, out, 2 * std::size_t{i}, segment, low);
    four_frames_avx2(x, out, 2 * std::size_t{i} + 4 * segment, segment, high);
  }
  y[0] = low;
  y[1] = high;
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), y[g]);
    for (std::uint32_t k = 0; k < 4; ++k) {
      state[4 * g + k][0] = lanes[2 * k];
      state[4 * g + k][1] = lanes[2 * k + 1];
    }
  }
}

using LaneSmoother = void (*)(const std::int16_t*, std::int16_t*, std::uint32_t, std::uint32_t,
                              States&);

LaneSmoother lane_smoother(VectorUnits units) {
  static const LaneSmoother best =
      __builtin_cpu_supports("avx2") ? smooth_lanes_avx2 : smooth_lanes_sse2;
  return units == VectorUnits::kBest ? best : smooth_lanes_sse2;
}

#else

// Segments one after another, where there are no vector units to run them side by side.
void smooth_lanes_serial(const std::int16_t* x, std::int16_t* out, std::uint32_t stride,
                         std::uint32_t length, States& state) {
  for (std::uint32_t s = 0; s < kSegments; ++s) {
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      std::int32_t y = state[s][ch];
      for (std::uint32_t i = s * stride; i < s * stride + length; ++i) {
        y = smooth_step(x[2 * i + ch], y);
        if (out != nullptr) out[2 * i + ch] = static_cast<std::int16_t>(y);
      }
      state[s][ch] = y;
    }
  }
}

using LaneSmoother = decltype(&smooth_lanes_serial);
LaneSmoother lane_smoother(VectorUnits) { return smooth_lanes_serial; }

#endif

}  // namespace

void smooth_frames(const std::int16_t* x, std::int16_t* out, std::uint32_t count,
                   std::int32_t state[2], VectorUnits units) {
  // With no frames the buffers may be null, and even x + 1 is undefined on a null pointer.
  if (count == 0) return;
  const std::uint32_t length = count / kSegments / kSegmentStep * kSegmentStep;
  std::uint32_t done = 0;
  if (length >= kMinSegmentFrames) {
    const LaneSmoother smooth_lanes = lane_smoother(units);
    // Run-in: lane s runs over the frames just before segment s + 1 (the last one's result
    // is not used), from 0.
    States start = {};
    smooth_lanes(x + 2 * std::size_t{length - kRunIn}, nullptr, length, kRunIn, start);
    for (std::uint32_t s = kSegments - 1; s > 0; --s) {
      start[s][0] = start[s - 1][0];
      start[s][1] = start[s - 1][1];
    }
    start[0][0] = state[0];
    start[0][1] = state[1];
    States end;
    for (std::uint32_t s = 0; s < kSegments; ++s) {
      end[s][0] = start[s][0];
      end[s][1] = start[s][1];
    }
    smooth_lanes(x, out, length, length, end);
    // Segment 0 started from the true state; each later one is checked against the true end
    // of the one before.
    for (std::uint32_t s = 1; s < kSegments; ++s)
      for (std::uint32_t ch = 0; ch < 2; ++ch)
        if (start[s][ch] != end[s - 1][ch])
          end[s][ch] = correct_segment(x + ch, out + ch, s * length, (s + 1) * length,
                                       end[s - 1][ch], end[s][ch]);
    state[0] = end[kSegments - 1][0];
    state[1] = end[kSegments - 1][1];
    done = kSegments * length;
  }
  state[0] = smooth_serial(x, out, done, count, state[0]);
  state[1] = smooth_serial(x + 1, out + 1, done, count, state[1]);
}

}  // namespace tavik
