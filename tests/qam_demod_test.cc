// decode_qam: one value per 8-frame cycle, judged at the cycle's even positions.
#include "decoder/qam_demod.h"

#include <gtest/gtest.h>

#include <array>

#include "encoder/encoder_context.h"
#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::concat;
using test::qam_values;
using test::Samples;

// The symbol codes in the cases below run from 0 to 7 in each half of a byte, so 0xEE cannot be
// mistaken for one of them.
constexpr std::uint8_t kUntouched = 0xEE;

// Demodulates interleaved stereo samples into a buffer of frame_count / 8 bytes plus one
// guard byte that must stay untouched.
Bytes demodulate(std::span<const std::int16_t> interleaved) {
  // A frame is two samples, and frames short of a whole cycle yield no value: 15 frames give one
  // byte, with the guard at out[1].
  const std::size_t frames = interleaved.size() / 2;
  Bytes out(frames / 8 + 1, kUntouched);
  const std::int32_t n =
      decode_qam(interleaved.data(), static_cast<std::int32_t>(frames), out.data());
  EXPECT_EQ(static_cast<std::size_t>(n), frames / 8);
  EXPECT_EQ(out.back(), kUntouched) << "wrote past frame_count / 8";
  out.resize(frames / 8);
  return out;
}

TEST(DecodeQam, OneValuePerWholeCycleAndSilenceIsZero) {
  for (int cycles : {1, 3}) {
    // Up to 7 leftover frames must not add a value: 3 cycles and 7 frames are 31 frames, and 31 /
    // 8 is still 3.
    for (int rest = 0; rest < 8; ++rest) {
      SCOPED_TRACE(testing::Message() << cycles << " cycles and " << rest << " frames");
      const Samples silence(static_cast<std::size_t>(2 * (8 * cycles + rest)), 0);
      EXPECT_EQ(demodulate(silence), Bytes(static_cast<std::size_t>(cycles), 0x00));
    }
  }
}

// One channel's cycle given by its samples at positions 0, 2, 4 and 6; the odd positions
// hold a large value that must not matter.
struct CycleCase {
  const char* name;
  std::array<std::int16_t, 4> even;
  int symbol;
};

// Code 0 is expected for silence and also for cycles that match none of the seven symbols. Rows
// that differ in one sample pin down a threshold. At position 4, -1 x -32767 >> 15 is 0, so -1 is
// not negative there while 1 is. At position 2, 15813 scales to 15812, whose square is 250 019
// 344, above the limit; 15812 scales to 15811, whose square is 249 987 721, below it.
constexpr CycleCase kCycleCases[] = {
    {"symbol 1", {0, 20000, 100, -20000}, 1},
    {"symbol 2", {0, 100, 0, -100}, 2},
    {"symbol 3", {0, 100, -20000, -100}, 3},
    {"symbol 4", {0, -100, 0, 100}, 4},
    {"symbol 5", {0, -20000, 0, 20000}, 5},
    {"symbol 6", {0, -100, 100, 100}, 6},
    {"symbol 7", {0, -100, 20000, 100}, 7},
    {"silence: class 1 everywhere", {0, 0, 0, 0}, 0},
    {"only bit 0 of the first class counts", {-20000, 100, 0, -100}, 2},
    // The products are shifted arithmetically: 1 x -32767 >> 15 is -1, a negative class.
    {"1 at position 4 reads as negative", {0, 100, 1, -100}, 0},
    {"-1 at position 4 reads as zero", {0, 100, -1, -100}, 2},
    // 1 x 32767 >> 15 is 0 at position 2, so that position is judged from C: class 1.
    {"1 at position 2 gives class 1", {0, 1, 0, -100}, 0},
    // 15813 gives 15812, the smallest magnitude whose square passes 250 000 000.
    {"15813 at position 2 is large", {0, 15813, 100, -20000}, 1},
    {"15812 at position 2 is small", {0, 15812, 100, -20000}, 0},
};

Samples stereo_cycle(const std::array<std::int16_t, 4>& left,
                     const std::array<std::int16_t, 4>& right) {
  // Sixteen samples are 8 stereo frames. Index 4 * p is the left sample of frame 2 * p and the
  // next index its right one, so p = 3 fills 12 and 13, the pair of frame 6. Odd frames keep
  // 31000.
  Samples frames(16, 31000);
  for (int p = 0; p < 4; ++p) {
    frames[static_cast<std::size_t>(4 * p)] = left[static_cast<std::size_t>(p)];
    frames[static_cast<std::size_t>(4 * p + 1)] = right[static_cast<std::size_t>(p)];
  }
  return frames;
}

TEST(DecodeQam, CycleClassesAndCodes) {
  constexpr std::array<std::int16_t, 4> kSilent = {0, 0, 0, 0};
  for (const CycleCase& c : kCycleCases) {
    SCOPED_TRACE(c.name);
    // The left channel's code goes in the high half of the byte and the right channel's in the low
    // half: symbol 5 gives 0x50 here and 0x05 below. The silent channel must stay 0, so neither
    // channel may affect the other.
    EXPECT_EQ(demodulate(stereo_cycle(c.even, kSilent)),
              Bytes{static_cast<std::uint8_t>(c.symbol << 4)});
    EXPECT_EQ(demodulate(stereo_cycle(kSilent, c.even)),
              Bytes{static_cast<std::uint8_t>(c.symbol)});
  }
}

void append(Bytes& values, std::uint8_t value, std::size_t count) {
  values.insert(values.end(), count, value);
}

