// The FSK byte writer: the two bit waveforms sample by sample, and every byte value.
#include "signal/fsk_bits.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace tavik {
namespace {

// Literal copies, independent of bit1_table and bit0_table, so a change to either table fails
// Waveforms instead of shifting the expectation with it. A 1 bit is 5 positive then 5 negative
// samples, a 0 bit 10 and 10.
const std::vector<std::int16_t> kBit1 = {28672,  32767,  32767,  32767,  10752,
                                         -28672, -32767, -32767, -32767, -10752};
const std::vector<std::int16_t> kBit0 = {28672,  32767,  32767,  32767,  32767,  32767,  32767,
                                         32767,  32767,  10752,  -28672, -32767, -32767, -32767,
                                         -32767, -32767, -32767, -32767, -32767, -10752};

TEST(FskBitTables, Waveforms) {
  EXPECT_EQ(std::vector<std::int16_t>(bit1_table.begin(), bit1_table.end()), kBit1);
  EXPECT_EQ(std::vector<std::int16_t>(bit0_table.begin(), bit0_table.end()), kBit0);
}

// Writes value into a buffer with guard samples behind it; returns what was written.
struct Written {
  std::vector<std::int16_t> samples;
  std::int32_t counter;
  std::ptrdiff_t advance;
  bool guard_intact;
};
// The counter parameter is a local copy that the call adds to, so Written.counter includes the
// starting value while advance does not; the two agree only for a start of 0.
Written write_byte(std::int32_t value, std::int32_t counter) {
  constexpr std::int16_t kGuard = 0x1234;
  std::vector<std::int16_t> buffer(kFskMaxByteSamples + 16, kGuard);
  std::int16_t* cursor = buffer.data();
  MurlTavik_FSK_Byte(value, &cursor, &counter);
  Written w{{}, counter, cursor - buffer.data(), true};
  w.samples.assign(buffer.data(), cursor);
  // Starts at the cursor, so after a short byte the unused part of its room must be untouched too,
  // not just the 16 extra samples.
  for (const std::int16_t* p = cursor; p != buffer.data() + buffer.size(); ++p)
    w.guard_intact = w.guard_intact && *p == kGuard;
  return w;
}

TEST(FskByte, EveryValueIsItsBitsLeastSignificantFirst) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    std::vector<std::int16_t> expected;
    for (int bit = 0; bit < 8; ++bit) {
      const std::vector<std::int16_t>& wave = (value >> bit) & 1 ? kBit1 : kBit0;
      expected.insert(expected.end(), wave.begin(), wave.end());
    }
    const Written w = write_byte(value, 0);
    EXPECT_EQ(w.samples, expected);
    EXPECT_EQ(w.counter, w.advance);
    // Eight short cycles take 80 samples and each 0 bit adds 10: 0xA9 has four 0 bits, so 80 + 40
    // = 120. std::popcount accepts only unsigned types, hence the cast.
    EXPECT_EQ(w.counter, 80 + 10 * (8 - std::popcount(static_cast<unsigned>(value))));
    EXPECT_EQ(fsk_byte_samples(value), w.counter);
    EXPECT_TRUE(w.guard_intact) << "wrote past the byte";
  }
}

TEST(FskByte, TellingLengths) {
  const struct {
    int value, samples;
  } kCases[] = {{0xFF, 80}, {0x00, 160}, {0x01, 150}, {0x80, 150},
                {0x7F, 90}, {0xA9, 120}, {0x4E, 120}, {0x55, 120}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(write_byte(c.value, 0).counter, c.samples);
  }
  // 0x01: one short cycle first, then seven long ones.
  const Written low = write_byte(0x01, 0);
  EXPECT_EQ(std::vector<std::int16_t>(low.samples.begin(), low.samples.begin() + 10), kBit1);
  // The top bit goes out last, so the single short cycle of 0x80 ends the byte.
  const Written high = write_byte(0x80, 0);
  EXPECT_EQ(std::vector<std::int16_t>(high.samples.end() - 10, high.samples.end()), kBit1);
}

// The inputs differ from 0xFF or 0x00 only above bit 7; -1 has all bits set, so its low byte is
// 0xFF.
TEST(FskByte, OnlyTheLowByteCounts) {
  EXPECT_EQ(write_byte(0x1FF, 0).samples, write_byte(0xFF, 0).samples);
  EXPECT_EQ(write_byte(-1, 0).samples, write_byte(0xFF, 0).samples);
  EXPECT_EQ(write_byte(0x100, 0).samples, write_byte(0x00, 0).samples);
}

// Both calls share one cursor and one counter: 5 + 80 + 80 = 165, while the cursor moves only the
// 160 samples written.
TEST(FskByte, CounterIsAddedTo) {
  std::vector<std::int16_t> buffer(2 * kFskMaxByteSamples);
  std::int16_t* cursor = buffer.data();
  std::int32_t counter = 5;
  MurlTavik_FSK_Byte(0xFF, &cursor, &counter);
  MurlTavik_FSK_Byte(0xFF, &cursor, &counter);
  EXPECT_EQ(counter, 165);
  EXPECT_EQ(cursor - buffer.data(), 160);
}

}  // namespace
}  // namespace tavik
