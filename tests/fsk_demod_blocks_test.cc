// decode_fsk takes samples 64 at a time and goes sample by sample only through blocks that
// hold a zero sample. Zero samples change nothing, so a signal gives the same stream however
// many zeros are scattered into it: with zeros everywhere every block goes the slow way,
// with none every block the fast way, and sparse zeros mix the two at random places.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/random_image.h"
#include "decoder/fsk_demod.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"

namespace tavik {
namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

Bytes demodulate(const Samples& samples) {
  Bytes out(samples.size() / 8 + 1, 0xEE);
  const std::int32_t n =
      decode_fsk(samples.data(), static_cast<std::int32_t>(samples.size()), out.data());
  EXPECT_EQ(out.back(), 0xEE) << "wrote past count / 8";
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Half-waves of random lengths, mostly the 5 and 10 of real bits, some of any length up to
// 40 (whose counts reach into the pattern's upper nibble), some made of a single sample.
Samples random_half_waves(std::uint64_t seed, std::size_t sample_count) {
  const Bytes r = random_image(seed, sample_count);
  Samples samples;
  bool positive = (r[0] & 1) != 0;
  for (std::size_t i = 1; samples.size() < sample_count; ++i) {
    const std::uint8_t b = r[i % r.size()];
    int length = (b & 3) == 0 ? 1 + (b >> 2) % 40 : ((b & 3) == 1 ? 10 : 5);
    for (int k = 0; k < length; ++k) {
      const auto level = static_cast<std::int16_t>(1 + r[(i + k) % r.size()] * 100);
      samples.push_back(positive ? level : static_cast<std::int16_t>(-level));
    }
    positive = !positive;
  }
  samples.resize(sample_count);
  return samples;
}

// The FSK signal of random bytes with a long idle lead-in, so that syncs and bytes appear.
Samples line_signal(std::uint64_t seed, std::size_t byte_count) {
  Bytes line(200, kFskIdle);
  line.push_back(kFskFrameStart);
  line.push_back(kDataMarker);
  const Bytes payload = random_image(seed, byte_count);
  line.insert(line.end(), payload.begin(), payload.end());
  line.insert(line.end(), 50, kFskIdle);
  Samples samples(line.size() * kFskMaxByteSamples);
  std::int16_t* cursor = samples.data();
  std::int32_t counter = 0;
  for (std::uint8_t b : line) MurlTavik_FSK_Byte(b, &cursor, &counter);
  samples.resize(static_cast<std::size_t>(counter));
  return samples;
}

// A zero before sample i wherever every(i) holds.
template <typename Every>
Samples with_zeros(const Samples& clean, Every every) {
  Samples out;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (every(i)) out.push_back(0);
    out.push_back(clean[i]);
  }
  return out;
}

void expect_zeros_change_nothing(const Samples& clean) {
  const Bytes expected = demodulate(clean);
  const Bytes r = random_image(99, clean.size());
  EXPECT_EQ(demodulate(with_zeros(clean, [](std::size_t i) { return i % 50 == 0; })), expected)
      << "a zero in nearly every block";
  EXPECT_EQ(demodulate(with_zeros(clean, [&](std::size_t i) { return r[i] == 0; })), expected)
      << "zeros at random places";
  EXPECT_EQ(demodulate(with_zeros(clean, [](std::size_t i) { return i % 64 == 63; })), expected)
      << "zeros on the block grid";
}

TEST(DecodeFskBlocks, RandomHalfWavesGiveTheSameStreamWithZerosAnywhere) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const Samples clean = random_half_waves(seed, 20000 + 37 * seed);
    ASSERT_FALSE(demodulate(clean).empty()) << "the signal should make some bytes";
    expect_zeros_change_nothing(clean);
  }
}

TEST(DecodeFskBlocks, LineSignalGivesTheSameStreamWithZerosAnywhere) {
  const Samples clean = line_signal(3, 600);
  const Bytes stream = demodulate(clean);
  ASSERT_GT(stream.size(), 600u);
  expect_zeros_change_nothing(clean);
}

TEST(DecodeFskBlocks, EveryLengthOfTheLastPartialBlock) {
  // The last block, of 0 to 63 samples, is taken by itself. Zeros give the decoder more room
  // (count / 8), so the clean stream is the start of the stream with zeros.
  const Samples clean = line_signal(5, 80);
  for (std::size_t count = 9000; count < 9000 + 2 * 64 + 3; ++count) {
    SCOPED_TRACE(count);
    const Samples head(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(count));
    const Bytes got = demodulate(head);
    ASSERT_FALSE(got.empty());
    Bytes expected = demodulate(with_zeros(head, [](std::size_t i) { return i % 3 == 0; }));
    ASSERT_GE(expected.size(), got.size());
    expected.resize(got.size());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tavik
