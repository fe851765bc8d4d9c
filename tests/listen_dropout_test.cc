// tavik_fw_listen on recordings with a drop-out inside the transmission: silence, loud noise
// or a fall of the level, of 5 ms to 1 s; on QAM also in a gap, late in the gap after the
// header or over a run of fill blocks, with the gain or the timing a little changed after it,
// and frames lost or played twice. A drop-out may cost only the blocks it touches: every
// other block comes back exact at its offset of the .bin, every block that does not is
// reported, and the run fails whenever one is damaged.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

constexpr int kStereo = 2;

// An image with a run of fill blocks (0xFF) among data blocks, and its last block short.
constexpr std::size_t kImageBytes = 64 * kBlockBytes + 100;  // the smallest image is 16 KiB
constexpr int kFillRunFirst = 9, kFillRunLast = 11;

struct Line {
  Bytes image;
  Audio audio;
  test::CleanDecode clean;
  std::vector<std::int64_t> block_start;  // first frame of each image block's start mark
  std::vector<std::int64_t> block_end;    // one past its last frame
};

bool is_fill(const Bytes& image, std::size_t block) {
  const std::size_t at = block * kBlockBytes;
  if (at + kBlockBytes > image.size()) return false;
  return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                     image.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes),
                     [&](std::uint8_t b) { return b == image[at]; });
}

const Line& line() {
  static const Line l = [] {
    Line made;
    made.image = test::base_image(kImageBytes);
    std::fill(made.image.begin() + kFillRunFirst * kBlockBytes,
              made.image.begin() + (kFillRunLast + 1) * kBlockBytes, 0xFF);
    const Bytes wav = test::encoded_wav(made.image, "Trell");
    made.audio = test::audio_of_wav(wav);
    made.clean = test::clean_decode(wav);
    std::int64_t cycle = kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles;
    const std::size_t blocks = (kImageBytes + kBlockBytes - 1) / kBlockBytes;
    for (std::size_t k = 0; k < blocks; ++k) {
      const int length = is_fill(made.image, k) ? kQamFillBlockCycles : kQamDataBlockCycles;
      made.block_start.push_back(cycle * kQamCycleFrames);
      made.block_end.push_back((cycle + length) * kQamCycleFrames);
      cycle += length + kQamBlockGapCycles;
    }
    return made;
  }();
  return l;
}

enum class Loss { kSilence, kNoise, kFall20dB, kFall30dB };
// What comes after the drop-out; the last three are capture glitches that drop or repeat a
// whole buffer, and count as part of the drop-out.
enum class After {
  kSame,
  kGainMinus3dB,
  kThreeFramesLost,
  kThreeFramesAdded,
  kCut64,
  kCut256,
  kCut1000,
  kRepeat256,
  kRepeat441,
  kRepeat2205
};

struct Case {
  const char* name;
  int block;          // the image block the drop-out begins in or after
  bool in_gap;        // in the gap after the block, not in it
  std::int64_t into;  // frames into the block or the gap
  double ms;          // length of the drop-out
  Loss loss;
  After after = After::kSame;
  bool lost = true;  // the run must fail: a block is surely damaged
  const char* skip = nullptr;
  int clock_rate = 0;  // the recording's clock, read as 44 100 Hz; 0: the line's
  // Not yet: blocks beside those touched may be lost too, reported.
  bool costs_neighbours = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The recording with the drop-out, and the frames it spans in the clean signal.
Audio with_dropout(const Case& c, std::int64_t* first, std::int64_t* end) {
  const Line& l = line();
  Audio a = l.audio;
  const std::size_t b = static_cast<std::size_t>(c.block);
  *first = (c.in_gap ? l.block_end[b] : l.block_start[b]) + c.into;
  *end = *first + static_cast<std::int64_t>(std::lround(c.ms * 44.1));
  auto at = [&](std::int64_t frame) {
    return a.samples.begin() + static_cast<std::ptrdiff_t>(kStereo * frame);
  };
  auto cut = [&](std::int64_t frames) {
    a.samples.erase(at(*end), at(*end + frames));
    *end += frames;
  };
  // The frames from the end on played twice.
  auto repeat = [&](std::int64_t frames) {
    const std::vector<float> buffer(at(*end), at(*end + frames));
    a.samples.insert(at(*end), buffer.begin(), buffer.end());
    *end += frames;
  };
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 0.4F);
  for (auto s = at(*first); s != at(*end); ++s) {
    switch (c.loss) {
      case Loss::kSilence:
        *s = 0;
        break;
      case Loss::kNoise:
        *s = std::clamp(noise(random), -1.0F, 1.0F);
        break;
      case Loss::kFall20dB:
        *s *= 0.1F;
        break;
      case Loss::kFall30dB:
        *s *= 0.0316F;
        break;
    }
  }
  switch (c.after) {
    case After::kSame:
      break;
    case After::kGainMinus3dB:
      for (auto s = at(*end); s != a.samples.end(); ++s) *s *= 0.708F;
      break;
    case After::kThreeFramesLost:
      a.samples.erase(at(*end), at(*end + 3));
      break;
    case After::kThreeFramesAdded:
      a.samples.insert(at(*end), kStereo * 3, 0.0F);
      break;
    case After::kCut64:
      cut(64);
      break;
    case After::kCut256:
      cut(256);
      break;
    case After::kCut1000:
      cut(1000);
      break;
    case After::kRepeat256:
      repeat(256);
      break;
    case After::kRepeat441:
      repeat(441);
      break;
    case After::kRepeat2205:
      repeat(2205);
      break;
  }
  return a;
}

