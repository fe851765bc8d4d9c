// Signals for the benchmarks, made by the encoder's own library from seeded random images.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik {

// The mono FSK signal of an image for an FSK model named as -n takes it; empty when the
// encoder refuses the image.
[[nodiscard]] std::vector<std::int16_t> fsk_signal(const std::vector<std::uint8_t>& image,
                                                   const char* model = "kadrel");

// The interleaved stereo QAM signal of an image for a QAM model, through the per-frame getter;
// empty when the encoder refuses the image.
[[nodiscard]] std::vector<std::int16_t> qam_signal(const std::vector<std::uint8_t>& image,
                                                   const char* model = "trell");

}  // namespace tavik
