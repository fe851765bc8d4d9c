/*
 * Matches samples against the two bit tables, gathers eight bits into a byte, least significant
 * first, and stops at the first byte that doesn't match whole.
 */
#include "tests/fsk_line.h"

#include <algorithm>
#include <array>

#include "signal/fsk_bits.h"

namespace tavik::test {

namespace {

template <std::size_t N>
bool waveform_at(std::span<const std::int16_t> samples, std::size_t at,
                 const std::array<std::int16_t, N>& waveform) {
  // The length test must come first: it keeps equal from reading past the end. It relies on at
  // never exceeding the size.
  return samples.size() - at >= N && std::equal(waveform.begin(), waveform.end(), &samples[at]);
}

}  // namespace

FskLine read_fsk_line(std::span<const std::int16_t> samples) {
  FskLine line;
  std::size_t at = 0;
  while (at < samples.size()) {
    std::size_t next = at;
    int value = 0;
    int bit = 0;
    for (; bit < 8; ++bit) {
      if (waveform_at(samples, next, bit1_table)) {
        value |= 1 << bit;
        next += bit1_table.size();
      } else if (waveform_at(samples, next, bit0_table)) {
        next += bit0_table.size();
      } else {
        break;
      }
    }
    // at still marks this byte's start, so its partial bits are dropped.
    if (bit < 8) break;
    line.bytes.push_back(static_cast<std::uint8_t>(value));
    at = next;
  }
  line.stop = at;
  line.exact = at == samples.size();
  return line;
}

}  // namespace tavik::test
