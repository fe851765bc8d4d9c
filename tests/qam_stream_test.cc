// The QAM line of whole images, read back cycle by cycle from the channel buffers: gaps,
// start marks, channel info and the bits of the data cycles; and the sample getter.
#include "encoder/qam_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <vector>

#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/encoder_support.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::device_named;
using test::StartedEncoder;

// One cycle as read back from both channels. The shape is common to the two; each symbol holds the
// phase in bits 1 and 2 and the amplitude in bit 0. Equality and printing are there for the
// comparisons in the tests below.
struct Cycle {
  bool shaped;
  int left, right;
  bool operator==(const Cycle&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    return os << (c.shaped ? "shaped" : "linear") << " (" << c.left << ", " << c.right << ")";
  }
};

// Cycle samples 2 to 6 of each symbol, linear and shaped: neither the boundary blend nor the
// start-mark smoothing reaches them.
std::optional<int> symbol_of(const QamChannel& channel, int half, bool shaped) {
  constexpr std::array<std::array<int, 8>, 4> kValues = {{
      {0, 3861, 5461, 3861, 0, -3861, -5461, -3861},
      {0, 15446, 21844, 15446, 0, -15446, -21844, -15446},
      {0, 4992, 5461, 4992, 0, -4992, -5461, -4992},
      {0, 19970, 21844, 19970, 0, -19970, -21844, -19970},
  }};
  for (int symbol = 0; symbol < kQamSymbols; ++symbol) {
    // Rows 0 and 1 are linear, 2 and 3 shaped, the odd row of each pair having the larger
    // amplitude. Symbol 5 in a linear cycle is amplitude 1, phase 2: it reads row 1 from index 4
    // on, so sample 2 is entry 6, -21844.
    const std::array<int, 8>& values = kValues[2 * shaped + (symbol & 1)];
    bool match = true;
    // The odd samples 3 and 5 tell linear from shaped, as the two shapes have equal values at the
    // even table indices.
    for (int i = 2; i <= 6; ++i)
      match = match && channel.samples[8 * half + i] == values[((symbol & 6) + i) & 7];
    if (match) return symbol;
  }
  return std::nullopt;
}

std::optional<Cycle> cycle_in(const EncoderContext& c, int half) {
  // Both channels must match under the same shape; a linear symbol beside a shaped one is no
  // cycle.
  for (bool shaped : {false, true}) {
    const auto left = symbol_of(c.channels[0], half, shaped);
    const auto right = symbol_of(c.channels[1], half, shaped);
    if (left && right) return Cycle{shaped, *left, *right};
  }
  return std::nullopt;
}

// Every cycle of the signal, in order. The reader is held at sample 0, so that each new
// cycle goes into half 1.
std::vector<Cycle> all_cycles(EncoderContext& c) {
  std::vector<Cycle> cycles;
  // Priming has put the first cycle into half 1 and the second into half 0.
  for (int half : {1, 0}) {
    const auto cycle = cycle_in(c, half);
    EXPECT_TRUE(cycle) << "primed half " << half;
    if (cycle) cycles.push_back(*cycle);
  }
  // State -1 marks the end of the signal. It is tested before the call, so the cycle made by the
  // call that reaches the end is still read.
  while (c.state != -1) {
    c.sample_index = 0;
    qam_next_cycle(c);
    const auto cycle = cycle_in(c, 1);
    EXPECT_TRUE(cycle) << "cycle " << cycles.size() << " is no symbol pair";
    if (!cycle) break;
    cycles.push_back(*cycle);
    // A bound for a state that fails to reach -1. A 16384-byte image takes 374536 / 8 = 46817
    // cycles, far below it.
    if (cycles.size() > 10'000'000) break;
  }
  return cycles;
}

constexpr Cycle kGap{false, kQamGapSymbol, kQamGapSymbol};
constexpr Cycle kStartMark{false, kQamStartMarkSymbol, kQamStartMarkSymbol};
constexpr Cycle kChannelInfo{true, kQamChannelInfoLeftSymbol, kQamChannelInfoRightSymbol};

