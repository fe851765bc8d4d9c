// tavik_fw_listen on QAM and FSK recordings with bursts of noise over a few cycles of some
// blocks. A block the repair puts right is written as the clean block: the decoder's lines,
// the .fw and the .bin are the clean file's, a "Repaired block" line per such block follows
// them, and the run succeeds. A block damaged past repair is reported bad as before, with no
// such line.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "listen/receiver.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "tests/fsk_line.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

constexpr int kStereo = 2;
constexpr std::size_t kImageBytes = 64 * kBlockBytes;  // the smallest image is 16 KiB
constexpr int kHeader = -1;                            // as a block: the header block

// The first data cycle of an image block (or of the header) on the clean line.
std::int64_t first_data_cycle(int block) {
  if (block == kHeader) return kQamOpeningGapCycles + kQamBlockHeadCycles;
  return kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles +
         block * std::int64_t{kQamDataBlockCycles + kQamBlockGapCycles} + kQamBlockHeadCycles;
}

struct Line {
  Audio audio;
  test::CleanDecode clean;
  Bytes values;  // what the receiver gives for the clean recording
};

Bytes values_of(const Audio& audio, listen::Repair repair) {
  listen::QamReceiver receiver(repair);
  receiver.feed(audio.samples.data(), audio.samples.size() / kStereo);
  receiver.finish();
  return Bytes(receiver.values().begin(), receiver.values().end());
}

const Line& line() {
  static const Line l = [] {
    Line made;
    const Bytes image = test::base_image(kImageBytes);
    const Bytes wav = test::encoded_wav(image, "Trell");
    made.audio = test::audio_of_wav(wav);
    made.clean = test::clean_decode(wav);
    made.values = values_of(made.audio, listen::Repair::kOff);
    return made;
  }();
  return l;
}

// Seeded white noise over some data cycles of one block, on both channels.
struct Burst {
  int block;   // an image block, or kHeader
  int cycle;   // its first data cycle hit
  int cycles;  // how many
  float rms;   // of the noise, full scale 1
};

struct Case {
  const char* name;
  std::vector<Burst> bursts;
  std::vector<bool> repaired;  // per burst: the repair puts its block right
  bool quiet = false;          // run with -q
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Audio with_bursts(const std::vector<Burst>& bursts) {
  Audio a = line().audio;
  for (const Burst& b : bursts) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, b.rms);
    const std::int64_t from = (first_data_cycle(b.block) + b.cycle) * kQamCycleFrames;
    const std::int64_t to = from + std::int64_t{b.cycles} * kQamCycleFrames;
    for (std::int64_t i = kStereo * from; i < kStereo * to; ++i)
      a.samples[static_cast<std::size_t>(i)] += noise(random);
  }
  return a;
}

// The bits the receiver's own decisions got wrong in a block: what a repair turns back.
int wrong_bits(const Bytes& decided, int block) {
  const Bytes& clean = line().values;
  const int cycles = block == kHeader ? kQamHeaderDataCycles : kQamDataBlockDataCycles;
  const auto first = static_cast<std::size_t>(first_data_cycle(block));
  int bits = 0;
  for (std::size_t k = first; k < first + static_cast<std::size_t>(cycles); ++k)
    bits += std::popcount(static_cast<unsigned>((decided[k] ^ clean[k]) & 0x77));
  return bits;
}

// A run in which every block came back: the clean file's outputs and lines, the repair lines
// after them (with -q nothing at all).
void expect_clean_run(const test::RunResult& r, const test::TempDir& dir,
                      const test::CleanDecode& clean, const char* heard,
                      const std::string& repair_lines, bool quiet = false) {
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(test::read_file(dir / "rec.fw"), clean.fw);
  EXPECT_EQ(test::read_file(dir / "rec.bin"), clean.bin);
  if (quiet) {
    EXPECT_EQ(r.out, "");
    return;
  }
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(heard, 0), 0U) << lines[0];
  EXPECT_EQ(r.out.substr(lines[0].size()),
            clean.lines_from_header + repair_lines + test::recovered_line("rec"));
}

// A run's standard output up to the line that ends it, which says rec.* not recovered.
std::string before_failed_summary(const std::string& out) {
  const std::vector<std::string> lines = test::lines_of(out);
  if (lines.empty()) return out;
  EXPECT_EQ(lines.back().rfind(test::summary_start("rec") + "not recovered, ", 0), 0U)
      << lines.back();
  return out.substr(0, out.size() - lines.back().size());
}

const char* bits_of(int bits) { return bits == 1 ? "bit" : "bits"; }

