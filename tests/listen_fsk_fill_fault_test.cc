// tavik_fw_listen on FSK recordings with a short fault inside a run of fill frames. A fill
// frame is four bytes, most of them 0xFF as the idle run around it: one a fault took merges
// into the idle run, and after a loss the bytes realign only on a frame start. Either way
// the decoder would lose a block and put every later one at the wrong offset. Here the
// blocks the fault touched are named, and every other block is exactly the image's.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "signal/line_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

// A run of 0xFF blocks at the image's start (as the sample image has) and one in its middle.
constexpr std::size_t kImageBytes = 20000;
constexpr std::size_t kHeadFillBlocks = 4;
constexpr std::size_t kMidFillFrom = 8192;
constexpr std::size_t kMidFillBlocks = 16;

struct Line {
  Bytes image;
  Audio audio;
  std::vector<std::int64_t> starts;  // of the header, each block, the table
  std::string device_line;
};

const Line& line_of(const std::string& model) {
  static std::map<std::string, Line> lines;
  auto [it, fresh] = lines.try_emplace(model);
  Line& l = it->second;
  if (!fresh) return l;
  l.image = test::base_image(kImageBytes);
  std::fill_n(l.image.begin(), kHeadFillBlocks * kBlockBytes, 0xFF);
  std::fill_n(l.image.begin() + kMidFillFrom, kMidFillBlocks * kBlockBytes, 0xFF);
  const Bytes wav = test::encoded_wav(l.image, model);
  l.audio = test::audio_of_wav(wav);
  l.starts = test::fsk_frame_starts(l.audio);
  if (l.starts.size() != (kImageBytes + kBlockBytes - 1) / kBlockBytes + 2)
    throw std::runtime_error("frames not found");
  l.device_line = test::lines_of(test::clean_decode(wav).lines_from_header).at(0);
  return l;
}

enum class Kind { kSilence, kNoise, kClick, kLost, kTwice };

struct Fault {
  const char* name;
  const char* model;
  Kind kind;
  std::int64_t frames;  // how long the fault is
  std::size_t block;    // the fault starts in this block's frame (1 the first) ...
  std::int64_t after;   // ... this many frames after its start
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// The recording with the fault at frame at.
Audio with_fault(const Audio& clean, const Fault& f, std::int64_t at) {
  Audio a = clean;
  auto& s = a.samples;
  const auto i = s.begin() + at;
  switch (f.kind) {
    case Kind::kSilence:
      s.insert(i, static_cast<std::size_t>(f.frames), 0.0F);
      break;
    case Kind::kNoise: {
      const float level = *std::max_element(s.begin(), s.end());
      std::mt19937 random(static_cast<std::uint32_t>(at));
      std::uniform_real_distribution<float> noise(-level, level);
      std::generate_n(i, f.frames, [&] { return noise(random); });
      break;
    }
    case Kind::kClick:
      *i = 1.0F;
      *(i + 1) = -1.0F;
      break;
    case Kind::kLost:
      s.erase(i, i + f.frames);
      break;
    case Kind::kTwice: {
      const std::vector<float> again(i - f.frames, i);
      s.insert(i, again.begin(), again.end());
      break;
    }
  }
  return a;
}

// The blocks (0 the first) whose frame, with the idle run after it, the fault reaches.
std::set<std::size_t> touched_blocks(const Line& l, std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kMargin = 200;  // the crossings on either side
  std::set<std::size_t> touched;
  for (std::size_t n = 1; n + 1 < l.starts.size(); ++n)
    if (l.starts[n] < to + kMargin && l.starts[n + 1] > from - kMargin) touched.insert(n - 1);
  return touched;
}

// The block a line names, or the first block of the kilobyte it names; -1 for other lines.
long named_block(const std::string& line) {
  unsigned n = 0;
  if (std::sscanf(line.c_str(), "Bad fill block 0x%x", &n) == 1) return static_cast<long>(n) - 1;
  if (std::sscanf(line.c_str(), "Bad sum %*x != %*x in block 0x%x", &n) == 1)
    return static_cast<long>(n) - 1;
  const std::size_t at = line.find(" at address ");
  if (line.rfind("Bad CRC", 0) == 0 && at != std::string::npos &&
      std::sscanf(line.c_str() + at, " at address %x", &n) == 1)
    return static_cast<long>(n / kBlockBytes);
  return -1;
}

class FskFillFault : public testing::TestWithParam<Fault> {};

TEST_P(FskFillFault, CostsOnlyTheBlocksItTouches) {
  const Fault& f = GetParam();
  const Line& l = line_of(f.model);
  const std::int64_t at = l.starts[f.block] + f.after;
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", with_fault(l.audio, f, at), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_EQ(bin.size(), l.image.size()) << r.out;
  const std::int64_t reach = f.kind == Kind::kClick ? 2 : f.frames;
  const std::set<std::size_t> touched = touched_blocks(l, at - reach, at + reach);
  std::set<std::size_t> bad;
  for (std::size_t b = 0; b * kBlockBytes < bin.size(); ++b) {
    const std::size_t from = b * kBlockBytes;
    const std::size_t to = std::min(bin.size(), from + kBlockBytes);
    if (!std::equal(bin.begin() + from, bin.begin() + to, l.image.begin() + from)) {
      bad.insert(b);
      EXPECT_TRUE(touched.count(b)) << "block " << b << " wrong\n" << r.out;
    }
  }
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 3U) << r.out;
  EXPECT_EQ(lines[1], l.device_line);
  std::set<long> named;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const long n = named_block(lines[i]);
    EXPECT_GE(n, 0) << "unexpected line: " << lines[i] << r.out;
    // A kilobyte's line names the touched block in it.
    if (lines[i].rfind("Bad CRC", 0) == 0) {
      for (long k = n; k < n + 4; ++k)
        if (bad.count(static_cast<std::size_t>(k))) named.insert(k);
      EXPECT_TRUE(std::any_of(touched.begin(), touched.end(),
                              [&](std::size_t t) { return static_cast<long>(t) / 4 == n / 4; }))
          << lines[i];
    } else if (n >= 0) {
      named.insert(n);
      EXPECT_TRUE(touched.count(static_cast<std::size_t>(n))) << lines[i];
    }
  }
  for (const std::size_t b : bad) EXPECT_TRUE(named.count(static_cast<long>(b))) << "block " << b;
  EXPECT_EQ(r.exit_status, bad.empty() ? 0 : 1) << r.out;
  if (bad.empty()) {
    EXPECT_EQ(lines.back(), test::recovered_line("rec"));
  }
}

