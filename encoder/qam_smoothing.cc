// The smoothing is a chain of dependent steps, and that chain, not the arithmetic, sets the
// pace of a serial loop. Each step pulls the state 7/8 of the way to the input, so two
// chains that start apart soon meet exactly, and from then on they are one chain. The frames
// are therefore cut into segments that run side by side in vector lanes, each from a
// guessed start; then, segment by segment, the true chain is run on from the true end of
// the segment before until it meets what the lane wrote, which is normally after a few
// frames. Where they never meet the true chain simply runs to the end of the segment, so
// every output is exact whatever the input.
#include "encoder/qam_smoothing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik {

namespace {

inline std::int32_t smooth_step(std::int32_t seven_x, std::int32_t y) { return (seven_x + y) / 8; }

// One channel of frames [begin, end) from state y, every other value; returns the last state.
std::int32_t smooth_serial(const std::int32_t* seven_x, std::int16_t* out, std::uint32_t begin,
                           std::uint32_t end, std::int32_t y) {
  for (std::uint32_t i = begin; i < end; ++i) {
    y = smooth_step(seven_x[2 * i], y);
    out[2 * i] = static_cast<std::int16_t>(y);
  }
  return y;
}

// Runs one channel of a segment on from its true start state until it meets the values the
// lane wrote; returns the true state at the end of the segment.
std::int32_t correct_segment(const std::int32_t* seven_x, std::int16_t* out,
                             std::uint32_t begin, std::uint32_t end, std::int32_t y,
                             std::int32_t lane_end) {
  for (std::uint32_t i = begin; i < end; ++i) {
    y = smooth_step(seven_x[2 * i], y);
    if (out[2 * i] == y) return lane_end;  // the same state from here on
    out[2 * i] = static_cast<std::int16_t>(y);
  }
  return y;
}

constexpr std::uint32_t kSegments = 8;
// Segment lengths are a multiple of this (the vector loop takes four frames per round); below
// this many frames per segment the serial loop is as quick.
constexpr std::uint32_t kSegmentStep = 4;
constexpr std::uint32_t kMinSegmentFrames = 32;

#if defined(__SSE2__)

// Frames [0, kSegments * length) in kSegments segments from the given start states
// (start[s][channel]); writes each segment's end state into end[s][channel]. A vector holds
// one frame of two segments: left and right of segment a, then of segment b.
void smooth_lanes(const std::int32_t* seven_x, std::int16_t* out, std::uint32_t length,
                  const std::int32_t (&start)[kSegments][2], std::int32_t (&end)[kSegments][2]) {
  constexpr std::uint32_t kPairs = kSegments / 2;
  __m128i y[kPairs];
  for (std::uint32_t p = 0; p < kPairs; ++p)
    y[p] = _mm_setr_epi32(start[2 * p][0], start[2 * p][1], start[2 * p + 1][0],
                          start[2 * p + 1][1]);
  const auto step = [](__m128i x, __m128i state) {
    const __m128i t = _mm_add_epi32(x, state);
    // Dividing by 8 toward zero: a negative sum (|t| < 2^29) gets 7 added before the shift.
    return _mm_srai_epi32(_mm_add_epi32(t, _mm_srli_epi32(t, 29)), 3);
  };
  for (std::uint32_t i = 0; i < length; i += kSegmentStep) {
    for (std::uint32_t p = 0; p < kPairs; ++p) {
      const std::size_t a = 2 * (std::size_t{2 * p} * length + i);
      const std::size_t b = a + 2 * std::size_t{length};
      const __m128i a01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seven_x + a));
      const __m128i a23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seven_x + a + 4));
      const __m128i b01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seven_x + b));
      const __m128i b23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seven_x + b + 4));
      const __m128i y0 = step(_mm_unpacklo_epi64(a01, b01), y[p]);
      const __m128i y1 = step(_mm_unpackhi_epi64(a01, b01), y0);
      const __m128i y2 = step(_mm_unpacklo_epi64(a23, b23), y1);
      const __m128i y3 = step(_mm_unpackhi_epi64(a23, b23), y2);
      y[p] = y3;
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
    end[2 * p][0] = lanes[0];
    end[2 * p][1] = lanes[1];
    end[2 * p + 1][0] = lanes[2];
    end[2 * p + 1][1] = lanes[3];
  }
}

#else

void smooth_lanes(const std::int32_t* seven_x, std::int16_t* out, std::uint32_t length,
                  const std::int32_t (&start)[kSegments][2], std::int32_t (&end)[kSegments][2]) {
  for (std::uint32_t s = 0; s < kSegments; ++s)
    for (std::uint32_t ch = 0; ch < 2; ++ch)
      end[s][ch] = smooth_serial(seven_x + ch, out + ch, s * length, (s + 1) * length,
                                 start[s][ch]);
}

#endif

}  // namespace

void smooth_frames(const std::int32_t* seven_x, std::int16_t* out, std::uint32_t count,
                   std::int32_t state[2]) {
  const std::uint32_t length = count / kSegments / kSegmentStep * kSegmentStep;
  std::uint32_t done = 0;
  if (length >= kMinSegmentFrames) {
    std::int32_t start[kSegments][2] = {}, end[kSegments][2];
    start[0][0] = state[0];
    start[0][1] = state[1];
    smooth_lanes(seven_x, out, length, start, end);
    // Segment 0 started from the true state; each later one is corrected from the true end
    // of the one before.
    for (std::uint32_t s = 1; s < kSegments; ++s)
      for (std::uint32_t ch = 0; ch < 2; ++ch)
        end[s][ch] = correct_segment(seven_x + ch, out + ch, s * length, (s + 1) * length,
                                     end[s - 1][ch], end[s][ch]);
    state[0] = end[kSegments - 1][0];
    state[1] = end[kSegments - 1][1];
    done = kSegments * length;
  }
  state[0] = smooth_serial(seven_x, out, done, count, state[0]);
  state[1] = smooth_serial(seven_x + 1, out + 1, done, count, state[1]);
}

}  // namespace tavik
