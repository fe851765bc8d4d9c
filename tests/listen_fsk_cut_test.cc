// tavik_fw_listen on FSK recordings cut short (a recording stopped early, a download broken
// off): the decoder would take the last frame for the CRC table, and a block frame the cut
// broke would have every kilobyte called bad. What came whole is kept and checked, the frame
// the cut broke is left out, the run says the signal ends early and fails, and the .bin is
// exactly the image's first bytes. And recordings whose header frame a drop-out took.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

// Samples a byte takes on the line.
std::int64_t byte_samples(std::uint8_t b) { return 160 - 10 * std::popcount(b); }

struct Line {
  Bytes image;
  Audio audio;
  std::vector<std::int64_t> starts;  // of the header, each block, the table
  std::string device_line;           // the decoder's line of the header
};

// An image with a run of fill blocks in it, so that a cut can fall among them.
constexpr std::size_t kFillFrom = 2048;
constexpr std::size_t kFillBytes = 1024;

const Line& line_of(const std::string& model, std::size_t size) {
  static std::map<std::string, Line> lines;
  auto [it, fresh] = lines.try_emplace(model + std::to_string(size));
  Line& l = it->second;
  if (!fresh) return l;
  l.image = test::base_image(size);
  std::fill_n(l.image.begin() + kFillFrom, kFillBytes, 0x00);
  const Bytes wav = test::encoded_wav(l.image, model);
  l.audio = test::audio_of_wav(wav);
  l.starts = test::fsk_frame_starts(l.audio);
  const std::size_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
  if (l.starts.size() != blocks + 2) throw std::runtime_error("frames not found");
  l.device_line = test::lines_of(test::clean_decode(wav).lines_from_header).at(0);
  return l;
}

enum class Where {
  kInBlock,      // inside block frame n, at fraction part of it
  kAfterBlock,   // in the idle run after block frame n
  kBeforeTable,  // a few samples before the table frame
  kInTable,      // inside the table frame, half a byte after n entries
};