// The image blocks a record line names: "... in block 0x17", "Bad fill block 0x9".
std::set<std::size_t> named_blocks(const std::string& out) {
  static const std::regex named("block 0x([0-9a-f]+)\\s*$");
  std::set<std::size_t> blocks;
  for (const std::string& l : test::lines_of(out)) {
    std::smatch m;
    if (std::regex_search(l, m, named)) {
      const unsigned long record = std::stoul(m[1].str(), nullptr, 16);
      if (record > 0) blocks.insert(record - 1);  // record 0 is the header
    }
  }
  return blocks;
}

class QamDropout : public testing::TestWithParam<Case> {};

TEST_P(QamDropout, CostsOnlyTheBlocksItTouches) {
  const Case& c = GetParam();
  if (c.skip != nullptr) GTEST_SKIP() << c.skip;
  const Line& l = line();
  std::int64_t first = 0, end = 0;
  Audio recording = with_dropout(c, &first, &end);
  if (c.clock_rate != 0) {
    recording = test::resampled(recording, c.clock_rate);
    recording.rate = l.audio.rate;
  }
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_EQ(bin.size(), l.clean.bin.size()) << r.out;

  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2U) << r.out;
  EXPECT_EQ(lines[1], test::lines_of(l.clean.lines_from_header)[0]) << "the header line";
  const std::set<std::size_t> named = named_blocks(r.out);
  bool damaged = false;
  for (std::size_t k = 0; k < l.block_start.size(); ++k) {
    // A block is touched when the drop-out reaches its start mark, the gap cycles the mark
    // is found on, or its data.
    const bool touched =
        first < l.block_end[k] + kQamCycleFrames && end > l.block_start[k] - 2 * kQamCycleFrames;
    const std::size_t at = k * kBlockBytes;
    const bool exact = std::equal(bin.begin() + static_cast<std::ptrdiff_t>(at),
                                  bin.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes),
                                  l.clean.bin.begin() + static_cast<std::ptrdiff_t>(at));
    if (!touched && !c.costs_neighbours) {
      EXPECT_TRUE(exact) << "untouched block " << k << " differs\n" << r.out;
    }
    if (!exact) {
      damaged = true;
      EXPECT_TRUE(named.contains(k)) << "damaged block " << k << " not reported\n" << r.out;
    }
  }
  EXPECT_EQ(r.exit_status, damaged || c.lost ? 1 : 0) << r.out;
  if (c.lost) {
    EXPECT_TRUE(damaged) << "a drop-out that must cost a block cost none\n" << r.out;
  }
}

constexpr std::int64_t kMidBlock = 1200;  // frames into a data block: its middle
constexpr std::int64_t kMidGap = 100;     // frames into a 35-cycle gap: its middle
constexpr std::int64_t kLateInAGap = kQamBlockGapCycles * kQamCycleFrames - 128;

