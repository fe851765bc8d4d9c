// CRC-16 (both bit orders) and the 256-byte Hamming code.
#include "signal/checksums.h"

#include <bit>
#include <cstring>

namespace tavik {

namespace {

// The register change of a byte followed by k zero bytes, k = 0..7: eight bytes then take
// eight independent lookups instead of a chain of eight dependent ones.
constexpr int kSlices = 8;
using SliceTables = std::array<std::array<std::uint16_t, 256>, kSlices>;
constexpr SliceTables make_nrm_slices() {
  SliceTables t{};
  t[0] = crc16_nrm;
  for (int k = 1; k < kSlices; ++k)
    for (int x = 0; x < 256; ++x)
      t[k][x] = static_cast<std::uint16_t>((t[k - 1][x] << 8) ^ crc16_nrm[t[k - 1][x] >> 8]);
  return t;
}
constexpr SliceTables make_rev_slices() {
  SliceTables t{};
  t[0] = crc16_rev;
  for (int k = 1; k < kSlices; ++k)
    for (int x = 0; x < 256; ++x)
      t[k][x] = static_cast<std::uint16_t>((t[k - 1][x] >> 8) ^ crc16_rev[t[k - 1][x] & 0xFF]);
  return t;
}
constexpr SliceTables kNrmSlices = make_nrm_slices();
constexpr SliceTables kRevSlices = make_rev_slices();

}  // namespace

std::uint16_t MurlFunc_CRC16_nrm(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t reg = 0xFFFF;
  std::int32_t i = 0;
  const SliceTables& t = kNrmSlices;
  for (; length - i >= kSlices; i += kSlices) {
    const std::uint8_t* d = data + i;
    reg = static_cast<std::uint16_t>(t[7][(reg >> 8) ^ d[0]] ^ t[6][(reg & 0xFF) ^ d[1]] ^
                                     t[5][d[2]] ^ t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^
                                     t[1][d[6]] ^ t[0][d[7]]);
  }
  for (; i < length; ++i)
    reg = static_cast<std::uint16_t>((reg << 8) ^ crc16_nrm[(reg >> 8) ^ data[i]]);
  return reg;
}

std::uint16_t MurlFunc_CRC16_rev(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t reg = 0xFFFF;
  std::int32_t i = 0;
  const SliceTables& t = kRevSlices;
  for (; length - i >= kSlices; i += kSlices) {
    const std::uint8_t* d = data + i;
    reg = static_cast<std::uint16_t>(t[7][(reg & 0xFF) ^ d[0]] ^ t[6][(reg >> 8) ^ d[1]] ^
                                     t[5][d[2]] ^ t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^
                                     t[1][d[6]] ^ t[0][d[7]]);
  }
  for (; i < length; ++i)
    reg = static_cast<std::uint16_t>((reg >> 8) ^ crc16_rev[(reg ^ data[i]) & 0xFF]);
  return reg;
}

namespace {

// Interleaves the given nibbles of LO and LE bit by bit, LO above LE: bit 2n+1 from LO,
// bit 2n from LE.
std::uint32_t interleave_nibbles(std::uint32_t lo, std::uint32_t le) {
  std::uint32_t out = 0;
  for (int n = 0; n < 4; ++n) out |= (((lo >> n) & 1) << (2 * n + 1)) | (((le >> n) & 1) << (2 * n));
  return out;
}

}  // namespace

// Every bit of the code is a parity over a set of bits of the block, and the parity of a set
// of bytes is the parity of their XOR. So the bytes are XORed a word at a time: all of them,
// and for each of the index bits above the byte's place in its word those whose index has
// it set. The column bits are then the table entry of all bytes XORed, and each line bit the
// parity of the bytes whose index has that bit set.
std::uint32_t MurlFunc_CalculateEcc(const std::uint8_t* data, std::int32_t length) {
  if (length < 1) return 0x030000;
  constexpr std::int32_t kWordBytes = 8, kIndexWords = 256 / kWordBytes;
  std::uint64_t all = 0, by_word_bit[5] = {};
  const std::int32_t words = length / kWordBytes;
  std::int32_t w = 0;
  for (; words - w >= kIndexWords; w += kIndexWords) {
#pragma GCC unroll 32
    for (std::int32_t k = 0; k < kIndexWords; ++k) {
      std::uint64_t v;
      std::memcpy(&v, data + kWordBytes * (w + k), sizeof v);
      all ^= v;
      for (int bit = 0; bit < 5; ++bit)
        if ((k >> bit) & 1) by_word_bit[bit] ^= v;
    }
  }
  for (; w < words; ++w) {
    std::uint64_t v;
    std::memcpy(&v, data + kWordBytes * w, sizeof v);
    all ^= v;
    for (int bit = 0; bit < 5; ++bit)
      by_word_bit[bit] ^= v & (0u - static_cast<std::uint64_t>((w >> bit) & 1));
  }
  // The index bits within a word select bytes of it (little-endian: byte i is bits 8i..8i+7).
  constexpr std::uint64_t kByteBit[3] = {0xFF00FF00FF00FF00u, 0xFFFF0000FFFF0000u,
                                         0xFFFFFFFF00000000u};
  std::uint32_t line_odd = 0;
  for (int bit = 0; bit < 3; ++bit)
    line_odd |= static_cast<std::uint32_t>(std::popcount(all & kByteBit[bit]) & 1) << bit;
  for (int bit = 0; bit < 5; ++bit)
    line_odd |= static_cast<std::uint32_t>(std::popcount(by_word_bit[bit]) & 1) << (bit + 3);
  std::uint32_t odd_rows = std::popcount(all) & 1;
  std::uint32_t folded = 0;
  for (int i = 0; i < kWordBytes; ++i) folded ^= (all >> (8 * i)) & 0xFF;
  // The bytes after the last whole word.
  for (std::int32_t j = words * kWordBytes; j < length; ++j) {
    const std::uint32_t odd = ecc_table[data[j]] >> 6;
    folded ^= data[j];
    line_odd ^= static_cast<std::uint32_t>(j) & 0xFF & (0u - odd);
    odd_rows ^= odd;
  }
  const std::uint32_t columns = ecc_table[folded];
  // line_even sums the inverted indices of the odd rows: line_odd, inverted when their count
  // is odd.
  const std::uint32_t line_even = line_odd ^ (0xFFu & (0u - odd_rows));
  const std::uint32_t a = interleave_nibbles(line_odd >> 4, line_even >> 4);
  const std::uint32_t b = interleave_nibbles(line_odd & 0xF, line_even & 0xF);
  const std::uint32_t d = ((columns & 0x3F) << 2) | 0x03;
  return a | (b << 8) | (d << 16);
}

}  // namespace tavik
