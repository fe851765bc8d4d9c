// Images through both built programs and back, and damaged signals: the rebuilt .bin, the
// messages and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/checksums.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/decoder_support.h"
#include "tests/fsk_line.h"
#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;

void set(Bytes& image, std::size_t from, std::size_t to, std::uint8_t value) {
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(from),
            image.begin() + static_cast<std::ptrdiff_t>(to), value);
}

Bytes zero_tail_image() {
  const test::ImageEdit zero_tail[] = {{16384, Bytes(16, 0x00)}};
  return test::edited(base_image(16400), zero_tail);
}

// Every other block a fill block, of values that are also the line's special bytes.
Bytes many_fill_blocks_image() {
  Bytes image = base_image(32768);
  const std::uint8_t values[] = {0x00, 0xFF, 0x55, 0x7F, 0xA9, 0x4E, 0x11, 0x01, 0xAA};
  for (std::size_t block = 0; block < 128; block += 2)
    set(image, block * kBlockBytes, (block + 1) * kBlockBytes,
        values[block / 2 % std::size(values)]);
  return image;
}

// Erased flash: blocks padded with 0xFF at their end, runs of 0xFF across block boundaries
// and whole erased blocks, and padding followed by 0x52 0x01, which forms the FSK sync
// pattern one bit off the byte grid.
Bytes erased_flash_image() {
  Bytes image = base_image(40960);
  for (std::size_t block = 0; block < 160; block += 5)
    set(image, block * kBlockBytes + 200, (block + 1) * kBlockBytes, 0xFF);
  set(image, 10 * kBlockBytes + 156, 11 * kBlockBytes + 100, 0xFF);
  set(image, 20 * kBlockBytes, 30 * kBlockBytes, 0xFF);
  set(image, 40 * kBlockBytes + 30, 40 * kBlockBytes + 120, 0xFF);
  image[40 * kBlockBytes + 120] = 0x52;
  image[40 * kBlockBytes + 121] = 0x01;
  set(image, 150 * kBlockBytes, 160 * kBlockBytes, 0xFF);
  return image;
}

// Every block begins with a frame start and a marker.
Bytes frame_start_blocks_image() {
  std::vector<test::ImageEdit> heads;
  for (std::size_t block = 0; block < 64; ++block)
    heads.push_back(
        {block * kBlockBytes, {kFskFrameStart, block % 2 == 0 ? kDataMarker : kFillMarker}});
  return test::edited(base_image(16384), heads);
}

// The magic at the start of the image and of a later block.
Bytes magic_first_image() {
  const test::ImageEdit edits[] = {{0, Bytes(kMagic.begin(), kMagic.end())},
                                   {4096, Bytes(kMagic.begin(), kMagic.end())}};
  return test::edited(base_image(16384), edits);
}

struct RoundTrip {
  const char* name;
  const char* device;
  Bytes (*image)();
};

// Each model at least once, each size class and each kind of content at least once per
// modulation; the largest FSK image only once, as it dominates the run time.
const RoundTrip kRoundTrips[] = {
    {"Fenwa_16384", "Fenwa", [] { return base_image(16384); }},
    {"Durn_16385", "Durn", [] { return base_image(16385); }},
    {"Kadrel_16400_zero_tail", "Kadrel", zero_tail_image},
    {"Ollis_131072", "Ollis", [] { return base_image(131072); }},
    {"Fenwa_266240", "Fenwa", [] { return base_image(266240); }},
    {"Durn_many_fill_blocks", "Durn", many_fill_blocks_image},
    {"Kadrel_all_zero", "Kadrel", [] { return Bytes(16384, 0x00); }},
    {"Ollis_erased_flash", "Ollis", erased_flash_image},
    {"Fenwa_frame_start_blocks", "Fenwa", frame_start_blocks_image},
    {"Durn_magic_first", "Durn", magic_first_image},
    {"Pello_16384", "Pello", [] { return base_image(16384); }},
    {"Zuvo_16385", "Zuvo", [] { return base_image(16385); }},
    {"Trell_16400_zero_tail", "Trell", zero_tail_image},
    {"Mosk_131072", "Mosk", [] { return base_image(131072); }},
    {"Pello_many_fill_blocks", "Pello", many_fill_blocks_image},
    {"Zuvo_all_zero", "Zuvo", [] { return Bytes(16384, 0x00); }},
    {"Trell_erased_flash", "Trell", erased_flash_image},
    {"Mosk_frame_start_blocks", "Mosk", frame_start_blocks_image},
    {"Pello_magic_first", "Pello", magic_first_image},
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, RebuildsTheImage) {
  const RoundTrip& c = GetParam();
  const Bytes image = c.image();
  const Bytes wav = test::encoded_wav(image, c.device);
  const bool qam = test::wav_header_of(wav).channel_count == channel_count_of(LineKind::kQam);
  const test::Decoded d = test::decode_wav(wav);
  Bytes expected = image;
  if (qam) expected.resize((image.size() + kBlockBytes - 1) / kBlockBytes * kBlockBytes, 0x00);
  EXPECT_EQ(d.run.exit_status, 0) << d.run.out;
  EXPECT_EQ(d.run.out.find("Bad"), std::string::npos) << d.run.out;
  char device_line[64];
  std::snprintf(device_line, sizeof device_line, "Size 0x%zx\n", image.size());
  EXPECT_NE(d.run.out.find(device_line), std::string::npos) << d.run.out;
  EXPECT_TRUE(d.bin == expected) << test::first_difference(d.bin, expected);
}

