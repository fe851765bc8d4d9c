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

}  // namespace tavik
