// The FSK line signal of one image: idle runs, the header frame, one frame per 256-byte
// block, the CRC table frame, all as bytes through the FSK byte writer.
#pragma once

#include <cstdint>

#include "encoder/encoder_context.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"

namespace tavik {

// One frame: 0x7F, then a fill frame for a 256-byte payload of one value, else 0xA9, the
// payload, the trailer when asked for, and the 8-bit sum of the payload.
void fsk_write_frame(std::int16_t** cursor, std::int32_t* counter, const std::uint8_t* payload,
                     std::int32_t length, int trailer);

// Writes the whole mono signal at samples (room for the bound of encoder_start) and sets
// *count to the exact number of samples written. BadContext leaves everything untouched.
[[nodiscard]] EncoderStatus fsk_write_stream(const EncoderContext* context, std::int16_t* samples,
                                             std::uint32_t* count);

// The same line as the bytes that fsk_write_stream turns into waveforms, in order: sets
// *length to their number and stores no more than capacity of them. Lets the signal be made
// a piece at a time. BadContext leaves everything untouched.
[[nodiscard]] EncoderStatus fsk_line_bytes(const EncoderContext* context, std::uint8_t* bytes,
                                           std::uint32_t capacity, std::uint32_t* length);

// Room for the line bytes of a signal within sample_bound samples: no byte costs fewer
// samples than the idle byte.
constexpr std::uint32_t fsk_line_byte_bound(std::uint32_t sample_bound) {
  return sample_bound / static_cast<std::uint32_t>(fsk_byte_samples(kFskIdle));
}

}  // namespace tavik
