// check_qam_block: a block that holds stays as it is; wrong symbols whose runners-up (or the
// symbols after them) are right are put right; what no alternative explains is left as it was
// and reported. spoil_qam_block: a block heard only in part keeps its content, gets its marker
// and fails its CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "listen/qam_repair.h"
#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"

namespace tavik::listen {
namespace {

using test::Bytes;

// The data cycles of a frame, every decision sure (margin 100) with a runner-up that differs.
std::vector<QamDataCycle> cycles_of(const Bytes& frame) {
  std::vector<QamDataCycle> cycles;
  for (std::uint8_t v : test::qam_values(frame)) {
    const auto decision = [](int symbol) {
      return QamDecision{static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(symbol ^ 1),
                         100};
    };
    cycles.push_back({decision(v >> 4 & kQamSymbolMask), decision(v & kQamSymbolMask)});
  }
  return cycles;
}

Bytes data_frame() {
  const Bytes data = test::base_image(kBlockBytes);
  const std::uint32_t ecc = MurlFunc_CalculateEcc(data.data(), kBlockBytes);
  const std::uint16_t crc = MurlFunc_CRC16_nrm(data.data(), kBlockBytes);
  return test::concat({Bytes{kDataMarker}, data,
                       Bytes{static_cast<std::uint8_t>(ecc), static_cast<std::uint8_t>(ecc >> 8),
                             static_cast<std::uint8_t>(ecc >> 16)},
                       Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}});
}

// A header as the encoder sends it for Trell, block 0, no version, 16 KiB; or 32 bytes that
// hold their CRC but are no header.
Bytes header_frame(bool true_header = true) {
  Bytes fields = test::base_image(kHeaderBytes);
  if (true_header) {
    fields.assign(kMagic.begin(), kMagic.end());
    const Bytes rest = {0x33, 0x43, 0x00, 0xFF, 0x00, kHeaderFixedByte,
                        0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00};
    fields.insert(fields.end(), rest.begin(), rest.end());
  }
  const std::uint16_t crc = MurlFunc_CRC16_nrm(fields.data(), kHeaderBytes);
  return test::concat({Bytes{kDataMarker}, fields,
                       Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}});
}

// A decision made wrong: the symbol sent is its runner-up, the symbol after it, the one after
// that or none of them.
enum class Sent { kRunnerUp, kThird, kFourth, kNeither };
struct Wrong {
  std::size_t cycle;
  int channel;
  float margin = 1;
  Sent sent = Sent::kRunnerUp;
};

