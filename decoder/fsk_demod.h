// FSK demodulator: samples to the line's byte stream, from signs and half-wave lengths only.
#pragma once

#include <cstdint>

namespace tavik {

// Demodulates count mono samples into output, which holds at least count / 8 bytes, and
// returns the number of bytes written. Never fails; a count of 0 or less gives 0.
[[nodiscard]] std::int32_t decode_fsk(const std::int16_t* samples, std::int32_t count,
                                      std::uint8_t* output);

}  // namespace tavik
