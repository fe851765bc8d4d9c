// decode_fsk: bits from the lengths of half-waves alone, bytes on the grid of the last sync.
#include "decoder/fsk_demod.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"
#include "tests/fsk_line.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::concat;
using test::fsk_samples;
using test::Samples;

constexpr std::uint8_t kUntouched = 0xEE;

// Demodulates into a buffer of exactly count / 8 bytes plus one guard byte that must stay
// untouched.
Bytes demodulate(std::span<const std::int16_t> samples) {
  Bytes out(samples.size() / 8 + 1, kUntouched);
  const std::int32_t n =
      decode_fsk(samples.data(), static_cast<std::int32_t>(samples.size()), out.data());
  EXPECT_GE(n, 0);
  EXPECT_LE(static_cast<std::size_t>(n), samples.size() / 8);
  EXPECT_EQ(out.back(), kUntouched) << "wrote past count / 8";
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes rep(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// count cycles of a half-wave of high samples then one of low samples.
Samples square_wave(int high, int low, int cycles) {
  Samples samples;
  for (int c = 0; c < cycles; ++c) {
    samples.insert(samples.end(), static_cast<std::size_t>(high), 20000);
    samples.insert(samples.end(), static_cast<std::size_t>(low), -20000);
  }
  return samples;
}

Samples join(std::initializer_list<std::span<const std::int16_t>> parts) {
  Samples all;
  for (auto part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// count 1-bit cycles and nothing after them.
Samples one_bits(int count) {
  Samples samples;
  for (int i = 0; i < count; ++i)
    samples.insert(samples.end(), bit1_table.begin(), bit1_table.end());
  return samples;
}

const Samples kClosing = {bit1_table[0]};

TEST(DecodeFsk, CountOfZeroOrLessWritesNothing) {
  const Samples signal = fsk_samples(rep(0xFF, 8));
  for (std::int32_t count : {0, -1, -1000}) {
    SCOPED_TRACE(count);
    Bytes out(8, kUntouched);
    EXPECT_EQ(decode_fsk(signal.data(), count, out.data()), 0);
    EXPECT_EQ(out, Bytes(8, kUntouched));
  }
}

struct EmptyCase {
  const char* name;
  Samples samples;
};

TEST(DecodeFsk, SignalsThatGiveNoByte) {
  const EmptyCase cases[] = {
      {"all samples zero", Samples(10000, 0)},
      {"31 bits", join({one_bits(31), kClosing})},
      {"32 bits without the closing crossing", one_bits(32)},
      {"4-sample half-waves", square_wave(4, 4, 2000)},
      {"6-sample half-waves", square_wave(6, 6, 2000)},
      {"5- and 10-sample half-waves paired", square_wave(5, 10, 2000)},
      {"10- and 20-sample half-waves paired", square_wave(10, 20, 2000)},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(demodulate(c.samples), Bytes{});
  }
}

TEST(DecodeFsk, FirstByteAtTheThirtySecondBit) {
  EXPECT_EQ(demodulate(join({one_bits(32), kClosing})), Bytes{0xFF});
  EXPECT_EQ(demodulate(join({one_bits(39), kClosing})), Bytes{0xFF});
  EXPECT_EQ(demodulate(join({one_bits(40), kClosing})), (Bytes{0xFF, 0xFF}));
}

// Half-waves of other lengths in front of 40 good bits add no bit of their own: the stream
// is the two bytes of the 40 bits.
TEST(DecodeFsk, OtherHalfWaveLengthsFormNoBits) {
  const EmptyCase cases[] = {
      {"4 samples", square_wave(4, 4, 300)},
      {"6 samples", square_wave(6, 6, 300)},
      {"5 and 10 samples", square_wave(5, 10, 300)},
      {"9 and 11 samples", square_wave(9, 11, 300)},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(demodulate(join({c.samples, one_bits(40), kClosing})), (Bytes{0xFF, 0xFF}));
  }
}

// Only the low eight bits of (4 << 4 | 21) are compared: 0x55, a 1 bit.
TEST(DecodeFsk, TwentyOneSamplesAfterFourCountAsOneBit) {
  const Samples odd = join({Samples(4, 20000), Samples(21, -20000)});
  EXPECT_EQ(demodulate(join({one_bits(31), odd, kClosing})), Bytes{0xFF});
  const Samples other = join({Samples(4, 20000), Samples(20, -20000)});
  EXPECT_EQ(demodulate(join({one_bits(31), other, kClosing})), Bytes{});
}

TEST(DecodeFsk, ZeroSamplesAnywhereChangeNothing) {
  const Bytes line = concat({rep(0xFF, 10), Bytes{0x7F, 0xA9}, base_image(40), rep(0xFF, 4),
                             Bytes{0x7F, 0x4E, 0x00, 0xFF}, rep(0xFF, 3)});
  const Samples clean = fsk_samples(line);
  const Bytes expected = demodulate(clean);
  ASSERT_EQ(expected, Bytes(line.begin() + 3, line.end()));

  struct ZeroCase {
    const char* name;
    std::function<bool(std::size_t)> zero_before;  // insert a zero before sample i
  };
  const ZeroCase cases[] = {
      {"before the first sample", [](std::size_t i) { return i == 0; }},
      {"before every sample", [](std::size_t) { return true; }},
      {"inside half-waves", [](std::size_t i) { return i % 10 == 3; }},
      {"at every seventh sample", [](std::size_t i) { return i % 7 == 0; }},
  };
  for (const ZeroCase& c : cases) {
    SCOPED_TRACE(c.name);
    Samples zeroed;
    for (std::size_t i = 0; i < clean.size(); ++i) {
      if (c.zero_before(i)) zeroed.insert(zeroed.end(), 3, 0);
      zeroed.push_back(clean[i]);
    }
    zeroed.insert(zeroed.end(), 500, 0);
    EXPECT_EQ(demodulate(zeroed), expected);
  }
}

// An image with erased-flash padding whose bytes 0xFF 0xFF 0x52 0x01 form the sync pattern
// one bit off the byte grid: inside a frame that must pass unchanged.
Bytes image_with_shifted_sync() {
  Bytes image = base_image(16384);
  std::fill(image.begin() + 4000, image.begin() + 4100, 0xFF);
  image[4100] = 0x52;
  image[4101] = 0x01;
  return image;
}

TEST(DecodeFsk, EncoderSignalGivesTheLineLessItsFirstThreeAndLastByte) {
  struct ImageCase {
    const char* name;
    Bytes image;
  };
  const ImageCase cases[] = {{"plain image", base_image(16384)},
                             {"shifted sync in erased flash", image_with_shifted_sync()}};
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Signal signal = test::encoder_signal(c.image, "Fenwa");
    const test::FskLine line = test::read_fsk_line(signal.samples);
    ASSERT_TRUE(line.exact);
    constexpr std::size_t kLeadIn = kFskLeadInIdleBytes, kLeadOut = kFskLeadOutIdleBytes;
    ASSERT_EQ(Bytes(line.bytes.begin(), line.bytes.begin() + kLeadIn + 1),
              concat({rep(kFskIdle, kLeadIn), Bytes{kFskFrameStart}}));
    const Bytes stream = demodulate(signal.samples);
    ASSERT_EQ(stream.size(), line.bytes.size() - 4);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + kLeadIn - 3), rep(kFskIdle, kLeadIn - 3));
    EXPECT_EQ(stream[kLeadIn - 3], kFskFrameStart);
    EXPECT_EQ(stream[kLeadIn - 2], kDataMarker);
    EXPECT_EQ(Bytes(stream.end() - (kLeadOut - 1), stream.end()), rep(kFskIdle, kLeadOut - 1));
    EXPECT_TRUE(stream == Bytes(line.bytes.begin() + 3, line.bytes.end() - 1))
        << test::first_difference(stream, Bytes(line.bytes.begin() + 3, line.bytes.end() - 1));
  }
}

TEST(DecodeFsk, ExtraBitInTheLeadInAddsOneIdleByte) {
  const test::Signal signal = test::encoder_signal(base_image(16384), "Durn");
  const Bytes stream = demodulate(signal.samples);
  // A byte boundary inside the lead-in.
  const std::size_t at = kFskLeadInIdleBytes / 2 * fsk_byte_samples(kFskIdle);
  Samples longer = signal.samples;
  longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at), bit1_table.begin(),
                bit1_table.end());
  const Bytes shifted = demodulate(longer);
  EXPECT_TRUE(shifted == concat({Bytes{0xFF}, stream}))
      << test::first_difference(shifted, concat({Bytes{0xFF}, stream}));
}