// A 0xFF fill frame is 450 frames, then 3 440 of idle. Blocks 1-4 and 33-48 are fill blocks.
constexpr std::int64_t kFill = 450;
const Fault kFaults[] = {
    {"Silence10msInIdleAfterAFill", "Kadrel", Kind::kSilence, 441, 2, 2000},
    {"Silence10msOnAFill", "Kadrel", Kind::kSilence, 441, 3, 100},
    {"Silence10msJustBeforeAFill", "Kadrel", Kind::kSilence, 441, 3, -300},
    {"Silence50msOverAFill", "Kadrel", Kind::kSilence, 2205, 2, -1000},
    {"Silence50msInIdle", "Kadrel", Kind::kSilence, 2205, 40, kFill + 500},
    {"Silence10msOnTheLastFill", "Kadrel", Kind::kSilence, 441, 4, 200},
    {"NoiseOnAFill", "Kadrel", Kind::kNoise, 441, 1, 0},
    {"NoiseInIdle", "Kadrel", Kind::kNoise, 441, 36, 1500},
    {"NoiseOnAFillMidImage", "Kadrel", Kind::kNoise, 441, 44, 150},
    {"ClickOnAFill", "Kadrel", Kind::kClick, 0, 2, 200},
    {"ClickInIdle", "Kadrel", Kind::kClick, 0, 35, 2000},
    {"FramesLostOverAFill", "Kadrel", Kind::kLost, 441, 2, -100},
    {"FramesLostInIdle", "Kadrel", Kind::kLost, 441, 37, 1500},
    {"FramesLostMidImage", "Kadrel", Kind::kLost, 441, 45, 100},
    {"FramesTwiceOverAFill", "Kadrel", Kind::kTwice, 441, 3, kFill},
    {"FramesTwiceInIdle", "Kadrel", Kind::kTwice, 441, 38, 2000},
    {"FenwaSilenceOnAFill", "Fenwa", Kind::kSilence, 441, 34, 50},
    {"OllisFramesLostOverAFill", "Ollis", Kind::kLost, 441, 3, 0},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskFillFault, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
