// repair_fsk_frames on streams made by the decoder's own demodulator from the bits of an FSK
// line, some of them decided wrong: a 0 bit heard as 1 1, 1 1 as a 0 bit (both move the
// later bits of the frame), or a 1 and a 0 bit swapped. A failed block is put right when
// one of the surest sets of alternatives makes its sum, its trailer and its kilobyte's CRC
// hold; a failed header when its surest alternative makes every field check. Otherwise the
// stream stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "decoder/fsk_demod.h"
#include "listen/fsk_frames.h"
#include "listen/fsk_repair.h"
#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"
#include "tests/test_support.h"

namespace tavik::listen {
namespace {

using test::Bytes;

constexpr std::uint32_t kKadrel = 0xFF004332;
constexpr int kLeadIn = 60;  // idle bytes before the header; the line has more

Bytes with_sum(std::uint8_t marker, const Bytes& payload, bool trailer) {
  Bytes frame(payload.size() + 2);
  frame[0] = kFskFrameStart;
  frame[1] = marker;
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  if (trailer) frame.insert(frame.end(), kTrailerBytes, kTrailerByte);
  frame.push_back(sum8(payload.data(), static_cast<int>(payload.size())));
  return frame;
}

// The bytes of the line for an image: lead-in, header, blocks, CRC table, lead-out.
Bytes line_of(const Bytes& image) {
  Bytes header(kHeaderBytes, 0);
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  const auto put32 = [&](int at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      header[static_cast<std::size_t>(at + k)] = static_cast<std::uint8_t>(v >> 8 * k);
  };
  put32(kHeaderDeviceIdAt, kKadrel);
  header[kHeaderFixedAt] = kHeaderFixedByte;
  put32(kHeaderSizeAt, static_cast<std::uint32_t>(image.size()));
  Bytes line(kLeadIn, kFskIdle);
  const auto append = [&](const Bytes& b) { line.insert(line.end(), b.begin(), b.end()); };
  append(with_sum(kDataMarker, header, false));
  line.insert(line.end(), kFskHeaderIdleBytes, kFskIdle);
  for (std::size_t at = 0; at < image.size(); at += kBlockBytes) {
    const Bytes block(
        image.begin() + static_cast<std::ptrdiff_t>(at),
        image.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBlockBytes, image.size())));
    if (block.size() == kBlockBytes &&
        std::all_of(block.begin(), block.end(), [&](std::uint8_t b) { return b == block[0]; }))
      append({kFskFrameStart, kFillMarker, block[0], static_cast<std::uint8_t>(~block[0])});
    else
      append(with_sum(kDataMarker, block, true));
    line.insert(line.end(), kFskBlockIdleBytes, kFskIdle);
  }
  Bytes table;
  for (std::size_t at = 0; at < image.size(); at += kCrcUnitBytes) {
    Bytes unit(kCrcUnitBytes, 0);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at),
                std::min<std::size_t>(kCrcUnitBytes, image.size() - at), unit.begin());
    const std::uint16_t crc = MurlFunc_CRC16_rev(unit.data(), kCrcUnitBytes);
    table.push_back(static_cast<std::uint8_t>(crc));
    table.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  append(with_sum(kDataMarker, table, false));
  line.insert(line.end(), kFskLeadOutIdleBytes, kFskIdle);
  return line;
}

// What the receiver gives for these bit decisions: the demodulator's values, and the bit
// that completed each.
FskDecisions decided(const std::vector<std::uint8_t>& bits, Bytes& values) {
  values.assign(bits.size() / 8 + 1, 0);
  FskDemodulator demod(values.data(), static_cast<std::int64_t>(values.size()));
  FskDecisions d;
  d.bits = bits;
  std::int32_t emitted = 0;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    const std::uint32_t half = bits[k] != 0 ? 5 : 10;
    demod.half_wave(half);
    demod.half_wave(half);
    const std::int32_t n = demod.byte_count(static_cast<std::int64_t>(values.size()));
    for (; emitted < n; ++emitted) d.value_end_bit.push_back(static_cast<std::int32_t>(k));
  }
  values.resize(static_cast<std::size_t>(emitted));
  return d;
}

// Where in the line's bits the frame of a block (or, for kHeader, the header) starts: the
// first bit after its marker.
constexpr int kHeader = -1;
std::size_t first_bit(const Bytes& line, int block) {
  int frame = -1;
  for (std::size_t i = kIdleRunMin; i + 1 < line.size(); ++i) {
    if (line[i] != kFskFrameStart || line[i - 1] != kFskIdle || line[i - 2] != kFskIdle) continue;
    if (line[i + 1] != kDataMarker && line[i + 1] != kFillMarker) continue;
    if (frame++ == block) return 8 * (i + 2);
  }
  return 0;
}