// The values a block sends: start mark, channel info, then its data cycles.
void append_block(Bytes& values, const Bytes& block_bits) {
  values.push_back(kQamStartMark);
  values.push_back(kQamChannelInfo);
  const Bytes data = qam_values(block_bits);
  values.insert(values.end(), data.begin(), data.end());
}

// Appends the CRC of covered, low byte first: 0x1234 goes out as 0x34, 0x12. The two arguments
// differ because the marker and the ECC are sent but not covered by the CRC.
Bytes with_crc(Bytes bytes, std::span<const std::uint8_t> covered) {
  const std::uint16_t crc =
      MurlFunc_CRC16_nrm(covered.data(), static_cast<std::int32_t>(covered.size()));
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

TEST(DecodeQam, EncoderSignalGivesBackTheSymbolsSent) {
  Bytes image = base_image(16384);
  // Blocks 5 and 6 each repeat a single byte, so they take the short fill form, one directly after
  // the other.
  std::fill(image.begin() + 5 * kBlockBytes, image.begin() + 6 * kBlockBytes, 0x00);
  std::fill(image.begin() + 6 * kBlockBytes, image.begin() + 7 * kBlockBytes, 0x5A);
  const test::Signal signal = test::encoder_signal(image, "Pello");
  ASSERT_EQ(signal.channel_count, channel_count_of(LineKind::kQam));

  Bytes header(kMagic.begin(), kMagic.end());
  const Bytes fields = {0xB8, 0x33, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00,
                        0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  header.insert(header.end(), fields.begin(), fields.end());

  Bytes expected;
  append(expected, kQamGap, kQamOpeningGapCycles);
  append_block(expected, with_crc(concat({Bytes{kDataMarker}, header}), header));
  append(expected, kQamGap, kQamHeaderGapCycles);
  for (std::size_t offset = 0; offset < image.size(); offset += kBlockBytes) {
    // Block gaps go only between blocks: the header gap precedes the first one and the final gap
    // follows the last.
    if (offset != 0) append(expected, kQamGap, kQamBlockGapCycles);
    const std::span<const std::uint8_t> block(image.data() + offset, kBlockBytes);
    if (is_fill_block(block.data()) != 0) {
      // A fill block carries its byte and the complement, 0x5A with 0xA5, and neither ECC nor CRC.
      append_block(expected, Bytes{kFillMarker, block[0], static_cast<std::uint8_t>(~block[0])});
      continue;
    }
    const std::uint32_t ecc = MurlFunc_CalculateEcc(block.data(), kBlockBytes);
    const Bytes ecc_bytes = {static_cast<std::uint8_t>(ecc), static_cast<std::uint8_t>(ecc >> 8),
                             static_cast<std::uint8_t>(ecc >> 16)};
    append_block(expected, with_crc(concat({Bytes{kDataMarker}, block, ecc_bytes}), block));
  }
  append(expected, kQamGap, kQamFinalGapCycles);

  const Bytes values = demodulate(signal.samples);
  // Comparing inside ASSERT_TRUE reports the first difference instead of printing both long
  // vectors, and stops before the indexing below if the lengths differ.
  ASSERT_TRUE(values == expected) << test::first_difference(values, expected);
  // Known symbols: every data block opens with (1, 5), the low six bits of 0xA9; a fill
  // block of 0x00 is (6, 1), (1, 0), (0, 6), (7, 7), one of 0x5A (6, 1), (1, 5), (5, 2), (1, 5).
  const std::size_t block0 = kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles;
  EXPECT_EQ(values[block0 + kQamBlockHeadCycles], 0x15);
  // Skips data blocks 0 to 4, each with the gap after it, and lands on the start mark of block 5.
  const std::size_t fill0 = block0 + 5 * (kQamDataBlockCycles + kQamBlockGapCycles);
  // Two head values, then the 24 bits of marker, byte and complement as eight 3-bit codes, lowest
  // bits first, two to a value. The code 6 in 0x06 straddles two bytes: the last bit of 0x00 and
  // the first two of 0xFF make 110.
  EXPECT_EQ(Bytes(values.begin() + fill0, values.begin() + fill0 + 6),
            (Bytes{0x55, 0x01, 0x61, 0x10, 0x06, 0x77}));
  const std::size_t fill5a = fill0 + kQamFillBlockCycles + kQamBlockGapCycles;
  EXPECT_EQ(Bytes(values.begin() + fill5a + kQamBlockHeadCycles,
                  values.begin() + fill5a + kQamFillBlockCycles),
            (Bytes{0x61, 0x15, 0x52, 0x15}));
}

TEST(DecodeQam, SignalOneFrameOffTheGridDecodesDifferently) {
  const test::Signal signal = test::encoder_signal(base_image(16384), "Mosk");
  const Bytes on_grid = demodulate(signal.samples);
  // Two samples are one stereo frame, so left and right stay in place while each cycle's even
  // positions fall on what were odd ones.
  const Bytes off_grid = demodulate(std::span(signal.samples).subspan(2));
  // Value 100 lies in a gap when on the grid, which makes it a fixed point to compare with.
  ASSERT_EQ(on_grid[100], kQamGap);
  EXPECT_NE(off_grid[100], kQamGap);
  EXPECT_NE(Bytes(off_grid.begin(), off_grid.begin() + 20000),
            Bytes(on_grid.begin(), on_grid.begin() + 20000));
}

}  // namespace
}  // namespace tavik
