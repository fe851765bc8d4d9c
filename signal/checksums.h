// CRC-16 in both bit orders and the 256-byte line/column Hamming code, with the constant
// tables that drive them. Pure functions: no state, no allocation, no failure.
#pragma once

#include <array>
#include <cstdint>

namespace tavik {

constexpr std::array<std::uint16_t, 256> make_crc16_nrm_table() {
  std::array<std::uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    table[i] = reg;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> make_crc16_rev_table() {
  std::array<std::uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto reg = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      reg = static_cast<std::uint16_t>((reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1);
    table[i] = reg;
  }
  return table;
}

// The FSK frames' sum byte: the bytes added modulo 256.
inline std::uint8_t sum8(const std::uint8_t* p, int n) {
  std::uint8_t sum = 0;
  for (int k = 0; k < n; ++k) sum = static_cast<std::uint8_t>(sum + p[k]);
  return sum;
}

// Parity of the bits of v selected by mask.
constexpr int parity_of(int v, int mask) {
  int bits = v & mask;
  int p = 0;
  while (bits != 0) {
    p ^= bits & 1;
    bits >>= 1;
  }
  return p;
}

// Bits 0-5: column parities CP0..CP5; bit 6: parity of the whole byte; bit 7: 0.
constexpr std::array<std::uint8_t, 256> make_ecc_table() {
  constexpr int kColumnMasks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int entry = 0;
    for (int bit = 0; bit < 6; ++bit) entry |= parity_of(v, kColumnMasks[bit]) << bit;
    entry |= parity_of(v, 0xFF) << 6;
    table[v] = static_cast<std::uint8_t>(entry);
  }
  return table;
}

inline constexpr auto crc16_nrm = make_crc16_nrm_table();
inline constexpr auto crc16_rev = make_crc16_rev_table();
inline constexpr auto ecc_table = make_ecc_table();

static_assert(crc16_nrm[1] == 0x1021 && crc16_nrm[128] == 0x9188 && crc16_nrm[255] == 0x1EF0);
static_assert(crc16_rev[1] == 0x1189 && crc16_rev[128] == 0x8408 && crc16_rev[255] == 0x0F78);
static_assert(ecc_table[0] == 0x00 && ecc_table[1] == 0x55 && ecc_table[2] == 0x56 &&
              ecc_table[3] == 0x03 && ecc_table[4] == 0x59 && ecc_table[5] == 0x0C &&
              ecc_table[6] == 0x0F && ecc_table[7] == 0x5A && ecc_table[255] == 0x00);

// CRC-16/IBM-3740: MSB first, polynomial 0x1021, init 0xFFFF, no final XOR.
// A length below 1 gives 0xFFFF without reading data.
[[nodiscard]] std::uint16_t MurlFunc_CRC16_nrm(const std::uint8_t* data, std::int32_t length);

// CRC-16/MCRF4XX: LSB first, reflected polynomial 0x8408, init 0xFFFF, no final XOR.
[[nodiscard]] std::uint16_t MurlFunc_CRC16_rev(const std::uint8_t* data, std::int32_t length);

// Line/column parity Hamming code; low 24 bits: A | B << 8 | D << 16, nothing inverted.
// A length below 1 gives 0x030000 without reading data.
[[nodiscard]] std::uint32_t MurlFunc_CalculateEcc(const std::uint8_t* data, std::int32_t length);

}  // namespace tavik
