// CRC-16 (both bit orders) and the 256-byte Hamming code.
#include "signal/checksums.h"

namespace tavik {

namespace {

// The register change of a byte followed by k zero bytes, k = 0..3: four bytes then take
// four independent lookups instead of a chain of four dependent ones.
using SliceTables = std::array<std::array<std::uint16_t, 256>, 4>;
constexpr SliceTables make_nrm_slices() {
  SliceTables t{};
  t[0] = crc16_nrm;
  for (int k = 1; k < 4; ++k)
    for (int x = 0; x < 256; ++x)
      t[k][x] = static_cast<std::uint16_t>((t[k - 1][x] << 8) ^ crc16_nrm[t[k - 1][x] >> 8]);
  return t;
}
constexpr SliceTables make_rev_slices() {
  SliceTables t{};
  t[0] = crc16_rev;
  for (int k = 1; k < 4; ++k)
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
  for (; length - i >= 4; i += 4)
    reg = static_cast<std::uint16_t>(kNrmSlices[3][(reg >> 8) ^ data[i]] ^
                                     kNrmSlices[2][(reg & 0xFF) ^ data[i + 1]] ^
                                     kNrmSlices[1][data[i + 2]] ^ kNrmSlices[0][data[i + 3]]);
  for (; i < length; ++i)
    reg = static_cast<std::uint16_t>((reg << 8) ^ crc16_nrm[(reg >> 8) ^ data[i]]);
  return reg;
}

std::uint16_t MurlFunc_CRC16_rev(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t reg = 0xFFFF;
  std::int32_t i = 0;
  for (; length - i >= 4; i += 4)
    reg = static_cast<std::uint16_t>(kRevSlices[3][(reg & 0xFF) ^ data[i]] ^
                                     kRevSlices[2][(reg >> 8) ^ data[i + 1]] ^
                                     kRevSlices[1][data[i + 2]] ^ kRevSlices[0][data[i + 3]]);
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

std::uint32_t MurlFunc_CalculateEcc(const std::uint8_t* data, std::int32_t length) {
  if (length < 1) return 0x030000;
  std::uint32_t columns = 0, line_odd = 0, line_even = 0;
  for (std::int32_t j = 0; j < length; ++j) {
    const std::uint32_t t = ecc_table[data[j]];
    const std::uint32_t k = static_cast<std::uint32_t>(j) & 0xFF;
    columns ^= t;
    if (t & 0x40) {
      line_odd ^= k;
      line_even ^= ~k & 0xFF;
    }
  }
  const std::uint32_t a = interleave_nibbles(line_odd >> 4, line_even >> 4);
  const std::uint32_t b = interleave_nibbles(line_odd & 0xF, line_even & 0xF);
  const std::uint32_t d = ((columns & 0x3F) << 2) | 0x03;
  return a | (b << 8) | (d << 16);
}

}  // namespace tavik