// A decision made wrong at the first bit from bit of a frame on (counted from its first bit
// after the marker) that it fits, with the margin of the alternative that puts it right,
// unless that is not offered.
enum class Heard { kSplitWas, kMergeWas, kSwapped };
struct Wrong {
  int block;
  int bit;
  Heard heard;
  float margin = 0.1F;
  bool offered = true;
};

struct Case {
  const char* name;
  std::size_t image_bytes = 64 * kBlockBytes;
  std::vector<Wrong> wrong;
  std::vector<int> repaired;  // sequence numbers expected repaired; the rest stays
  int decoys = 4;             // surer-than-1 alternatives in each damaged frame that are wrong
  float decoy_margin = 1;
  bool break_table = false;
  int fill_block = -1;  // this block all zero: a fill frame
  int rebuilt = -1;     // this block's frame was rebuilt after a loss: not as heard
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Made {
  Bytes clean;  // the demodulator's values for the line as sent
  Bytes values;
  FskDecisions d;
};

Made make(const Case& c) {
  Bytes image = test::base_image(c.image_bytes);
  if (c.fill_block >= 0)
    std::fill_n(image.begin() + c.fill_block * kBlockBytes, kBlockBytes, std::uint8_t{0});
  Bytes line = line_of(image);
  if (c.break_table) line[line.size() - kFskLeadOutIdleBytes - 2] ^= 1;
  std::vector<std::uint8_t> bits = test::bits_of(line);
  Made m;
  (void)decided(bits, m.clean);
  // From the last wrong bit to the first, so that the bits before each stay in place.
  std::vector<Wrong> wrong = c.wrong;
  std::sort(wrong.begin(), wrong.end(), [&](const Wrong& a, const Wrong& b) {
    return first_bit(line, a.block) + a.bit > first_bit(line, b.block) + b.bit;
  });
  std::vector<FskAlternative> offers;
  for (const Wrong& w : wrong) {
    // The first bit from there on that the damage fits.
    std::size_t at = first_bit(line, w.block) + static_cast<std::size_t>(w.bit);
    const auto fits = [&](std::size_t k) {
      switch (w.heard) {
        case Heard::kSplitWas:
          return bits[k] == 1 && bits[k + 1] == 1;
        case Heard::kMergeWas:
          return bits[k] == 0;
        case Heard::kSwapped:
          return bits[k] != bits[k + 1];
      }
      return false;
    };
    while (!fits(at)) ++at;
    FskAlternative a;
    const auto it = bits.begin() + static_cast<std::ptrdiff_t>(at);
    std::ptrdiff_t shift = 0;
    switch (w.heard) {
      case Heard::kSplitWas:  // 1 1 sent, a 0 heard
        bits.erase(it + 1);
        bits[at] = 0;
        a = {static_cast<std::int32_t>(at), w.margin, FskEdit::kSplit};
        shift = -1;
        break;
      case Heard::kMergeWas:  // a 0 sent, 1 1 heard
        bits[at] = 1;
        bits.insert(it, std::uint8_t{1});
        a = {static_cast<std::int32_t>(at + 1), w.margin, FskEdit::kMerge};
        shift = 1;
        break;
      case Heard::kSwapped:
        std::swap(bits[at], bits[at + 1]);
        a = {static_cast<std::int32_t>(at + 1), w.margin, FskEdit::kSwap};
        break;
    }
    for (FskAlternative& o : offers) o.bit = static_cast<std::int32_t>(o.bit + shift);
    if (w.offered) offers.push_back(a);
    // Decoys: alternatives in the same frame that no bit needs, all swaps of unlike bits.
    int placed = 0;
    for (std::size_t k = first_bit(line, w.block) + 40; placed < c.decoys; k += 97)
      if (bits[k] != bits[k + 1]) {
        offers.push_back(
            {static_cast<std::int32_t>(k + 1), c.decoy_margin + 0.01F * placed, FskEdit::kSwap});
        ++placed;
      }
  }
  std::sort(offers.begin(), offers.end(),
            [](const FskAlternative& a, const FskAlternative& b) { return a.bit < b.bit; });
  m.d = decided(bits, m.values);
  m.d.weak = offers;
  return m;
}

// The values with each idle run that closes a frame taken as one idle byte: a bit more or less
// in a frame leaves its idle run a byte longer or shorter, which the split passes over.
Bytes frames_of(const Bytes& values) {
  Bytes out;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t run = 0;
    while (i + run < values.size() && values[i + run] == kFskIdle) ++run;
    if (run >= kIdleRunMin) {
      out.push_back(kFskIdle);
      i += run;
    } else {
      out.push_back(values[i++]);
    }
  }
  return out;
}

class FskRepair : public testing::TestWithParam<Case> {};

