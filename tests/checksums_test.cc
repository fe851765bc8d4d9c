// Known answers of both CRC-16 variants and of the 256-byte Hamming code, and the property
// the code exists for: every single-bit error shows up as its own position pattern.
#include "signal/checksums.h"

#include <gtest/gtest.h>

#include <bit>
#include <string_view>
#include <vector>

#include "tests/test_support.h"

namespace tavik {
namespace {

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}
std::int32_t length(std::string_view text) { return static_cast<std::int32_t>(text.size()); }

struct CrcCase {
  std::string_view name, input;
  std::uint16_t nrm, rev;
};
constexpr CrcCase kCrcCases[] = {
    {"empty", "", 0xFFFF, 0xFFFF},
    {"check digits", "123456789", 0x29B1, 0x6F91},
    {"single zero byte", std::string_view("\0", 1), 0xE1F0, 0x0F87},
    {"abc", "abc", 0x514A, 0x61DA},
};

TEST(Crc16, KnownAnswers) {
  for (const CrcCase& c : kCrcCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MurlFunc_CRC16_nrm(bytes(c.input), length(c.input)), c.nrm);
    EXPECT_EQ(MurlFunc_CRC16_rev(bytes(c.input), length(c.input)), c.rev);
  }
}

TEST(Crc16, WholeBlocks) {
  const std::vector<std::uint8_t> zeros(1024, 0x00), ones(1024, 0xFF);
  EXPECT_EQ(MurlFunc_CRC16_nrm(zeros.data(), 256), 0x41E8);
  EXPECT_EQ(MurlFunc_CRC16_rev(zeros.data(), 1024), 0xF6ED);
  EXPECT_EQ(MurlFunc_CRC16_rev(ones.data(), 1024), 0xD7EE);
}

// Every length and start, against the plain one-byte-at-a-time register update.
TEST(Crc16, AnyLengthMatchesTheBytewiseRegister) {
  const std::vector<std::uint8_t> data = test::base_image(300);
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t n = 0; start + n <= data.size(); ++n) {
      std::uint16_t nrm = 0xFFFF, rev = 0xFFFF;
      for (std::size_t k = start; k < start + n; ++k) {
        nrm = static_cast<std::uint16_t>((nrm << 8) ^ crc16_nrm[(nrm >> 8) ^ data[k]]);
        rev = static_cast<std::uint16_t>((rev >> 8) ^ crc16_rev[(rev ^ data[k]) & 0xFF]);
      }
      const auto length = static_cast<std::int32_t>(n);
      ASSERT_EQ(MurlFunc_CRC16_nrm(data.data() + start, length), nrm) << start << " " << n;
      ASSERT_EQ(MurlFunc_CRC16_rev(data.data() + start, length), rev) << start << " " << n;
    }
  }
}

TEST(Crc16, LengthBelowOneReadsNothing) {
  for (std::int32_t n : {0, -1, -1024}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(MurlFunc_CRC16_nrm(nullptr, n), 0xFFFF);
    EXPECT_EQ(MurlFunc_CRC16_rev(nullptr, n), 0xFFFF);
    EXPECT_EQ(MurlFunc_CalculateEcc(nullptr, n), 0x030000u);
  }
}

TEST(ChecksumTables, TellingEntries) {
  EXPECT_EQ(crc16_nrm[1], 0x1021);
  EXPECT_EQ(crc16_nrm[128], 0x9188);
  EXPECT_EQ(crc16_nrm[255], 0x1EF0);
  EXPECT_EQ(crc16_rev[1], 0x1189);
  EXPECT_EQ(crc16_rev[128], 0x8408);
  EXPECT_EQ(crc16_rev[255], 0x0F78);
  const std::uint8_t first_ecc[8] = {0x00, 0x55, 0x56, 0x03, 0x59, 0x0C, 0x0F, 0x5A};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ecc_table[i], first_ecc[i]) << "entry " << i;
  EXPECT_EQ(ecc_table[255], 0x00);
}

TEST(ChecksumTables, EccEntriesAreColumnParities) {
  // Bits 0-5: CP0..CP5 over these bits of the value; bit 6: the whole byte; bit 7: never.
  const unsigned masks[7] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0, 0xFF};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned expected = 0;
    for (int bit = 0; bit < 7; ++bit) expected |= (std::popcount(v & masks[bit]) & 1u) << bit;
    EXPECT_EQ(ecc_table[v], expected) << "value " << v;
  }
}