struct Case {
  const char* name;
  bool header;
  std::vector<Wrong> wrong;
  QamBlockCheck expected;
  // Right decisions made less sure than every wrong one (margin 0.5), from cycle 300 on.
  int unsure_right = 0;
  // When set, every decision tells its misfit: 1, and this much in the first 100 cycles.
  float noisy_misfit = 0;
  // When set, every decision tells its misfit: 1, and 300 in the six cycles from this one.
  int burst_at = -1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QamBlockRepair : public testing::TestWithParam<Case> {};

TEST_P(QamBlockRepair, PutsRightWhatTheRunnersUpExplain) {
  const Case& c = GetParam();
  const std::vector<QamDataCycle> sent = cycles_of(c.header ? header_frame() : data_frame());
  std::vector<QamDataCycle> got = sent;
  if (c.noisy_misfit > 0)
    for (std::size_t k = 0; k < got.size(); ++k)
      for (QamDecision& d : got[k]) d.misfit = k < 100 ? c.noisy_misfit : 1;
  if (c.burst_at >= 0)
    for (std::size_t k = 0; k < got.size(); ++k)
      for (QamDecision& d : got[k])
        d.misfit = k >= static_cast<std::size_t>(c.burst_at) &&
                           k < static_cast<std::size_t>(c.burst_at) + 6
                       ? 300
                       : 1;
  for (int j = 0; j < c.unsure_right; ++j)
    got[static_cast<std::size_t>(300 + j / 2)][static_cast<std::size_t>(j % 2)].margin = 0.5;
  for (const Wrong& w : c.wrong) {
    QamDecision& d = got[w.cycle][static_cast<std::size_t>(w.channel)];
    const std::uint8_t right = d.symbol;
    const auto other = [&](int step) {
      return static_cast<std::uint8_t>((right + step) & kQamSymbolMask);
    };
    d.symbol = other(3);
    d.runner_up = w.sent == Sent::kRunnerUp ? right : other(1);
    d.margin = w.margin;
    d.third = w.sent == Sent::kThird ? right : other(2);
    d.third_margin = 2 * w.margin;
    d.fourth = w.sent == Sent::kFourth ? right : other(4);
    d.fourth_margin = 3 * w.margin;
  }
  const std::vector<QamDataCycle> before = got;
  const QamBlockResult result = check_qam_block(got, c.header);
  EXPECT_EQ(result.check, c.expected);
  // A repair turns back every bit the wrong decisions turned, inside the frame.
  const int frame_bits = 8 * (c.header ? kQamHeaderFrameBytes : kQamDataFrameBytes);
  int turned = 0;
  for (std::size_t k = 0; k < before.size(); ++k)
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < kQamSymbolBits; ++i) {
        const int bit = kQamBitsPerCycle * static_cast<int>(k) + kQamSymbolBits * ch + i;
        const int change = before[k][static_cast<std::size_t>(ch)].symbol ^
                           sent[k][static_cast<std::size_t>(ch)].symbol;
        if (bit < frame_bits && (change >> i & 1) != 0) ++turned;
      }
  const bool repaired =
      c.expected == QamBlockCheck::kRepaired || c.expected == QamBlockCheck::kRepairedUnsure;
  EXPECT_EQ(result.changed_bits, repaired ? turned : 0);
  const std::vector<QamDataCycle>& want = repaired ? sent : before;
  for (std::size_t k = 0; k < want.size(); ++k)
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(got[k][static_cast<std::size_t>(ch)].symbol,
                want[k][static_cast<std::size_t>(ch)].symbol)
          << "cycle " << k << " channel " << ch;
}

// Eight wrong decisions in the first 100 cycles, a little surer than the right ones made unsure.
const std::vector<Wrong> kEightWrong = {{10, 0, 5}, {20, 1, 5}, {30, 0, 5}, {40, 1, 5},
                                        {50, 0, 5}, {60, 1, 5}, {70, 0, 5}, {80, 1, 5}};
const std::vector<Wrong> kFiveWrong(kEightWrong.begin(), kEightWrong.end() - 3);

