// Reads the byte sequence of an FSK line back from its samples, for checking what the
// encoder sent. Strict: every bit must be an exact copy of one of the two bit waveforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik::test {

struct FskLine {
  std::vector<std::uint8_t> bytes;  // the whole bytes read, in line order
  bool exact = false;    // every sample was part of a bit cycle and the last byte was whole
  std::size_t stop = 0;  // index of the first sample not read as part of a whole byte
};

FskLine read_fsk_line(std::span<const std::int16_t> samples);

}  // namespace tavik::test