const Case kCases[] = {
    {"Silence5msInABlock", 3, false, kMidBlock, 5, Loss::kSilence},
    {"Silence70msInABlock", 3, false, kMidBlock, 70, Loss::kSilence},
    {"Silence300msInABlock", 3, false, kMidBlock, 300, Loss::kSilence},
    {"Silence1sInABlock", 3, false, kMidBlock, 1000, Loss::kSilence},
    {"Noise70msInABlock", 14, false, kMidBlock, 70, Loss::kNoise},
    {"Noise1sInABlock", 14, false, kMidBlock, 1000, Loss::kNoise},
    // At -30 dB the signal may still be followed: whatever it costs must be reported.
    {"Fall30dB70msInABlock", 14, false, kMidBlock, 70, Loss::kFall30dB, After::kSame, false},
    {"Fall30dB300msInABlock", 3, false, kMidBlock, 300, Loss::kFall30dB, After::kSame, false},
    {"Silence5msInAGap", 4, true, kMidGap, 5, Loss::kSilence, After::kSame, false},
    {"Silence70msInAGap", 4, true, kMidGap, 70, Loss::kSilence},
    {"Noise300msInAGap", 4, true, kMidGap, 300, Loss::kNoise},
    {"Silence1sInAGap", 4, true, kMidGap, 1000, Loss::kSilence},
    {"Silence70msOverTheFillRun", kFillRunFirst - 1, true, 0, 70, Loss::kSilence},
    {"Noise300msOverTheFillRun", kFillRunFirst - 1, false, kMidBlock, 300, Loss::kNoise},
    {"Silence5msInAFillBlock", kFillRunFirst + 1, false, 16, 5, Loss::kSilence},
    // The grid and gain are found again on the next gap and start mark, not only reckoned.
    {"Silence70msThenMinus3dB", 3, false, kMidBlock, 70, Loss::kSilence, After::kGainMinus3dB},
    {"Silence70msThenThreeFramesLost", 3, false, kMidBlock, 70, Loss::kSilence,
     After::kThreeFramesLost},
    {"Silence300msThenThreeFramesAdded", 3, true, kMidGap, 300, Loss::kSilence,
     After::kThreeFramesAdded},
    {"Silence1sThenThreeFramesLost", 3, false, kMidBlock, 1000, Loss::kSilence,
     After::kThreeFramesLost},
    {"Noise5msThenThreeFramesAdded", 14, true, kMidGap, 5, Loss::kNoise, After::kThreeFramesAdded,
     false},
    // A capture glitch that drops a whole buffer: the grid moves by whole cycles.
    {"Silence5msThen64FramesLost", 3, false, kMidBlock, 5, Loss::kSilence, After::kCut64},
    {"Buffer256LostInABlock", 3, false, kMidBlock, 0, Loss::kSilence, After::kCut256},
    {"Buffer256RepeatedInABlock", 14, false, kMidBlock, 0, Loss::kSilence, After::kRepeat256},
    {"Buffer256LostInAGap", 4, true, kMidGap, 0, Loss::kSilence, After::kCut256, false},
    // 125 whole cycles lost: the decisions stay sure, but the block's end, its gap and the
    // next start mark come early, with all of the gap left or only a part of it.
    {"Frames1000LostEarlyInABlock", 3, false, 100, 0, Loss::kSilence, After::kCut1000},
    {"Frames1000LostInABlock", 14, false, kMidBlock, 0, Loss::kSilence, After::kCut1000},
    {"Frames1000LostLateInABlock", 3, false, 2000, 0, Loss::kSilence, After::kCut1000},
    // The repeat holds a whole fill block twice: the copy must not take a place. The fill
    // blocks after it are lost as yet, and reported.
    {"Buffer256RepeatedOverAFillBlock", kFillRunFirst - 1, true, kLateInAGap, 0, Loss::kSilence,
     After::kRepeat256, false, nullptr, 0, true},
    // The timing kept through the loss follows a recording clock 300 ppm off.
    {"Silence300msInABlockClockPlus300ppm", 3, false, kMidBlock, 300, Loss::kSilence, After::kSame,
     true, nullptr, 44113},
    {"Noise70msInAGapClockMinus300ppm", 4, true, kMidGap, 70, Loss::kNoise, After::kSame, true,
     nullptr, 44087},
    // The long gap after the header holds no block.
    {"Silence300msAfterTheHeader", 0, false, -4000 * kQamCycleFrames, 300, Loss::kSilence,
     After::kSame, false},
    // Late in that gap, where it has run longer than a closing gap, a short fault costs
    // nothing; nor does a glitch that moves the first block's mark by whole cycles.
    {"Silence10msLateInTheHeaderGap", 0, false, -12000, 10, Loss::kSilence, After::kSame, false},
    {"Noise10msLateInTheHeaderGap", 0, false, -24000, 10, Loss::kNoise, After::kSame, false},
    {"Fall20dB30msLateInTheHeaderGap", 0, false, -6000, 30, Loss::kFall20dB, After::kSame, false},
    {"Frames1000LostLateInTheHeaderGap", 0, false, -3000, 0, Loss::kSilence, After::kCut1000,
     false},
    {"Frames441RepeatedLateInTheHeaderGap", 0, false, -12000, 0, Loss::kSilence, After::kRepeat441,
     false},
    {"Frames2205RepeatedLateInTheHeaderGap", 0, false, -3000, 0, Loss::kSilence, After::kRepeat2205,
     false},
    // In the opening gap the tone's phase jumps: the clock is fitted on the tone after it.
    {"Frames2205RepeatedInTheOpeningGap", 0, false, -100292, 0, Loss::kSilence, After::kRepeat2205,
     false},
    // A stretch of a block played twice: the next mark comes late, by less than a block or
    // (50 ms) by more than the block lengths' nearest fit allows; the copy may hold the next
    // block's mark.
    {"Frames441RepeatedInABlock", 3, false, kMidBlock, 0, Loss::kSilence, After::kRepeat441},
    {"Frames2205RepeatedEarlyInABlock", 14, false, 100, 0, Loss::kSilence, After::kRepeat2205},
    {"Frames2205RepeatedOverAMark", 3, false, kMidBlock, 0, Loss::kSilence, After::kRepeat2205},
    {"Frames2205RepeatedLateInABlock", 3, false, 2000, 0, Loss::kSilence, After::kRepeat2205},
};