struct Cut {
  const char* name;
  const char* model;
  std::size_t size;
  Where where;
  std::size_t n = 0;
  double part = 0.5;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// The entries of the image's CRC table, as the table frame carries them.
Bytes table_bytes(const Bytes& image, std::size_t entries) {
  Bytes t;
  for (std::size_t k = 0; k < entries; ++k) {
    const std::uint16_t crc = MurlFunc_CRC16_rev(image.data() + k * kCrcUnitBytes, kCrcUnitBytes);
    t.push_back(static_cast<std::uint8_t>(crc));
    t.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return t;
}

std::int64_t cut_frame(const Line& l, const Cut& c) {
  constexpr std::int64_t kIdleByte = 80;
  const std::vector<std::int64_t>& s = l.starts;
  switch (c.where) {
    case Where::kInBlock: {
      const std::int64_t end = s[c.n + 1] - kFskBlockIdleBytes * kIdleByte;
      return s[c.n] + static_cast<std::int64_t>(static_cast<double>(end - s[c.n]) * c.part);
    }
    case Where::kAfterBlock:
      return s[c.n + 1] - 20 * kIdleByte;
    case Where::kBeforeTable:
      return s.back() - 3;
    case Where::kInTable: {
      std::int64_t at = s.back() + byte_samples(kFskFrameStart) + byte_samples(kDataMarker);
      for (const std::uint8_t b : table_bytes(l.image, c.n)) at += byte_samples(b);
      return at + 40;
    }
  }
  return 0;
}

template <typename... Values>
std::string printed(const char* format, Values... values) {
  char line[128];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// What the listener prints after its Heard line.
std::string expected_lines(const Line& l, const Cut& c) {
  const std::size_t size = l.image.size();
  const std::size_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
  const std::size_t kilobytes = size / kCrcUnitBytes;
  std::string out = l.device_line;
  std::size_t whole = blocks;  // block frames that came whole
  if (c.where == Where::kInBlock) whole = c.n - 1;
  if (c.where == Where::kAfterBlock) whole = c.n;
  if (c.where == Where::kInTable) {
    if (c.n >= kilobytes) return out + test::recovered_line("rec");
    out += printed("Short CRC table: %zu of %zu entries\n", c.n, kilobytes);
  } else {
    out += "No CRC table found\n";
  }
  const std::size_t bytes = std::min(size, whole * kBlockBytes);
  if (bytes < size) out += printed("Short image: %zu of %zu bytes\n", bytes, size);
  out += "Signal ends early\n";
  out += test::summary_start("rec") + printed("not recovered, 0 of %zu blocks bad", blocks);
  if (whole < blocks) out += printed(", %zu missing", blocks - whole);
  return out + "\n";
}

class FskCut : public testing::TestWithParam<Cut> {};

TEST_P(FskCut, KeepsWhatCameAndSaysTheSignalEndsEarly) {
  const Cut& c = GetParam();
  const Line& l = line_of(c.model, c.size);
  Audio a = l.audio;
  a.samples.resize(static_cast<std::size_t>(cut_frame(l, c)));
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", a, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const bool whole = c.where == Where::kInTable && c.n >= c.size / kCrcUnitBytes;
  EXPECT_EQ(r.exit_status, whole ? 0 : 1) << r.out;
  const std::size_t heard_end = r.out.find('\n') + 1;
  EXPECT_EQ(r.out.substr(heard_end), expected_lines(l, c));
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_LE(bin.size(), l.image.size());
  EXPECT_TRUE(std::equal(bin.begin(), bin.end(), l.image.begin()));
}

// Kadrel: 20 000 bytes, 79 blocks (fill blocks 9 to 12), 19 whole kilobytes. Fenwa: a short
// last block of 100 bytes, 65 blocks, 16 whole kilobytes.
const Cut kCuts[] = {
    {"KadrelInFirstBlock", "Kadrel", 20000, Where::kInBlock, 1, 0.5},
    {"KadrelEarlyInABlock", "Kadrel", 20000, Where::kInBlock, 5, 0.02},
    {"KadrelMidBlock", "Kadrel", 20000, Where::kInBlock, 40, 0.5},
    {"KadrelInABlockTrailer", "Kadrel", 20000, Where::kInBlock, 40, 0.995},
    {"KadrelInAFillFrame", "Kadrel", 20000, Where::kInBlock, 10, 0.6},
    {"KadrelAfterAFillFrame", "Kadrel", 20000, Where::kAfterBlock, 10},
    {"KadrelBetweenFrames", "Kadrel", 20000, Where::kAfterBlock, 60},
    {"KadrelInTheLastBlock", "Kadrel", 20000, Where::kInBlock, 79, 0.5},
    {"KadrelBeforeTheTable", "Kadrel", 20000, Where::kBeforeTable},
    {"KadrelAtTheTableStart", "Kadrel", 20000, Where::kInTable, 0},
    {"KadrelInTheTable", "Kadrel", 20000, Where::kInTable, 7},
    {"KadrelTableHasEveryWholeKilobyte", "Kadrel", 20000, Where::kInTable, 19},
    {"FenwaMidBlock", "Fenwa", 16484, Where::kInBlock, 30, 0.3},
    {"FenwaInTheShortLastBlock", "Fenwa", 16484, Where::kInBlock, 65, 0.5},
    {"FenwaAfterTheShortLastBlock", "Fenwa", 16484, Where::kAfterBlock, 65},
    {"FenwaInTheTable", "Fenwa", 16484, Where::kInTable, 15},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskCut, testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A drop-out over the header frame, the lead-in and every block whole: the blocks keep their
// places, and no header is made up. What the drop-out leaves in the header's place (bytes
// that are no frame, a frame start without its marker, a frame without its magic) would end
// the run at an unknown marker, or be taken for a block and move every later one.
struct Drop {
  const char* name;
  const char* model;
  std::size_t size;
  std::int64_t from, to;  // silent frames, counted from the header's first
};

void PrintTo(const Drop& d, std::ostream* os) { *os << d.name; }

class FskLostHeader : public testing::TestWithParam<Drop> {};

TEST_P(FskLostHeader, BlocksKeepTheirPlaces) {
  const Drop& d = GetParam();
  const Line& l = line_of(d.model, d.size);
  Audio a = l.audio;
  const std::int64_t header = l.starts[0];
  std::fill(a.samples.begin() + header + d.from, a.samples.begin() + header + d.to, 0.0F);
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", a, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1) << r.out;
  const std::size_t blocks = (d.size + kBlockBytes - 1) / kBlockBytes;
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3U) << r.out;
  EXPECT_NE(lines[0].find(" unknown model "), std::string::npos) << r.out;
  EXPECT_EQ(lines[1], "No header record found\n");
  EXPECT_EQ(lines[2],
            test::summary_start("rec") + printed("not recovered, 0 of %zu blocks bad\n", blocks));
  EXPECT_EQ(test::read_file(dir / "rec.bin"), l.image);
}

// The header frame takes about 4 200 frames.
const Drop kDrops[] = {
    {"KadrelOverItsStart", "Kadrel", 20000, -30, 600},
    {"KadrelOverItsMagic", "Kadrel", 20000, 300, 1500},
    {"KadrelOverMostOfIt", "Kadrel", 20000, 100, 4500},
    {"KadrelOverAllOfIt", "Kadrel", 20000, -2000, 6000},
    {"FenwaOverItsMagic", "Fenwa", 16484, 200, 1200},
    {"FenwaOverAllOfIt", "Fenwa", 16484, -500, 4400},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskLostHeader, testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