// A signal cut into its gaps and its blocks' data cycles.
struct Blocks {
  std::vector<int> gaps;                 // cycles of each gap, in order
  std::vector<std::vector<Cycle>> data;  // data cycles of each block, in order
};

// Expects gap, start mark, channel info, data, over and over, and a gap at the end. A good signal
// therefore gives one gap more than blocks; a missing gap is entered as 0 and shows up when the
// lengths are compared.
Blocks split(const std::vector<Cycle>& cycles) {
  Blocks b;
  std::size_t i = 0;
  while (i < cycles.size()) {
    int gap = 0;
    for (; i < cycles.size() && cycles[i] == kGap; ++i) ++gap;
    b.gaps.push_back(gap);
    if (i == cycles.size()) break;
    // The size test comes first so that cycles[i + 1] can be read.
    if (i + 2 > cycles.size() || !(cycles[i] == kStartMark) || !(cycles[i + 1] == kChannelInfo)) {
      ADD_FAILURE() << "cycle " << i << " starts no block";
      break;
    }
    std::vector<Cycle> data;
    // The channel info is shaped like the data, so it has to be stepped over before the data is
    // gathered. The first linear cycle, normally the next gap, ends the block.
    for (i += 2; i < cycles.size() && cycles[i].shaped; ++i) data.push_back(cycles[i]);
    b.data.push_back(data);
  }
  return b;
}

// The bits of data cycles: left symbol then right symbol, least significant bit first.
class Bits {
 public:
  explicit Bits(const std::vector<Cycle>& cycles) {
    for (const Cycle& c : cycles)
      for (int symbol : {c.left, c.right})
        for (int bit = 0; bit < kQamSymbolBits; ++bit)
          bits_.push_back((static_cast<std::uint32_t>(symbol) >> bit) & 1);
  }
  // The first bit taken becomes bit 0 of the value. The cycle (1, 5) gives the bits 1, 0, 0, 1, 0,
  // 1, which is 1 + 8 + 32 = 0x29. When the bits run out the rest of the value stays zero.
  std::uint32_t take(int count) {
    std::uint32_t value = 0;
    for (int bit = 0; bit < count && next_ < bits_.size(); ++bit) value |= bits_[next_++] << bit;
    return value;
  }
  std::size_t left() const { return bits_.size() - next_; }

 private:
  std::vector<std::uint32_t> bits_;
  std::size_t next_ = 0;
};

// Checks the data cycles of a data block carrying bytes.
void expect_data_block(const std::vector<Cycle>& data, const Bytes& bytes) {
  // The size tells the two kinds of block apart: a header is shorter than 256 bytes and carries no
  // ECC.
  const bool image_block = bytes.size() == kBlockBytes;
  const std::size_t bit_count =
      8 * (kMarkerBytes + bytes.size() + (image_block ? kQamEccBytes : 0) + kQamCrcBytes);
  // An image block has 1 + 256 + 3 + 2 = 262 bytes, or 2096 bits: 349 whole cycles of 6 bits and
  // one more for the last 2. The extra cycle is expected even if the bits divide evenly, so at
  // least one padding bit follows the CRC.
  ASSERT_EQ(data.size(), bit_count / kQamBitsPerCycle + 1);
  EXPECT_EQ(data[0], (Cycle{true, 1, 5})) << "the low 6 bits of 0xA9";
  Bits bits(data);
  EXPECT_EQ(bits.take(8 * kMarkerBytes), kDataMarker);
  Bytes carried;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    carried.push_back(static_cast<std::uint8_t>(bits.take(8)));
  EXPECT_EQ(carried, bytes);
  const auto length = static_cast<std::int32_t>(bytes.size());
  if (image_block) {
    EXPECT_EQ(bits.take(8 * kQamEccBytes), MurlFunc_CalculateEcc(bytes.data(), length));
  }
  EXPECT_EQ(bits.take(8 * kQamCrcBytes), MurlFunc_CRC16_nrm(bytes.data(), length));
  EXPECT_GE(bits.left(), 1u);
  EXPECT_EQ(bits.take(static_cast<int>(bits.left())), 0u) << "padding bits are zero";
}

