// QAM demodulator: one value per 8-frame cycle, left symbol in bits 4-6, right in bits 0-2.
#pragma once

#include <array>
#include <cstdint>

namespace tavik {

inline constexpr std::array<std::int16_t, 8> sine_tbl = {0, 23170,  32767,  23170,
                                                         0, -23170, -32767, -23170};

// Demodulates frame_count interleaved stereo frames into output (frame_count / 8 bytes)
// and returns the number of bytes written. The samples are only read.
[[nodiscard]] std::int32_t decode_qam(const std::int16_t* samples, std::int32_t frame_count,
                                      std::uint8_t* output);

}  // namespace tavik
