// The FSK receiver's count of block frames, as its bytes come: good where the sum holds and
// bad where it fails, whatever pieces the samples come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "listen/receiver.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"
#include "tests/fsk_line.h"

namespace tavik::listen {
namespace {

using test::Bytes;

constexpr std::size_t kImageBytes = 64 * kBlockBytes;

// The bytes of the encoder's line for the test image and a model.
const Bytes& line_of(const char* model) {
  static std::vector<std::pair<const char*, Bytes>> made;
  for (const auto& [m, s] : made)
    if (m == model) return s;
  const test::Signal signal = test::encoder_signal(test::base_image(kImageBytes), model);
  made.emplace_back(model, test::read_fsk_line(signal.samples).bytes);
  return made.back().second;
}

// The line's samples, as the encoder writes them.
std::vector<float> audio_of(const Bytes& line) {
  std::vector<float> audio;
  for (const std::int16_t s : test::fsk_samples(line, false))
    audio.push_back(static_cast<float>(s) / 32768);
  return audio;
}

// The receiver's gauges once it has heard the line, fed in pieces of piece samples (0: whole).
Gauges counted(const Bytes& line, std::size_t piece) {
  const std::vector<float> audio = audio_of(line);
  FskReceiver receiver(Repair::kOff);
  const std::size_t step = piece > 0 ? piece : audio.size();
  for (std::size_t at = 0; at < audio.size(); at += step)
    receiver.feed(audio.data() + at, std::min(step, audio.size() - at));
  receiver.finish();
  return receiver.gauges();
}

// The offset of the kth block frame's payload in the line: after its start byte and marker.
std::size_t payload_of(const Bytes& line, int k) {
  int frames = 0;
  for (std::size_t i = 1; i + 1 < line.size(); ++i)
    if (line[i] == kFskFrameStart && line[i - 1] == kFskIdle && line[i + 1] == kDataMarker &&
        frames++ == k + 1)  // the header comes first
      return i + 2;
  return line.size();
}

TEST(FskBlockCount, CountsEveryBlockOfACleanLineGood) {
  for (const char* model : {"Kadrel", "Fenwa"}) {
    SCOPED_TRACE(model);
    const Bytes& line = line_of(model);
    ASSERT_FALSE(line.empty());
    const std::int64_t blocks = static_cast<std::int64_t>(kImageBytes / kBlockBytes);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4410}}) {
      const Gauges g = counted(line, piece);
      // Two-kilobyte models send two blocks a frame.
      EXPECT_TRUE(g.blocks_good == blocks || g.blocks_good == blocks / 2) << g.blocks_good;
      EXPECT_EQ(g.blocks_bad, 0);
      EXPECT_EQ(g.blocks_repaired, 0);
    }
  }
}

TEST(FskBlockCount, CountsABlockWhoseSumFailsBad) {
  const Bytes& clean = line_of("Kadrel");
  const Gauges before = counted(clean, 0);
  struct Damage {
    const char* name;
    int block;
    std::size_t at;     // in its payload
    std::uint8_t flip;  // xor
  };
  const Damage cases[] = {
      {"first byte of a block", 0, 0, 0x01},
      {"a middle block", 20, 100, 0x80},
      {"last byte of the last block", 63, kBlockBytes - 1, 0x10},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    Bytes line = clean;
    const std::size_t at = payload_of(line, d.block) + d.at;
    ASSERT_LT(at, line.size());
    line[at] ^= d.flip;
    const Gauges g = counted(line, 441);
    EXPECT_EQ(g.blocks_good, before.blocks_good - 1);
    EXPECT_EQ(g.blocks_bad, 1);
  }
}

}  // namespace
}  // namespace tavik::listen
