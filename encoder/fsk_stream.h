// The FSK line signal of one image: idle runs, the header frame, one frame per 256-byte
// block, the CRC table frame, all as bytes through the FSK byte writer.
#pragma once

#include <cstdint>

#include "encoder/encoder_context.h"

namespace tavik {

inline constexpr std::uint8_t kFskFrameStart = 0x7F;
inline constexpr std::uint8_t kDataMarker = 0xA9;
inline constexpr std::uint8_t kFillMarker = 0x4E;
inline constexpr std::uint8_t kFskTrailerByte = 0x55;
inline constexpr std::uint8_t kFskIdleByte = 0xFF;

// One frame: 0x7F, then a fill frame for a 256-byte payload of one value, else 0xA9, the
// payload, the trailer when asked for, and the 8-bit sum of the payload.
void fsk_write_frame(std::int16_t** cursor, std::int32_t* counter, const std::uint8_t* payload,
                     std::int32_t length, int trailer);

// Writes the whole mono signal at samples (room for the bound of encoder_start) and sets
// *count to the exact number of samples written. BadContext leaves everything untouched.
[[nodiscard]] EncoderStatus fsk_write_stream(const EncoderContext* context,
                                             std::int16_t* samples, std::uint32_t* count);

}  // namespace tavik