INSTANTIATE_TEST_SUITE_P(Recordings, QamDropout, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FSK ----

// The FSK line's bits differ in length, so where its blocks lie is not reckoned here: the
// damage must be one run of blocks no longer than the drop-out can reach.
struct FskLine {
  Audio audio;
  test::CleanDecode clean;
};

const FskLine& fsk_line() {
  static const FskLine l = [] {
    const Bytes wav = test::encoded_wav(test::base_image(16384), "Kadrel");
    return FskLine{test::audio_of_wav(wav), test::clean_decode(wav)};
  }();
  return l;
}

// A cycle the receiver reads as two, or two as one: the bits after it move by one.
enum class Slip { kNone, kCycleSplit, kCyclesMerged, kCyclesMergedInAnIdleRun };

struct FskCase {
  const char* name;
  std::int64_t at;  // first frame of the drop-out
  double ms;
  Loss loss;
  bool lost = true;
  Slip slip = Slip::kNone;  // instead of a drop-out, from frame at on
};

void PrintTo(const FskCase& c, std::ostream* os) { *os << c.name; }

// The kilobytes the CRC table lines name: "Bad CRC 0cae != f5e5 at address 1800".
std::set<std::size_t> named_kilobytes(const std::string& out) {
  static const std::regex named("at address ([0-9a-f]+)\\s*$");
  std::set<std::size_t> kilobytes;
  for (const std::string& l : test::lines_of(out)) {
    std::smatch m;
    if (std::regex_search(l, m, named))
      kilobytes.insert(std::stoul(m[1].str(), nullptr, 16) / 1024);
  }
  return kilobytes;
}

// Where the cycles after frame at begin: each starts on its first positive sample.
std::vector<std::ptrdiff_t> cycle_starts(const Audio& a, std::int64_t at, std::size_t count) {
  std::vector<std::ptrdiff_t> starts;
  for (auto i = static_cast<std::size_t>(at) + 1; i < a.samples.size() && starts.size() < count; ++i)
    if (a.samples[i - 1] < 0 && a.samples[i] > 0) starts.push_back(static_cast<std::ptrdiff_t>(i));
  return starts;
}

void put_cycle(Audio& a, std::ptrdiff_t at, const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    a.samples[static_cast<std::size_t>(at) + i] = static_cast<float>(table[i]) / 32768.0F;
}

// Rewrites whole cycles from frame at on, so that every later sample keeps its time.
void slip(Audio& a, std::int64_t at, Slip slip) {
  const std::vector<std::ptrdiff_t> c = cycle_starts(a, at, 4000);
  const auto length = [&](std::size_t k) { return c[k + 1] - c[k]; };
  std::size_t k = 0;
  if (slip == Slip::kCycleSplit) {
    while (length(k) != kFskBit0Samples) ++k;
    put_cycle(a, c[k], bit1_table);
    put_cycle(a, c[k] + kFskBit1Samples, bit1_table);
    return;
  }
  if (slip == Slip::kCyclesMergedInAnIdleRun) {
    // Past the next idle run's first bytes, where the decoder would still take it for the end
    // of the frame before.
    for (std::size_t ones = 0; ones < 40; ++k) ones = length(k) == kFskBit1Samples ? ones + 1 : 0;
  }
  while (length(k) != kFskBit1Samples || length(k + 1) != kFskBit1Samples) ++k;
  put_cycle(a, c[k], bit0_table);
}

class FskDropout : public testing::TestWithParam<FskCase> {};

TEST_P(FskDropout, CostsOnlyTheBlocksItReaches) {
  const FskCase& c = GetParam();
  const FskLine& l = fsk_line();
  Audio a = l.audio;
  const auto first = a.samples.begin() + static_cast<std::ptrdiff_t>(c.at);
  const auto end = first + static_cast<std::ptrdiff_t>(std::lround(c.ms * 44.1));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 0.4F);
  if (c.slip != Slip::kNone) slip(a, c.at, c.slip);
  for (auto s = first; s != end; ++s)
    *s = c.loss == Loss::kSilence ? 0
         : c.loss == Loss::kNoise ? std::clamp(noise(random), -1.0F, 1.0F)
                                  : *s * 0.0316F;
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", a, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_EQ(bin.size(), l.clean.bin.size()) << r.out;

  std::vector<std::size_t> damaged;
  for (std::size_t k = 0; k * kBlockBytes < bin.size(); ++k)
    if (!std::equal(bin.begin() + static_cast<std::ptrdiff_t>(k * kBlockBytes),
                    bin.begin() + static_cast<std::ptrdiff_t>(k * kBlockBytes + kBlockBytes),
                    l.clean.bin.begin() + static_cast<std::ptrdiff_t>(k * kBlockBytes)))
      damaged.push_back(k);
  EXPECT_EQ(r.exit_status, damaged.empty() && !c.lost ? 0 : 1) << r.out;
  if (c.lost) {
    EXPECT_FALSE(damaged.empty()) << "a drop-out that must cost a block cost none\n" << r.out;
  }
  if (damaged.empty()) return;
  // A block lasts 0.6 s and more: the drop-out reaches those it falls in and between.
  const auto reach = static_cast<std::size_t>(c.ms / 600) + 2;
  EXPECT_EQ(damaged.back() - damaged.front() + 1, damaged.size()) << "not one run\n" << r.out;
  EXPECT_LE(damaged.size(), reach) << r.out;
  const std::set<std::size_t> named = named_blocks(r.out);
  const std::set<std::size_t> kilobytes = named_kilobytes(r.out);
  for (const std::size_t k : damaged)
    EXPECT_TRUE(named.contains(k) || kilobytes.contains(k * kBlockBytes / kCrcUnitBytes))
        << "damaged block " << k << " not reported\n"
        << r.out;
}

constexpr std::int64_t kFskMid = 1000000;  // a frame well inside the transmission

const FskCase kFskCases[] = {
    {"Silence5ms", kFskMid, 5, Loss::kSilence},
    {"Silence70ms", kFskMid, 70, Loss::kSilence},
    {"Silence300ms", kFskMid, 300, Loss::kSilence},
    {"Silence1s", kFskMid, 1000, Loss::kSilence},
    {"Noise70ms", kFskMid + 17000, 70, Loss::kNoise},
    {"Noise1s", kFskMid + 17000, 1000, Loss::kNoise},
    {"Fall30dB300ms", kFskMid + 44000, 300, Loss::kFall30dB, false},
    {"Silence300msNearTheStart", 200000, 300, Loss::kSilence},
    {"CycleSplitInABlock", kFskMid, 0, Loss::kSilence, true, Slip::kCycleSplit},
    {"CyclesMergedInABlock", kFskMid, 0, Loss::kSilence, true, Slip::kCyclesMerged},
    // The odd byte it leaves between frames is no frame: nothing is lost.
    {"CyclesMergedInAnIdleRun", kFskMid, 0, Loss::kSilence, false, Slip::kCyclesMergedInAnIdleRun},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskDropout, testing::ValuesIn(kFskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