INSTANTIATE_TEST_SUITE_P(EveryModel, RoundTripTest, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                           return std::string(info.param.name);
                         });

std::string hex(unsigned v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, v);
  return text;
}

std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

// Damaged blocks keep their place: the .bin has the image's size and only the damaged block
// differs.
void expect_only_block_differs(const Bytes& bin, const Bytes& image, std::size_t block) {
  ASSERT_EQ(bin.size(), image.size());
  for (std::size_t b = 0; b * kBlockBytes < image.size(); ++b) {
    SCOPED_TRACE(b);
    const auto at = [&](std::size_t block) {
      return static_cast<std::ptrdiff_t>(block * kBlockBytes);
    };
    const bool same =
        std::equal(bin.begin() + at(b), bin.begin() + at(b + 1), image.begin() + at(b));
    EXPECT_EQ(same, b != block);
  }
}

// In one data byte of block 10, a 1 bit followed by a 0 bit trade places: the sample count
// and the frame length stay, the byte's value changes.
TEST(Damage, FskBlockReportsItsBadSumAndKeepsItsPlace) {
  const Bytes image = base_image(16384);
  const Bytes wav = test::encoded_wav(image, "Ollis");
  test::Samples samples = test::wav_samples(wav);
  const test::FskLine line = test::read_fsk_line(samples);
  ASSERT_TRUE(line.exact);

  constexpr std::size_t kBlock = 10;
  // Lead-in, header frame, idle run, then per data block its 262-byte frame and 43 idle bytes.
  const std::size_t frame_start = kFskLeadInIdleBytes + kFskHeaderLineBytes + kFskHeaderIdleBytes +
                                  kBlock * (kFskDataLineBytes + kFskBlockIdleBytes);
  ASSERT_EQ(line.bytes[frame_start], kFskFrameStart);
  std::size_t data = 0, bit = 0;
  for (data = 100; data < kBlockBytes; ++data) {
    const std::uint8_t v = image[kBlock * kBlockBytes + data];
    for (bit = 0; bit < 7; ++bit)
      if ((v >> bit & 1) == 1 && (v >> (bit + 1) & 1) == 0) break;
    if (bit < 7) break;
  }
  ASSERT_LT(data, std::size_t{kBlockBytes});
  std::size_t at = 0;
  for (std::size_t i = 0; i < frame_start + kFskFrameStartBytes + kMarkerBytes + data; ++i)
    at += fsk_byte_samples(line.bytes[i]);
  const std::uint8_t v = image[kBlock * kBlockBytes + data];
  for (std::size_t b = 0; b < bit; ++b) at += (v >> b & 1) != 0 ? kFskBit1Samples : kFskBit0Samples;
  std::copy(bit0_table.begin(), bit0_table.end(),
            samples.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(bit1_table.begin(), bit1_table.end(),
            samples.begin() + static_cast<std::ptrdiff_t>(at + kFskBit0Samples));

  Bytes damaged = image;
  damaged[kBlock * kBlockBytes + data] = static_cast<std::uint8_t>(v + (1 << bit));
  const std::span<const std::uint8_t> block(image.data() + kBlock * kBlockBytes, kBlockBytes);
  const std::span<const std::uint8_t> damaged_block(damaged.data() + kBlock * kBlockBytes,
                                                    kBlockBytes);
  const std::size_t kilobyte = kBlock * kBlockBytes / kCrcUnitBytes * kCrcUnitBytes;
  const test::Decoded d = test::decode_wav(test::make_wav(1, samples));
  EXPECT_EQ(d.run.out,
            test::kDecoderBanner + "Channels 1, width 16 frames " + std::to_string(samples.size()) +
                ", rate 44100\nDevice 0xff002fbc Version 0.00 Block 0 Size 0x4000\n" + "Bad sum " +
                hex(sum8(block), 2) + " != " + hex(sum8(damaged_block), 2) + " in block 0x" +
                hex(kBlock + 1, 1) + "\n" + "Bad CRC " +
                hex(MurlFunc_CRC16_rev(image.data() + kilobyte, kCrcUnitBytes), 4) +
                " != " + hex(MurlFunc_CRC16_rev(damaged.data() + kilobyte, kCrcUnitBytes), 4) +
                " at address " + hex(static_cast<unsigned>(kilobyte), 4) + "\n");
  EXPECT_EQ(d.run.exit_status, 1);
  EXPECT_EQ(d.bin, damaged);
  expect_only_block_differs(d.bin, image, kBlock);
}

// One data cycle of block 20 silenced: it reads as symbols 0, 0, the frame keeps its length.
TEST(Damage, QamBlockReportsItsBadCrcAndKeepsItsPlace) {
  const Bytes image = base_image(16384);
  const Bytes wav = test::encoded_wav(image, "Zuvo");
  test::Samples samples = test::wav_samples(wav);

  constexpr std::size_t kBlock = 20, kCycle = 100;
  // Opening gap, header block, header gap, then per data block 352 cycles and a 35-cycle gap;
  // the data cycles follow the start mark and the channel info.
  const std::size_t cycle = kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles +
                            kBlock * (kQamDataBlockCycles + kQamBlockGapCycles) +
                            kQamBlockHeadCycles + kCycle;
  constexpr std::size_t kCycleSamples = 2 * kQamCycleFrames;
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(cycle * kCycleSamples),
            samples.begin() + static_cast<std::ptrdiff_t>((cycle + 1) * kCycleSamples), 0);
  // The cycle carries bits 600 to 605 of the block; bit 0 is the marker's first.
  std::vector<std::uint8_t> bits = test::bits_of(
      std::span<const std::uint8_t>(image.data() + kBlock * kBlockBytes, kBlockBytes));
  const std::size_t first_bit = kCycle * kQamBitsPerCycle - 8 * kMarkerBytes;
  std::fill(bits.begin() + first_bit, bits.begin() + first_bit + kQamBitsPerCycle, 0);
  Bytes damaged = image;
  const Bytes damaged_block = test::pack_bits(bits);
  ASSERT_NE(damaged_block, Bytes(image.begin() + kBlock * kBlockBytes,
                                 image.begin() + (kBlock + 1) * kBlockBytes));
  std::copy(damaged_block.begin(), damaged_block.end(), damaged.begin() + kBlock * kBlockBytes);

  const test::Decoded d = test::decode_wav(test::make_wav(2, samples));
  EXPECT_EQ(d.run.out,
            test::kDecoderBanner +
                "Channels 2, width 16 frames 374536, rate 44100\n"
                "Device 0xff0033ba Version 0.00 Block 0 Size 0x4000\n"
                "Bad CRC " +
                hex(MurlFunc_CRC16_nrm(image.data() + kBlock * kBlockBytes, kBlockBytes), 4) +
                " != " + hex(MurlFunc_CRC16_nrm(damaged_block.data(), kBlockBytes), 4) +
                " in block 0x" + hex(kBlock + 1, 1) + "\n");
  EXPECT_EQ(d.run.exit_status, 1);
  EXPECT_EQ(d.bin, damaged);
  expect_only_block_differs(d.bin, image, kBlock);
}

}  // namespace
}  // namespace tavik
