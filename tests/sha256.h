// A compact SHA-256, enough to compare whole output files with their known digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavik::test {

// Lower-case hex digest of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tavik::test