TEST_P(FskRepair, PutsRightWhatTheChecksConfirmAndNothingElse) {
  const Case& c = GetParam();
  Made m = make(c);
  const Bytes before = m.values;
  Bytes heard = m.values;
  if (c.rebuilt >= 0) heard[first_bit(m.clean, c.rebuilt) / 8 + 5] ^= 0x10;
  const std::vector<RepairedBlock> repaired = repair_fsk_frames(m.values, heard, m.d);
  std::vector<int> sequences;
  for (const RepairedBlock& r : repaired) {
    sequences.push_back(r.sequence);
    EXPECT_GT(r.bits, 0);
    EXPECT_EQ(m.values[static_cast<std::size_t>(r.frame_start)], kFskFrameStart);
  }
  EXPECT_EQ(sequences, c.repaired);
  if (c.repaired.size() == c.wrong.size() && !c.break_table) {
    EXPECT_EQ(frames_of(m.values), frames_of(m.clean));
    return;
  }
  // What stays wrong stays as heard: only the frames repaired differ from before.
  for (const Wrong& w : c.wrong) {
    if (std::find(c.repaired.begin(), c.repaired.end(), w.block + 1) != c.repaired.end()) continue;
    const std::size_t at = first_bit(m.clean, w.block) / 8;
    EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                           before.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes),
                           m.values.begin() + static_cast<std::ptrdiff_t>(at)))
        << "block " << w.block;
  }
}

