// tavik_fw_listen on FSK recordings of an image whose last block is short, with one short
// fault over that block's frame. No CRC table entry covers a last block that is the first to
// third of its kilobyte, so only its own checks, at the length the header's size gives it,
// can tell it is damaged: it must be reported, the run must fail, and the .bin must hold
// exactly the header's size, every block before it exact.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

constexpr std::size_t kSmallestImage = 16384;

struct Image {
  int last_bytes;   // what the last block holds
  int in_kilobyte;  // 0 to 2: the first to third block of its kilobyte
  const char* model;
  [[nodiscard]] std::size_t size() const {
    return kSmallestImage + static_cast<std::size_t>(in_kilobyte) * kBlockBytes +
           static_cast<std::size_t>(last_bytes);
  }
  [[nodiscard]] std::size_t blocks() const { return (size() + kBlockBytes - 1) / kBlockBytes; }
};

void PrintTo(const Image& image, std::ostream* os) {
  *os << image.size() << " bytes, " << image.model;
}

struct Line {
  Bytes image;
  Audio audio;
  std::int64_t last_first = 0;  // the last block's frame: its first and one past its last frame
  std::int64_t last_end = 0;
};

const Line& line_of(const Image& image) {
  static std::map<std::size_t, Line> lines;
  auto [it, fresh] = lines.try_emplace(image.size());
  Line& l = it->second;
  if (!fresh) return l;
  l.image = test::base_image(image.size());
  l.audio = test::audio_of_wav(test::encoded_wav(l.image, image.model));
  // The header, the blocks, the CRC table: the last block's frame is the one before the table,
  // and ends where the idle run before the table begins.
  const std::vector<std::int64_t> starts = test::fsk_frame_starts(l.audio);
  if (starts.size() != image.blocks() + 2) throw std::runtime_error("frames not found");
  l.last_first = starts[starts.size() - 2];
  constexpr int kIdleByteSamples = 8 * kFskBit1Samples;
  l.last_end = starts.back() - kFskBlockIdleBytes * kIdleByteSamples;
  return l;
}

enum class Fault { kNoise10ms, k441FramesLost, k441FramesTwice };
constexpr std::int64_t kFaultFrames = 441;

std::string name_of(const Image& image, Fault fault) {
  std::ostringstream s;
  s << image.last_bytes << "BytesBlock" << image.in_kilobyte + 1 << "OfItsKilobyte"
    << (fault == Fault::kNoise10ms       ? "Noise10ms"
        : fault == Fault::k441FramesLost ? "FramesLost"
                                         : "FramesTwice");
  return s.str();
}

class FskShortLastBlock : public testing::TestWithParam<std::tuple<Image, Fault>> {};

TEST_P(FskShortLastBlock, DamagedIsReportedAndTheImageKeepsItsSize) {
  const auto& [image, fault] = GetParam();
  const Line& l = line_of(image);
  // Early, midway or late in the frame, by the case.
  const int where = (image.last_bytes + image.in_kilobyte + static_cast<int>(fault)) % 3;
  const std::int64_t span = l.last_end - l.last_first - kFaultFrames;
  const std::int64_t first = l.last_first + span * (1 + 3 * where) / 8;
  Audio a = l.audio;
  const auto at = [&](std::int64_t frame) { return a.samples.begin() + frame; };
  switch (fault) {
    case Fault::kNoise10ms: {
      // White noise of the signal's power.
      std::mt19937 random(static_cast<unsigned>(first));
      double power = 0;
      for (auto s = at(l.last_first); s != at(l.last_end); ++s) power += *s * *s;
      const auto rms = static_cast<float>(std::sqrt(power / (l.last_end - l.last_first)));
      std::normal_distribution<float> noise(0, rms);
      for (auto s = at(first); s != at(first + kFaultFrames); ++s)
        *s = std::clamp(noise(random), -1.0F, 1.0F);
      break;
    }
    case Fault::k441FramesLost:
      a.samples.erase(at(first), at(first + kFaultFrames));
      break;
    case Fault::k441FramesTwice: {
      const std::vector<float> twice(at(first), at(first + kFaultFrames));
      a.samples.insert(at(first), twice.begin(), twice.end());
      break;
    }
  }
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", a, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1) << r.out;
  std::ostringstream last;
  last << " in block 0x" << std::hex << image.blocks() << '\n';
  EXPECT_NE(r.out.find(last.str()), std::string::npos) << "the last block not named\n" << r.out;
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_EQ(bin.size(), image.size()) << r.out;
  const auto whole = static_cast<std::ptrdiff_t>((image.blocks() - 1) * kBlockBytes);
  EXPECT_TRUE(std::equal(bin.begin(), bin.begin() + whole, l.image.begin())) << r.out;
}

const Image kImages[] = {
    {230, 0, "Fenwa"}, {230, 1, "Durn"},  {230, 2, "Fenwa"}, {248, 0, "Durn"},  {248, 1, "Fenwa"},
    {248, 2, "Durn"},  {255, 0, "Fenwa"}, {255, 1, "Durn"},  {255, 2, "Fenwa"},
};

INSTANTIATE_TEST_SUITE_P(Recordings, FskShortLastBlock,
                         testing::Combine(testing::ValuesIn(kImages),
                                          testing::Values(Fault::kNoise10ms, Fault::k441FramesLost,
                                                          Fault::k441FramesTwice)),
                         [](const auto& info) {
                           return name_of(std::get<0>(info.param), std::get<1>(info.param));
                         });

// Without a fault the short last block comes back as it was sent, and the run succeeds.
TEST(FskShortLastBlock, CleanComesBackExact) {
  const Image image = kImages[4];
  const Line& l = line_of(image);
  const test::TempDir dir;
  test::write_audio(dir / "rec.wav", l.audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(test::read_file(dir / "rec.bin"), l.image);
}

}  // namespace
}  // namespace tavik