// Checks the blocks of an image's signal; padded_blocks are the image blocks as sent.
void expect_signal(const StartedEncoder& e, const std::vector<Bytes>& padded_blocks,
                   const std::vector<std::vector<Cycle>>& fill_symbols) {
  ASSERT_EQ(e.status, Ok);
  const Bytes header = e.header();  // the block buffer goes on to hold the image blocks
  const std::vector<Cycle> cycles = all_cycles(*e.context);
  const Blocks b = split(cycles);
  // For n image blocks there are n + 2 gaps: the opening one, the one after the header, n - 1
  // between image blocks and the closing one.
  std::vector<int> gaps = {kQamOpeningGapCycles, kQamHeaderGapCycles};
  gaps.insert(gaps.end(), padded_blocks.size() - 1, kQamBlockGapCycles);
  gaps.push_back(kQamClosingGapCycles);
  EXPECT_EQ(b.gaps, gaps);
  ASSERT_EQ(b.data.size(), padded_blocks.size() + 1);
  {
    SCOPED_TRACE("header block");
    expect_data_block(b.data[0], header);
  }
  for (std::size_t i = 0; i < padded_blocks.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "image block " << i);
    // An empty entry means that the block goes out as data. The data index is one higher because
    // data[0] is the header block.
    if (!fill_symbols[i].empty()) {
      EXPECT_EQ(b.data[i + 1], fill_symbols[i]);
    } else {
      expect_data_block(b.data[i + 1], padded_blocks[i]);
    }
  }
  // Nothing follows the closing gap.
  const EncoderContext before = *e.context;
  qam_next_cycle(*e.context);
  EXPECT_EQ(e.context->samples_ready, before.samples_ready);
  EXPECT_EQ(e.context->channels[0].samples, before.channels[0].samples);
}

std::vector<Bytes> blocks_of(const Bytes& image) {
  std::vector<Bytes> blocks;
  for (std::size_t offset = 0; offset < image.size(); offset += kBlockBytes) {
    Bytes block(
        image.begin() + static_cast<std::ptrdiff_t>(offset),
        image.begin() + static_cast<std::ptrdiff_t>(std::min(offset + kBlockBytes, image.size())));
    // The zeros are part of the block as sent, so the ECC and the CRC cover them too.
    block.resize(kBlockBytes, 0x00);
    blocks.push_back(block);
  }
  return blocks;
}

// Four cycles are 24 bits, exactly the three bytes 0x4E, value and complement, with no padding
// cycle. For 0x00 the first cycle (6, 1) has the bits 0, 1, 1, 1, 0, 0, the low six bits of 0x4E,
// and the last one (7, 7) has six ones from the complement 0xFF.
const std::vector<Cycle> kFill00 = {{true, 6, 1}, {true, 1, 0}, {true, 0, 6}, {true, 7, 7}};
const std::vector<Cycle> kFill5A = {{true, 6, 1}, {true, 1, 5}, {true, 5, 2}, {true, 1, 5}};

TEST(QamStream, DataAndFillBlocks) {
  Bytes image = base_image(16384);
  const auto block = [&](int b) { return image.begin() + b * kBlockBytes; };
  std::fill(block(1), block(2), 0x00);
  std::fill(block(2), block(3), 0x5A);
  std::fill(block(3), block(4), 0x5A);
  block(4)[-1] = 0x00;  // not fill: differs in its last byte
  std::vector<std::vector<Cycle>> fills(64);
  // Block 3 keeps an empty entry: one differing byte at its end is enough to send it as data.
  fills[1] = kFill00;
  fills[2] = kFill5A;
  EncoderSettings settings = device_named("mosk");
  settings.version_text = "2.7";
  const StartedEncoder e(image, settings);
  expect_signal(e, blocks_of(image), fills);
}

TEST(QamStream, ShortLastBlockIsPaddedWithZeros) {
  Bytes image = base_image(16385);
  // A last byte other than zero keeps the padded block from being uniform, which would send it as
  // fill.
  image.back() = 0x42;
  const StartedEncoder e(image, device_named("Pello"));
  expect_signal(e, blocks_of(image), std::vector<std::vector<Cycle>>(65));
}