const Case kCases[] = {
    {"NothingWrong", 64 * kBlockBytes, {}, {}},
    {"TwoBitsSwapped", 64 * kBlockBytes, {{5, 801, Heard::kSwapped}}, {6}},
    {"OneOneHeardAsZero", 64 * kBlockBytes, {{5, 0, Heard::kSplitWas}}, {6}},
    {"ZeroHeardAsOneOne", 64 * kBlockBytes, {{5, 0, Heard::kMergeWas}}, {6}},
    {"InTheSum",
     64 * kBlockBytes,
     {{20, 8 * (kBlockBytes + kTrailerBytes), Heard::kSwapped}},
     {21}},
    {"TwoInOneBlock",
     64 * kBlockBytes,
     {{7, 100, Heard::kMergeWas}, {7, 1500, Heard::kSplitWas}},
     {8}},
    {"TwoBlocksOfOneKilobyte",
     64 * kBlockBytes,
     {{4, 300, Heard::kSwapped}, {6, 10, Heard::kMergeWas}},
     {5, 7}},
    {"TwoKilobytes",
     64 * kBlockBytes,
     {{1, 300, Heard::kSwapped}, {60, 10, Heard::kSplitWas}},
     {2, 61}},
    {"NextToAFillBlock", 64 * kBlockBytes, {{9, 300, Heard::kSwapped}}, {10}, 4, 1, false, 8},
    // Sixteen sets surer than the right one: any of them could pass the checks by chance.
    {"BehindSixteenSurerSets", 64 * kBlockBytes, {{5, 801, Heard::kSwapped, 1.0F}}, {}, 16, 0.05F},
    {"NoAlternativeForIt", 64 * kBlockBytes, {{5, 801, Heard::kSwapped, 0.1F, false}}, {}},
    {"OneRepairedOneNot",
     64 * kBlockBytes,
     {{5, 801, Heard::kSwapped}, {30, 12, Heard::kSwapped, 0.1F, false}},
     {6}},
    {"CrcTableFailsItsSum", 64 * kBlockBytes, {{5, 801, Heard::kSwapped}}, {}, 4, 1, true},
    {"RebuiltAfterALoss",
     64 * kBlockBytes,
     {{5, 801, Heard::kSwapped}, {30, 12, Heard::kSwapped}},
     {31},
     4,
     1,
     false,
     -1,
     5},
    // The last kilobyte is not whole: its CRC covers bytes the image does not have.
    {"InAShortKilobyte", 64 * kBlockBytes + 300, {{64, 801, Heard::kSwapped}}, {}},
    {"HeaderMagic", 64 * kBlockBytes, {{kHeader, 8 * 3, Heard::kSwapped}}, {0}},
    {"HeaderSizeMovedByABit",
     64 * kBlockBytes,
     {{kHeader, 8 * kHeaderFixedAt + 4, Heard::kSplitWas}},
     {0}},
    // An alternative in the block number, a byte only the sum checks, is not taken.
    {"HeaderBlockNumber",
     64 * kBlockBytes,
     {{kHeader, 8 * kHeaderBlockAt + 1, Heard::kMergeWas}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskRepair, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte that is not idle in the idle run after a good block would keep the split from
// closing the block there; it is made idle, and no block counts as repaired.
TEST(FskRepairIdleRuns, StrayBytesBetweenGoodFramesAreMadeIdle) {
  Made m = make({"Clean", 64 * kBlockBytes, {}, {}});
  std::size_t block_end = first_bit(m.clean, 3) / 8 + kBlockBytes + kTrailerBytes + kFskSumBytes;
  m.values[block_end + 1] = 0xF7;
  m.values[kLeadIn / 2] = 0x3C;  // and one in the lead-in
  const Bytes heard = m.values;
  EXPECT_TRUE(repair_fsk_frames(m.values, heard, m.d).empty());
  EXPECT_EQ(m.values, m.clean);
}

// The repair's own pass over the idle runs and the one that keeps the frames' places after it
// see gaps differently; only the two together leave these streams as sent. A stray byte at a
// good frame's very end, one into the header's long idle run, or one that leaves only two
// idle bytes before the next start: alone, the second pass would report a good block bad or
// take the byte into the header.
TEST(FskRepairIdleRuns, BothPassesLeaveAStrayByteAfterAGoodFrameIdle) {
  struct Stray {
    const char* name;
    int frame;           // the good frame the stray byte follows
    std::size_t offset;  // bytes after the frame's last one
  };
  constexpr Stray kStrays[] = {
      {"at a block's end", 3, 0},
      {"one into a block's idle run", 3, 1},
      {"two idle bytes before the next start", 3, 40},
      {"at the header's end", kHeader, 0},
      {"one into the header's idle run", kHeader, 1},
  };
  for (const Stray& stray : kStrays) {
    SCOPED_TRACE(stray.name);
    Made m = make({"Clean", 64 * kBlockBytes, {}, {}});
    const std::size_t frame_bytes = stray.frame == kHeader
                                        ? kHeaderBytes + kFskSumBytes
                                        : kBlockBytes + kTrailerBytes + kFskSumBytes;
    m.values[first_bit(m.clean, stray.frame) / 8 + frame_bytes + stray.offset] = 0xF7;
    const Bytes heard = m.values;
    EXPECT_TRUE(repair_fsk_frames(m.values, heard, m.d).empty());
    EXPECT_TRUE(keep_fsk_frame_places(m.values).empty());
    EXPECT_EQ(m.values, m.clean);
  }
}

// A block frame that heard a bit too many and that nothing puts right runs a byte into its
// idle run; that byte is made idle, so that the split closes the frame, bad, at its length
// and the frames after it keep their own.
TEST(FskRepairIdleRuns, ABadBlockOneByteLongIsClosedAtItsLength) {
  Made m =
      make({"ZeroHeardAsOneOne", 64 * kBlockBytes, {{5, 0, Heard::kMergeWas, 0.1F, false}}, {}});
  const std::size_t after = first_bit(m.values, 5) / 8 + kFskDataFrameBytes - kMarkerBytes;
  bool runs_on = false;
  for (std::size_t i = after; i < after + 8; ++i) runs_on = runs_on || m.values[i] != kFskIdle;
  ASSERT_TRUE(runs_on) << "the damage did not reach the idle run";
  const Bytes heard = m.values;
  EXPECT_TRUE(repair_fsk_frames(m.values, heard, m.d).empty());
  for (std::size_t i = after; i < after + kIdleRunMin; ++i) EXPECT_EQ(m.values[i], kFskIdle) << i;
}

// The split numbers the frames it found: a stray byte in the lead-in makes one of its own
// before the header. A repaired frame the split ran on past its end, or one it took into the
// frame before, is in no record of its own and is not reported.
TEST(FskRepairNumbering, FollowsTheSplitAndDropsWhatItDidNotTakeAsAFrame) {
  const auto frame = [](std::int32_t first, std::int32_t length, std::int16_t sequence) {
    FrameLog::Frame f;
    f.first_value = first;
    f.end_value = first + length;
    f.sequence = sequence;
    return f;
  };
  FrameLog log;
  log.frames = {frame(10, 40, 0), frame(1247, kFskHeaderLineBytes, 1),
                frame(1782, kFskDataLineBytes, 2), frame(2087, 2 * kFskDataLineBytes, 3),
                frame(2697, kFskDataLineBytes, 4)};
  std::vector<RepairedBlock> repaired = {
      {0, 2, 1247}, {1, 2, 1782}, {2, 4, 2087}, {3, 2, 2392}, {4, 2, 2697}};
  number_as_split(repaired, log);
  ASSERT_EQ(repaired.size(), 3U);
  EXPECT_EQ(repaired[0].sequence, 1);
  EXPECT_EQ(repaired[1].sequence, 2);
  EXPECT_EQ(repaired[2].sequence, 4);
  EXPECT_EQ(repaired[2].frame_start, 2697);
}

}  // namespace
}  // namespace tavik::listen
