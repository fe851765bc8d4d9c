// The QAM getter's output filter: each output sample is the cycle sample smoothed 7:1 with
// the output before it, y = (7x + y) / 8 rounded toward zero, on each channel separately.
#pragma once

#include <cstdint>

namespace tavik {

// Which vector units do the work: the best this processor has, or those every processor of
// its architecture has (the outputs are the same; tests run both).
enum class VectorUnits { kBest, kBaseline };

// Smooths count stereo frames. x[2i] and x[2i + 1] hold the left and the right cycle sample
// of frame i; out[2i] and out[2i + 1] receive the outputs. state[0] and state[1] are the left
// and right outputs before the first frame and receive the last ones. x and out must not
// overlap; with no frames they may be null.
void smooth_frames(const std::int16_t* x, std::int16_t* out, std::uint32_t count,
                   std::int32_t state[2], VectorUnits units = VectorUnits::kBest);

}  // namespace tavik
