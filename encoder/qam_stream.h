// The QAM line signal of one image, produced one 8-frame cycle at a time: gaps, start
// marks, channel info and data cycles, through a 16-sample double buffer per channel.
#pragma once

#include <cstdint>

#include "encoder/encoder_context.h"

namespace tavik {

// Produces the next cycle into the half of the channel buffers that is not being read.
void qam_next_cycle(EncoderContext& context);

// Produces the first two cycles before the first frame is read.
void qam_prime(EncoderContext& context);

// Delivers the next stereo frame, smoothed 7:1 with the previous output. Exhausted or
// BadContext leave both places unchanged.
[[nodiscard]] EncoderStatus qam_get_sample(EncoderContext* context, std::int16_t* left,
                                           std::int16_t* right);

// Delivers the next frame_count frames into samples, left and right interleaved, exactly as
// frame_count calls of qam_get_sample would, and sets *delivered to the frames written: Ok
// when all of them, Exhausted when the signal ended first. BadContext delivers nothing and
// leaves *delivered unchanged.
[[nodiscard]] EncoderStatus qam_get_samples(EncoderContext* context, std::int16_t* samples,
                                            std::uint32_t frame_count, std::uint32_t* delivered);

}  // namespace tavik