const Case kCases[] = {
    {"DataHolds", false, {}, QamBlockCheck::kHeld},
    {"HeaderHolds", true, {}, QamBlockCheck::kHeld},
    {"DataOneWrong", false, {{40, 0}}, QamBlockCheck::kRepaired},
    {"DataThreeWrongBothChannels", false, {{1, 1}, {200, 0}, {200, 1}}, QamBlockCheck::kRepaired},
    {"DataWrongInTheCrc", false, {{348, 1}}, QamBlockCheck::kRepaired},
    // The header's known bits (marker, magic, fixed and reserved bytes, what the kind's
    // device ids share) are set whatever the alternatives say; its free bits (block number,
    // version, size, CRC) come from the alternatives that make the CRC and the fields hold.
    {"HeaderOneWrongInTheMagic", true, {{10, 1}}, QamBlockCheck::kRepaired},
    {"HeaderKnownBitsNoAlternativeRight",
     true,
     {{10, 1, 1, Sent::kNeither}},
     QamBlockCheck::kRepaired},
    {"HeaderWrongInTheBlockNumber", true, {{28, 0}}, QamBlockCheck::kRepaired},
    {"HeaderWrongInTheCrc", true, {{45, 1}}, QamBlockCheck::kRepaired},
    {"HeaderWrongInTheVersion", true, {{31, 0, 1, Sent::kNeither}}, QamBlockCheck::kRepaired},
    {"HeaderThirdRightInTheSize", true, {{35, 0, 1, Sent::kThird}}, QamBlockCheck::kRepaired},
    {"HeaderKnownAndFreeWrong",
     true,
     {{3, 0}, {10, 1, 1, Sent::kNeither}, {28, 1}, {35, 0}},
     QamBlockCheck::kRepaired},
    {"HeaderFreeBitsNoAlternativeRight",
     true,
     {{35, 0, 1, Sent::kNeither}},
     QamBlockCheck::kFailed},
    {"DataThirdRight", false, {{40, 0, 1, Sent::kThird}}, QamBlockCheck::kRepaired},
    // A fourth symbol is tried only where no repair is sure, and its repairs are unsure.
    {"DataFourthRight", false, {{40, 0, 1, Sent::kFourth}}, QamBlockCheck::kRepairedUnsure},
    // Nor where more than 32 decisions are close calls: so many hold more wrong ones than a set.
    {"DataFourthRightAmongManyClose",
     false,
     {{40, 0, 1, Sent::kFourth}},
     QamBlockCheck::kFailed,
     40},
    // The header tries no fourth symbol.
    {"HeaderFourthRightInTheSize", true, {{35, 0, 1, Sent::kFourth}}, QamBlockCheck::kFailed},
    {"DataRunnerUpAndThirdRight",
     false,
     {{7, 1, 1, Sent::kThird}, {100, 0}, {250, 1, 1, Sent::kThird}},
     QamBlockCheck::kRepaired},
    {"DataRunnerUpWrongToo", false, {{40, 0, 1, Sent::kNeither}}, QamBlockCheck::kFailed},
    // Behind some less sure decisions a set that holds is taken, but unsure: one of the sets
    // less sure than it could have held by chance on a wrong block. Behind so many that one
    // of them would hold more than once in a hundred, the block is left as it came; sooner
    // where a burst made some cycles far noisier than the rest: three wrong behind eight are
    // taken, behind twelve only where the noise was even; four to six behind thirty are left.
    // Seven behind thirty are beyond the sets tried.
    {"DataTwoWrongBehindSomeUnsure", false, {{10, 0}, {20, 1}}, QamBlockCheck::kRepairedUnsure, 12},
    {"DataThreeWrongBehindSomeUnsure",
     false,
     {{10, 0}, {20, 1}, {30, 0}},
     QamBlockCheck::kRepairedUnsure,
     8},
    {"DataThreeWrongBehindMoreWhereEvenUnsure",
     false,
     {{10, 0}, {20, 1}, {30, 0}},
     QamBlockCheck::kRepairedUnsure,
     12,
     0,
     -1},
    {"DataThreeWrongBehindMoreAfterABurstLeft",
     false,
     {{10, 0}, {20, 1}, {30, 0}},
     QamBlockCheck::kFailed,
     12,
     0,
     200},
    {"DataFourWrongBehindManyLeft",
     false,
     {{10, 0}, {20, 1}, {30, 0}, {40, 1, 1, Sent::kThird}},
     QamBlockCheck::kFailed,
     30},
    {"DataFiveWrongBehindManyLeft",
     false,
     {{10, 0}, {20, 1}, {30, 0}, {40, 1}, {50, 0}},
     QamBlockCheck::kFailed,
     30},
    {"DataSixWrongBehindManyLeft",
     false,
     {{10, 0}, {20, 1}, {30, 0}, {40, 1}, {50, 0}, {60, 1}},
     QamBlockCheck::kFailed,
     30},
    {"DataSevenWrongBehindManyUnsure",
     false,
     {{10, 0}, {20, 1}, {30, 0}, {40, 1}, {50, 0}, {60, 1}, {70, 0}},
     QamBlockCheck::kFailed,
     30},
    // Margins count against the misfit around them: where the signal was noisy, wrong
    // decisions that look surer than the right ones elsewhere are tried first. Five are
    // taken; eight have too many sets less sure than them to be taken at all.
    {"DataFiveWrongWhereNoisy", false, kFiveWrong, QamBlockCheck::kRepaired, 30, 40},
    {"DataEightWrongWhereNoisy", false, kEightWrong, QamBlockCheck::kFailed, 30, 40},
    {"DataEightWrongUnweighted", false, kEightWrong, QamBlockCheck::kFailed, 30},
    // A wrong decision that looked sure is not among the ones tried.
    {"DataWrongButSure", false, {{40, 0, 1000}}, QamBlockCheck::kFailed},
};