TEST(QamStream, ZeroShortLastBlockGoesAsFill) {
  Bytes image = base_image(16400);
  std::fill(image.end() - 16, image.end(), 0x00);
  std::vector<std::vector<Cycle>> fills(65);
  fills[64] = kFill00;
  const StartedEncoder e(image, device_named("Trell"));
  expect_signal(e, blocks_of(image), fills);
}

// Runs the getter to the end of the signal; returns the frames delivered.
std::uint32_t drain(EncoderContext* context, std::int16_t& left, std::int16_t& right) {
  std::uint32_t frames = 0;
  while (qam_get_sample(context, &left, &right) == Ok) ++frames;
  return frames;
}

TEST(QamGetter, FirstFramesAreTheSmoothedGap) {
  const StartedEncoder e(base_image(16384));
  ASSERT_EQ(e.status, Ok);
  // Both channels start from 0 and follow y = (7x + y) / 8 over the gap samples 0, 15446, 21844
  // and so on. Frame 1 is 7 * 15446 / 8 = 13515, frame 2 is (7 * 21844 + 13515) / 8 = 20802.
  // Division goes toward zero, so frame 8 is -16111 / 8 = -2013.
  const std::int16_t expected[16] = {0,     13515, 20802, 16115, 2014, -13263, -20771, -16111,
                                     -2013, 13263, 20771, 16111, 2013, -13263, -20771, -16111};
  for (int i = 0; i < 16; ++i) {
    std::int16_t left = 1, right = 1;
    ASSERT_EQ(qam_get_sample(e.context, &left, &right), Ok);
    EXPECT_EQ(left, expected[i]) << "frame " << i;
    EXPECT_EQ(right, expected[i]) << "frame " << i;
  }
}

// The second image adds one block sent as fill, and 374864 - 374536 = 328 frames are 41 cycles:
// start mark, channel info, four fill cycles and a gap of 35.
TEST(QamGetter, DeliversTheFrameCountThenNothing) {
  const struct {
    const char* name;
    Bytes image;
    std::uint32_t frames;
  } kCases[] = {
      {"data blocks", base_image(16384), 374536},
      // Counted as a data block, sent as a fill block: 2768 frames fewer.
      {"zero short last block",
       [] {
         Bytes image = base_image(16400);
         std::fill(image.end() - 16, image.end(), 0x00);
         return image;
       }(),
       374864},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const StartedEncoder e(c.image);
    ASSERT_EQ(e.status, Ok);
    std::int16_t left = 0, right = 0;
    EXPECT_EQ(drain(e.context, left, right), c.frames);
    const std::int16_t last_left = left, last_right = right;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(qam_get_sample(e.context, &left, &right), Exhausted);
      EXPECT_EQ(left, last_left);
      EXPECT_EQ(right, last_right);
    }
  }
}

TEST(QamGetter, DamagedTagChangesNothing) {
  const StartedEncoder e(base_image(16384));
  ASSERT_EQ(e.status, Ok);
  std::int16_t left = 0, right = 0;
  // 13 frames stop in the middle of a cycle, so a getter that moved its read position on a bad tag
  // would be noticed in the rest of the signal.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(qam_get_sample(e.context, &left, &right), Ok);
  e.context->tag[1] = 0;
  const EncoderContext before = *e.context;
  std::int16_t l = 111, r = 222;
  EXPECT_EQ(qam_get_sample(e.context, &l, &r), BadContext);
  EXPECT_EQ(l, 111);
  EXPECT_EQ(r, 222);
  EXPECT_EQ(e.context->sample_index, before.sample_index);
  EXPECT_EQ(e.context->samples_ready, before.samples_ready);
  EXPECT_EQ(e.context->channels[0].last_output, before.channels[0].last_output);
  e.context->tag = kContextTag;
  EXPECT_EQ(drain(e.context, left, right), 374536u - 13u) << "goes on where it stopped";
}

}  // namespace
}  // namespace tavik