std::string repaired_line(int block, int bits) {
  char text[64];
  std::snprintf(text, sizeof text, "Repaired block 0x%x: %d %s\n", block + 1, bits,
                bits_of(bits));
  return text;
}

class QamRepaired : public testing::TestWithParam<Case> {};

TEST_P(QamRepaired, ComesBackCleanAndSaysWhichBlocks) {
  const Case& c = GetParam();
  const Line& l = line();
  const Audio recording = with_bursts(c.bursts);
  const Bytes decided = values_of(recording, listen::Repair::kOff);
  ASSERT_EQ(decided.size(), l.values.size());

  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  std::vector<std::string> args = {"rec.wav"};
  if (c.quiet) args.insert(args.begin(), "-q");
  const test::RunResult r = test::run_listener(args, dir.path());

  bool all_repaired = true;
  std::string repair_lines;
  for (std::size_t k = 0; k < c.bursts.size(); ++k) {
    const int bits = wrong_bits(decided, c.bursts[k].block);
    ASSERT_GT(bits, 0) << "burst " << k << " did not reach a decision";
    if (c.repaired[k])
      repair_lines += repaired_line(c.bursts[k].block, bits);
    else
      all_repaired = false;
  }
  const std::vector<std::string> lines = test::lines_of(r.out);
  if (all_repaired) {
    expect_clean_run(r, dir, l.clean, "Heard QAM Trell ", repair_lines, c.quiet);
    return;
  }
  EXPECT_EQ(r.exit_status, 1) << r.out;
  // The decoder's report of each block left bad, then the repair lines of the others only.
  for (std::size_t k = 0; k < c.bursts.size(); ++k) {
    if (c.repaired[k]) continue;
    // A header that kept its magic is said bad by the listener, one that lost it by the
    // decoder, as a block.
    char tail[32];
    std::snprintf(tail, sizeof tail, " in block 0x%x\n", c.bursts[k].block + 1);
    bool reported = false;
    for (const std::string& s : lines)
      reported = reported || (s.starts_with("Bad CRC ") &&
                              (s.ends_with(tail) ||
                               (c.bursts[k].block == kHeader && s.ends_with(" in header\n"))));
    EXPECT_TRUE(reported) << "burst " << k << " not reported\n" << r.out;
  }
  EXPECT_TRUE(before_failed_summary(r.out).ends_with(repair_lines)) << r.out;
  std::size_t repaired_count = 0;
  for (const std::string& s : lines) {
    repaired_count += s.starts_with("Repaired block ") ? 1 : 0;
    EXPECT_FALSE(s.starts_with("Unsurely repaired block ")) << r.out;
  }
  EXPECT_EQ(repaired_count, std::count(c.repaired.begin(), c.repaired.end(), true)) << r.out;
}

// Chosen so that the repair puts the block right (a light burst: 1 to 7 wrong bits), or
// cannot (a heavy one turns most decisions of 40 cycles).
constexpr Burst kLight5 = {5, 120, 10, 0.18F};    // 2 bits
constexpr Burst kLight40 = {40, 120, 10, 0.05F};  // 3 bits
constexpr Burst kHeavy20 = {20, 100, 40, 0.5F};

const Case kCases[] = {
    {"OneBlock", {kLight40}, {true}},
    {"TwoBlocks", {kLight5, {40, 120, 6, 0.08F}}, {true, true}},
    {"LastBlock", {{63, 120, 10, 0.05F}}, {true}},
    {"Header", {{kHeader, 20, 2, 0.25F}}, {true}},
    // Most of the header's bits are known (magic, fixed and reserved bytes): a burst over the
    // magic turns many of them, all put right.
    // Most of the header's bits are known (marker, magic, fixed and reserved bytes, what the
    // QAM device ids share): bursts that turn many of them are put right; one that also turns
    // the free bits beyond what the CRC can tell apart leaves the header bad, and the decoder
    // finds no header record.
    {"HeaderMagicBurst", {{kHeader, 2, 14, 0.2F}}, {true}},
    {"HeaderShortLoudBurst", {{kHeader, 4, 3, 0.3F}}, {true}},
    // Two wrong decisions in the version bytes: only the reading without a version, whose
    // known bits they are, holds.
    {"HeaderVersionBurst", {{kHeader, 30, 3, 0.25F}}, {true}},
    {"HeaderPastRepair", {{kHeader, 10, 30, 0.3F}}, {false}},
    // Three wrong bits in the size, among more unsure decisions than the CRC can safely choose
    // from: the magic holds, so the decoder prints the header as it came; the listener says
    // it is bad.
    {"HeaderSizeBurstPastRepair", {{kHeader, 34, 2, 0.3F}}, {false}},
    {"QuietPrintsNothing", {kLight40}, {true}, true},
    {"PastRepair", {kHeavy20}, {false}},
    {"OneRepairedOneNot", {kLight5, kHeavy20}, {true, false}},
    // Two light bursts far apart: each block's wrong bits are put right. (That a set which
    // holds behind many surer ones is not taken is shown on blocks in the repair's own test.)
    {"TwoLightBurstsFarApart", {kLight5, kLight40}, {true, true}},
    // A loud burst over three cycles: a set of alternatives makes the block hold, but behind
    // far too many less sure ones to be the block's content once in a hundred. The block is
    // left as it came and reported bad.
    {"UnsureBurstLeftBad", {{30, 100, 3, 0.3F}}, {false}},
};

