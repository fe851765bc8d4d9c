// Seeded random firmware images for the benchmarks and the speed workloads. The bytes come
// from splitmix64, so every machine makes the same image for a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik {

inline std::vector<std::uint8_t> random_image(std::uint64_t seed, std::size_t byte_count) {
  std::vector<std::uint8_t> image(byte_count);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < byte_count; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < byte_count; ++k)
      image[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
  return image;
}

}  // namespace tavik