TEST(DecodeFsk, SyncBeforeAnyByteTakesTheFirstTwoPlaces) {
  for (std::uint8_t marker : {0xA9, 0x4E}) {
    SCOPED_TRACE(marker);
    const Bytes line = {0xFF, 0xFF, 0x7F, marker, 0x11, 0x22, 0x33};
    EXPECT_EQ(demodulate(fsk_samples(line)), (Bytes{0x7F, marker, 0x11, 0x22, 0x33}));
  }
}

// A frame whose payload holds the sync pattern four bits off its byte grid, 32 bytes 0x11 to
// 0x44 behind it on that shifted grid. payload_bytes bytes of the frame come before it.
struct ShiftedSyncLine {
  Bytes line;
  std::size_t pattern_start;  // line index of the first byte holding pattern bits
};

ShiftedSyncLine shifted_sync_line(std::size_t payload_bytes) {
  const Bytes head = concat({rep(0xFF, 8), Bytes{0x7F, 0xA9}});
  std::vector<std::uint8_t> bits = test::bits_of(concat({head, base_image(payload_bytes)}));
  const std::uint8_t junk[] = {0, 1, 1, 0};
  bits.insert(bits.end(), std::begin(junk), std::end(junk));
  const std::vector<std::uint8_t> tail =
      test::bits_of(Bytes{0xFF, 0xFF, 0x7F, 0xA9, 0x11, 0x22, 0x33, 0x44});
  bits.insert(bits.end(), tail.begin(), tail.end());
  bits.insert(bits.end(), 4 + 16, 1);  // back on the byte grid, then two idle bytes
  return {test::pack_bits(bits), head.size() + payload_bytes};
}