INSTANTIATE_TEST_SUITE_P(Recordings, QamRepaired, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise that leaves a set of alternatives that makes the block's checks hold, but behind too
// many less sure sets to rule out one holding by chance, though few enough for it to be right
// 99 times in 100: the block takes it, the likeliest content (here the clean block), and the
// run says so and fails by it. A quiet burst over 40 cycles, and noise even over the whole
// block, as a codec leaves it.
class QamUnsureRepair : public testing::TestWithParam<Burst> {};

TEST_P(QamUnsureRepair, TakesTheLikeliestBlockAndFailsTheRun) {
  const Line& l = line();
  const Burst burst = GetParam();
  const Audio recording = with_bursts({burst});
  const int bits = wrong_bits(values_of(recording, listen::Repair::kOff), burst.block);
  ASSERT_GT(bits, 0);
  for (const bool quiet : {false, true}) {
    const test::TempDir dir;
    test::write_audio(dir / "rec.wav", recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<std::string> args = {"rec.wav"};
    if (quiet) args.insert(args.begin(), "-q");
    const test::RunResult r = test::run_listener(args, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_EQ(test::read_file(dir / "rec.fw"), l.clean.fw);
    EXPECT_EQ(test::read_file(dir / "rec.bin"), l.clean.bin);
    // Failures are printed with -q too.
    const std::vector<std::string> lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Heard QAM Trell ", 0), 0U) << lines[0];
    char unsure[64];
    std::snprintf(unsure, sizeof unsure, "Unsurely repaired block 0x%x: %d %s\n",
                  burst.block + 1, bits, bits_of(bits));
    EXPECT_EQ(before_failed_summary(r.out).substr(lines[0].size()),
              l.clean.lines_from_header + unsure);
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, QamUnsureRepair,
                         testing::Values(Burst{30, 10, 40, 0.05F},
                                         Burst{30, 0, kQamDataBlockDataCycles, 0.033F}),
                         [](const auto& info) {
                           return info.param.cycles == kQamDataBlockDataCycles ? "EvenOverTheBlock"
                                                                                : "QuietBurst";
                         });

// FSK: a Kadrel recording of the same image. A burst lies at a byte of a frame (counted from
// its start byte); the repair waits for the CRC table at the end.
struct FskLineOf {
  Audio audio;
  test::CleanDecode clean;
  Bytes values;                        // what the receiver gives for the clean recording
  std::vector<std::int64_t> frame_at;  // the first sample of each frame's start byte
  std::vector<std::int64_t> byte_at;   // the first sample of each line byte
};

Bytes fsk_values_of(const Audio& audio, listen::Repair repair,
                    std::vector<listen::RepairedBlock>* repaired = nullptr) {
  listen::FskReceiver receiver(repair);
  receiver.feed(audio.samples.data(), audio.samples.size());
  receiver.finish();
  if (repaired != nullptr) repaired->assign(receiver.repaired().begin(), receiver.repaired().end());
  return Bytes(receiver.values().begin(), receiver.values().end());
}

const FskLineOf& fsk_line() {
  static const FskLineOf l = [] {
    FskLineOf made;
    const Bytes wav = test::encoded_wav(test::base_image(kImageBytes), "Kadrel");
    made.audio = test::audio_of_wav(wav);
    made.clean = test::clean_decode(wav);
    made.values = fsk_values_of(made.audio, listen::Repair::kOff);
    const test::FskLine line = test::read_fsk_line(test::wav_samples(wav));
    std::int64_t at = 0;
    int idle = 0;
    for (const std::uint8_t b : line.bytes) {
      made.byte_at.push_back(at);
      if (b == kFskFrameStart && idle >= kIdleRunMin) made.frame_at.push_back(at);
      idle = b == kFskIdle ? idle + 1 : 0;
      const int ones = std::popcount(unsigned{b});
      at += ones * kFskBit1Samples + (8 - ones) * kFskBit0Samples;
    }
    return made;
  }();
  return l;
}

struct FskBurst {
  int frame;    // 0 the header, 1 the first block
  int byte;     // from the frame's start byte
  int samples;  // how many it covers
  float rms;
};

struct FskCase {
  const char* name;
  std::vector<FskBurst> bursts;
  std::vector<bool> repaired;  // per burst
};

void PrintTo(const FskCase& c, std::ostream* os) { *os << c.name; }

Audio with_fsk_bursts(const std::vector<FskBurst>& bursts) {
  const FskLineOf& l = fsk_line();
  Audio a = l.audio;
  for (const FskBurst& b : bursts) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, b.rms);
    const std::int64_t frame = l.frame_at[static_cast<std::size_t>(b.frame)];
    const auto first =
        std::lower_bound(l.byte_at.begin(), l.byte_at.end(), frame) - l.byte_at.begin();
    const std::int64_t from = l.byte_at[static_cast<std::size_t>(first + b.byte)];
    for (std::int64_t i = from; i < from + b.samples; ++i)
      a.samples[static_cast<std::size_t>(i)] += noise(random);
  }
  return a;
}

class FskRepaired : public testing::TestWithParam<FskCase> {};

TEST_P(FskRepaired, ComesBackCleanAndSaysWhichBlocks) {
  const FskCase& c = GetParam();
  const FskLineOf& l = fsk_line();
  const Audio recording = with_fsk_bursts(c.bursts);
  ASSERT_NE(fsk_values_of(recording, listen::Repair::kOff), l.values) << "no burst reached a bit";
  std::vector<listen::RepairedBlock> repaired;
  (void)fsk_values_of(recording, listen::Repair::kOn, &repaired);

  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const std::vector<std::string> lines = test::lines_of(r.out);
  std::string repair_lines;
  std::size_t next = 0;
  bool all_repaired = true;
  for (std::size_t k = 0; k < c.bursts.size(); ++k) {
    if (!c.repaired[k]) {
      all_repaired = false;
      continue;
    }
    ASSERT_LT(next, repaired.size()) << "burst " << k << " not repaired\n" << r.out;
    EXPECT_EQ(repaired[next].sequence, c.bursts[k].frame);
    repair_lines += repaired_line(c.bursts[k].frame - 1, repaired[next++].bits);
  }
  EXPECT_EQ(next, repaired.size());
  if (all_repaired) {
    expect_clean_run(r, dir, l.clean, "Heard FSK Kadrel ", repair_lines);
    return;
  }
  EXPECT_EQ(r.exit_status, 1) << r.out;
  // A block left bad fails its sum or, where its bits moved off its trailer, the CRC of its
  // kilobyte.
  for (std::size_t k = 0; k < c.bursts.size(); ++k) {
    if (c.repaired[k]) continue;
    char sum[32];
    std::snprintf(sum, sizeof sum, " in block 0x%x\n", c.bursts[k].frame);
    char crc[32];
    std::snprintf(crc, sizeof crc, " at address %04x\n",
                  (c.bursts[k].frame - 1) / (kCrcUnitBytes / kBlockBytes) * kCrcUnitBytes);
    bool reported = false;
    for (const std::string& s : lines)
      reported = reported || (s.starts_with("Bad sum ") && s.ends_with(sum)) ||
                 (s.starts_with("Bad CRC ") && s.ends_with(crc));
    EXPECT_TRUE(reported) << "burst " << k << " not reported\n" << r.out;
  }
  EXPECT_TRUE(before_failed_summary(r.out).ends_with(repair_lines)) << r.out;
}

// Chosen so that the repair puts the frame right (a short burst turns a decision or two,
// most of them moving the later bits), or cannot (a long one turns many over 25 bytes).
constexpr FskBurst kFskLight = {7, 60, 150, 1.0F};
constexpr FskBurst kFskHeavy = {6, 20, 3000, 1.0F};

const FskCase kFskCases[] = {
    {"OneBlock", {kFskLight}, {true}},
    // Blocks 5 and 6 share a kilobyte: their sets are tried together against its CRC.
    {"TwoBlocksOfOneKilobyte", {{6, 3, 150, 1.0F}, {7, 30, 150, 1.0F}}, {true, true}},
    {"TwoKilobytes", {{12, 8, 150, 1.0F}, {30, 5, 150, 1.0F}}, {true, true}},
    {"HeaderMagic", {{0, 16, 150, 1.0F}}, {true}},
    {"PastRepair", {kFskHeavy}, {false}},
    {"OneRepairedOneNot", {kFskHeavy, {30, 12, 150, 1.0F}}, {false, true}},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskRepaired, testing::ValuesIn(kFskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
