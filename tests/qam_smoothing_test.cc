// The getter's 7:1 smoothing, run in vector lanes from guessed starts, against the plain
// chain y = (7x + y) / 8: the same outputs and end states for any input and length, on
// every kind of vector unit, including inputs where the guessed chains never meet the true one.
#include "encoder/qam_smoothing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace tavik {
namespace {

// The cycle sample of frame i on channel ch (0 left, 1 right).
using Input = std::function<std::int32_t(std::uint32_t i, int ch)>;

struct Case {
  const char* name;
  Input x;
  std::int32_t start[2];
};

std::vector<Case> cases() {
  auto random = [](std::uint32_t seed) {
    auto values = std::make_shared<std::vector<std::int16_t>>();
    std::mt19937 gen(seed);
    for (int i = 0; i < 2 * 10000; ++i) values->push_back(static_cast<std::int16_t>(gen()));
    return [values](std::uint32_t i, int ch) { return std::int32_t{(*values)[2 * i + ch]}; };
  };
  return {
      {"random", random(1), {0, 0}},
      {"random from the extremes", random(2), {32767, -32768}},
      // A chain from below settles at 32766 and never reaches the true 32767: every segment
      // is put right over its whole length.
      {"full scale held", [](std::uint32_t, int) { return 32767; }, {32767, 32767}},
      // The same until frame 384, then random: a segment that starts in the held part is put
      // right until the chains meet in the random part.
      {"full scale, then random",
       [r = random(4)](std::uint32_t i, int ch) { return i < 384 ? 32767 : r(i, ch); },
       {32767, 32767}},
      {"negative full scale held", [](std::uint32_t, int) { return -32767; }, {-32767, -32767}},
      {"alternating extremes",
       [](std::uint32_t i, int ch) { return (i + ch) % 2 ? 32767 : -32767; }, {0, 0}},
      {"silence after full scale", [](std::uint32_t, int) { return 0; }, {32767, -32767}},
      {"left full scale, right random",
       [r = random(3)](std::uint32_t i, int ch) { return ch == 0 ? 32767 : r(i, ch); },
       {32767, 5}},
  };
}

TEST(QamSmoothing, SameAsThePlainChain) {
  const std::vector<std::uint32_t> counts = {0, 1, 7, 511, 512, 513, 1000, 2047, 2048, 4099};
  for (const Case& c : cases()) {
    for (std::uint32_t count : counts) {
      for (VectorUnits units : {VectorUnits::kBest, VectorUnits::kBaseline}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << count << " frames, "
                                        << (units == VectorUnits::kBest ? "best" : "baseline"));
        std::vector<std::int16_t> x(2 * std::size_t{count});
        std::vector<std::int16_t> expected(2 * std::size_t{count});
        std::int32_t y[2] = {c.start[0], c.start[1]};
        for (std::uint32_t i = 0; i < count; ++i) {
          for (int ch = 0; ch < 2; ++ch) {
            x[2 * i + ch] = static_cast<std::int16_t>(c.x(i, ch));
            y[ch] = (7 * x[2 * i + ch] + y[ch]) / 8;
            expected[2 * i + ch] = static_cast<std::int16_t>(y[ch]);
          }
        }
        std::vector<std::int16_t> out(2 * std::size_t{count} + 2, 0x5A5A);
        std::int32_t state[2] = {c.start[0], c.start[1]};
        smooth_frames(x.data(), out.data(), count, state, units);
        EXPECT_EQ(state[0], y[0]);
        EXPECT_EQ(state[1], y[1]);
        EXPECT_EQ(out[2 * count], 0x5A5A) << "wrote past the frames";
        out.resize(2 * std::size_t{count});
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], expected[i]) << "frame " << i / 2 << (i % 2 ? " right" : " left");
      }
    }
  }
}

}  // namespace
}  // namespace tavik