INSTANTIATE_TEST_SUITE_P(Blocks, QamBlockRepair, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Thirty-two bytes that are no header are not made into one: their CRC fails after a wrong
// decision whatever the known bits are set to, and they are left as they were.
TEST(QamHeaderRepair, LeavesAFrameThatIsNoHeader) {
  const std::vector<QamDataCycle> sent = cycles_of(header_frame(false));
  std::vector<QamDataCycle> got = sent;
  QamDecision& d = got[10][1];
  d.runner_up = d.symbol;
  d.symbol = static_cast<std::uint8_t>((d.symbol + 3) & kQamSymbolMask);
  d.margin = 1;
  const std::vector<QamDataCycle> before = got;
  EXPECT_EQ(check_qam_block(got, true).check, QamBlockCheck::kFailed);
  for (std::size_t k = 0; k < got.size(); ++k)
    for (std::size_t ch = 0; ch < 2; ++ch) EXPECT_EQ(got[k][ch].symbol, before[k][ch].symbol);
}

// The frame bytes the decoder's splitter makes of the cycles' symbols.
Bytes bytes_of(const std::vector<QamDataCycle>& cycles) {
  Bytes bytes(kQamDataFrameBytes);
  for (int b = 0; b < 8 * kQamDataFrameBytes; ++b) {
    const QamDecision& d = cycles[static_cast<std::size_t>(b / kQamBitsPerCycle)]
                                 [static_cast<std::size_t>(b % kQamBitsPerCycle / kQamSymbolBits)];
    if ((d.symbol >> (b % kQamSymbolBits) & 1) != 0)
      bytes[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1 << (b % 8));
  }
  return bytes;
}

struct SpoilCase {
  const char* name;
  bool marker_wrong;  // the cycle that ends the marker was not heard right
  bool crc_holds;     // the CRC holds all the same
};

void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.name; }

class QamBlockSpoil : public testing::TestWithParam<SpoilCase> {};

TEST_P(QamBlockSpoil, KeepsTheContentSetsTheMarkerAndFailsTheCrc) {
  const SpoilCase& c = GetParam();
  Bytes frame = data_frame();
  if (!c.crc_holds) frame[100] ^= 0x10;
  std::vector<QamDataCycle> cycles = cycles_of(frame);
  if (c.marker_wrong) cycles[1][0].symbol ^= 3;  // the marker's top two bits
  spoil_qam_block(cycles);
  const Bytes got = bytes_of(cycles);
  EXPECT_EQ(got[0], kDataMarker);
  EXPECT_TRUE(std::equal(got.begin() + 1, got.begin() + 1 + kBlockBytes, frame.begin() + 1))
      << "the content changed";
  const unsigned stored = got[kQamDataFrameBytes - 2] | got[kQamDataFrameBytes - 1] << 8;
  EXPECT_NE(stored, MurlFunc_CRC16_nrm(got.data() + 1, kBlockBytes));
}

const SpoilCase kSpoilCases[] = {
    {"CrcHolds", false, true},
    {"CrcFails", false, false},
    {"MarkerWrongCrcHolds", true, true},
};

INSTANTIATE_TEST_SUITE_P(Blocks, QamBlockSpoil, testing::ValuesIn(kSpoilCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::listen