// Code bytes A (bits 0-7), B (bits 8-15) and D (bits 16-23) of a 256-byte block.
struct EccCase {
  const char* name;
  int index;  // where value goes into a block of zeros; -1: the values 0..255 in order
  std::uint8_t value;
  std::uint32_t code;
};
constexpr EccCase kEccCases[] = {
    {"all zero", 0, 0x00, 0x030000},
    {"0x01 at index 0", 0, 0x01, 0x575555},
    {"0x01 at index 255", 255, 0x01, 0x57AAAA},
    {"0x80 at index 0", 0, 0x80, 0xAB5555},
    {"values 0 to 255", -1, 0, 0x030000},
};

TEST(Ecc, KnownAnswers) {
  for (const EccCase& c : kEccCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> block(256, 0x00);
    if (c.index < 0) {
      for (int i = 0; i < 256; ++i) block[i] = static_cast<std::uint8_t>(i);
    } else {
      block[c.index] = c.value;
    }
    EXPECT_EQ(MurlFunc_CalculateEcc(block.data(), 256), c.code);
  }
  const std::vector<std::uint8_t> erased(256, 0xFF);
  EXPECT_EQ(MurlFunc_CalculateEcc(erased.data(), 256), 0x030000u) << "nothing is inverted";
}

TEST(Ecc, ShortBlockCountsAsZeroPadded) {
  const std::uint8_t one = 0x01;
  EXPECT_EQ(MurlFunc_CalculateEcc(&one, 1), 0x575555u);
  const std::vector<std::uint8_t> image = test::base_image(100);
  std::vector<std::uint8_t> padded = image;
  padded.resize(256, 0x00);
  EXPECT_EQ(MurlFunc_CalculateEcc(image.data(), 100), MurlFunc_CalculateEcc(padded.data(), 256));
}

// The code byte by byte as its rows and columns define it: each byte adds its column parities,
// and a byte of odd parity adds its index (mod 256) to the odd lines and the index inverted
// to the even ones. Any length, whole words or not, and past 256 bytes, where indices wrap.
TEST(Ecc, SameAsByteByByteAtAnyLength) {
  const std::vector<std::uint8_t> data = test::base_image(700);
  for (std::int32_t n = 1; n <= 700; ++n) {
    std::uint32_t columns = 0, odd = 0, even = 0;
    for (std::int32_t j = 0; j < n; ++j) {
      columns ^= ecc_table[data[j]];
      if (std::popcount(data[j]) & 1) {
        odd ^= j & 0xFF;
        even ^= ~j & 0xFF;
      }
    }
    std::uint32_t a = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
      a |= ((odd >> (4 + i)) & 1) << (2 * i + 1) | ((even >> (4 + i)) & 1) << (2 * i);
      b |= ((odd >> i) & 1) << (2 * i + 1) | ((even >> i) & 1) << (2 * i);
    }
    const std::uint32_t expected = a | b << 8 | ((columns & 0x3F) << 2 | 3) << 16;
    ASSERT_EQ(MurlFunc_CalculateEcc(data.data(), n), expected) << n << " bytes";
  }
}

TEST(Ecc, EverySingleBitErrorGivesItsPosition) {
  // Flipping bit b of byte j changes the line parities by j (odd) and NOT j (even), paired
  // bit by bit odd above even in A and B, and the column parities by those of bit b in D.
  const std::vector<std::uint8_t> block = test::base_image(256);
  const std::uint32_t code = MurlFunc_CalculateEcc(block.data(), 256);
  for (unsigned j = 0; j < 256; ++j) {
    std::uint32_t lines = 0;
    for (int n = 0; n < 8; ++n)
      lines |= ((j >> n) & 1u) << (2 * n + 1) | ((~j >> n) & 1u) << (2 * n);
    const std::uint32_t line_bits = (lines >> 8) | (lines & 0xFF) << 8;  // A holds the high half
    for (unsigned b = 0; b < 8; ++b) {
      const std::uint32_t columns =
          (b & 1 ? 0x02u : 0x01u) | (b & 2 ? 0x08u : 0x04u) | (b & 4 ? 0x20u : 0x10u);
      std::vector<std::uint8_t> damaged = block;
      damaged[j] ^= static_cast<std::uint8_t>(1u << b);
      ASSERT_EQ(code ^ MurlFunc_CalculateEcc(damaged.data(), 256), line_bits | columns << 18)
          << "byte " << j << " bit " << b;
    }
  }
}

}  // namespace
}  // namespace tavik