TEST(DecodeFsk, ShiftedSyncSoonAfterAFrameStartIsPayload) {
  // The shifted pattern completes with 4 + payload bytes emitted since the frame's marker:
  // one short of the guard.
  const ShiftedSyncLine s = shifted_sync_line(kSyncGuardBytes - 5);
  EXPECT_EQ(demodulate(fsk_samples(s.line)), Bytes(s.line.begin() + 3, s.line.end()));
}

TEST(DecodeFsk, ShiftedSyncLongAfterAFrameStartRealigns) {
  // The guard's bytes after the frame's marker the pattern is a new frame start.
  const ShiftedSyncLine s = shifted_sync_line(kSyncGuardBytes - 4);
  const Bytes before(s.line.begin() + 3,
                     s.line.begin() + static_cast<std::ptrdiff_t>(s.pattern_start) + 3);
  const Bytes expected = concat({before, Bytes{0x7F, 0xA9, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF}});
  EXPECT_EQ(demodulate(fsk_samples(s.line)), expected);
}

TEST(DecodeFsk, ShiftedSyncBeforeAnyFrameIsTaken) {
  // No sync has been taken yet: the shifted pattern realigns at once.
  std::vector<std::uint8_t> bits = test::bits_of(rep(0xFF, 8));
  bits.insert(bits.end(), {0, 1, 1, 0, 0, 1, 1});
  const std::vector<std::uint8_t> tail = test::bits_of(Bytes{0xFF, 0xFF, 0x7F, 0xA9, 0x5A, 0x3C});
  bits.insert(bits.end(), tail.begin(), tail.end());
  bits.push_back(1);
  const Bytes line = test::pack_bits(bits);
  const Bytes stream = demodulate(fsk_samples(line));
  ASSERT_GE(stream.size(), 4u);
  EXPECT_EQ(Bytes(stream.end() - 4, stream.end()), (Bytes{0x7F, 0xA9, 0x5A, 0x3C}));
}

}  // namespace
}  // namespace tavik
