// keep_fsk_frame_lengths: the FSK byte stream with bytes lost or made at a loss of the signal.
// The data frames the loss reached come back at their length and places, with the bytes
// heard before and after it, their trailer and a sum that fails; every other frame and idle
// run stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "listen/fsk_frames.h"
#include "signal/line_format.h"

namespace tavik::listen {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 5;
constexpr std::ptrdiff_t kLeadIn = 100;
constexpr std::ptrdiff_t kPitch = kFskFrameStartBytes + kFskDataFrameBytes + kFskBlockIdleBytes;

// Where frame k's marker stands in the clean stream.
constexpr std::ptrdiff_t marker_at(int k) { return kLeadIn + kFskFrameStartBytes + k * kPitch; }

// Idle, then kFrames data frames, each followed by its idle run.
Bytes clean_stream() {
  Bytes v(kLeadIn, kFskIdle);
  for (int k = 0; k < kFrames; ++k) {
    v.push_back(kFskFrameStart);
    v.push_back(kDataMarker);
    std::uint8_t sum = 0;
    for (int i = 0; i < kBlockBytes; ++i) {
      const auto b = static_cast<std::uint8_t>(i * 7 + k * 13 + 1);
      v.push_back(b);
      sum = static_cast<std::uint8_t>(sum + b);
    }
    v.insert(v.end(), kTrailerBytes, kTrailerByte);
    v.push_back(sum);
    v.insert(v.end(), kFskBlockIdleBytes, kFskIdle);
  }
  return v;
}

bool sum_holds(const Bytes& v, std::ptrdiff_t marker) {
  std::uint8_t sum = 0;
  for (int i = 1; i <= kBlockBytes; ++i)
    sum = static_cast<std::uint8_t>(sum + v[static_cast<std::size_t>(marker + i)]);
  return sum == v[static_cast<std::size_t>(marker + kFskDataFrameBytes - 1)];
}

struct Case {
  const char* name;
  std::ptrdiff_t from, to;  // clean bytes the loss took
  std::ptrdiff_t made;      // bytes its noise made there
  std::vector<int> broken;  // frames that come back rebuilt
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FskFrameLengths : public testing::TestWithParam<Case> {};

TEST_P(FskFrameLengths, RebuildsTheFramesTheLossReached) {
  const Case& c = GetParam();
  const Bytes clean = clean_stream();
  Bytes v(clean.begin(), clean.begin() + c.from);
  v.insert(v.end(), static_cast<std::size_t>(c.made), 0x5A);
  v.insert(v.end(), clean.begin() + c.to, clean.end());
  const Bytes heard = v;
  keep_fsk_frame_lengths(v, {{c.from, static_cast<double>(c.to - c.from)}});
  if (c.broken.empty()) {
    EXPECT_EQ(v, heard) << "a stream the decoder reads right was changed";
    return;
  }
  ASSERT_EQ(v.size(), clean.size());
  for (int k = 0; k < kFrames; ++k) {
    const std::ptrdiff_t m = marker_at(k);
    const bool broken = std::find(c.broken.begin(), c.broken.end(), k) != c.broken.end();
    SCOPED_TRACE(k);
    // The frame start and the idle run after the frame are where they were.
    EXPECT_EQ(v[static_cast<std::size_t>(m - 1)], kFskFrameStart);
    EXPECT_TRUE(std::all_of(v.begin() + m + kFskDataFrameBytes,
                            v.begin() + m + kFskDataFrameBytes + kFskBlockIdleBytes,
                            [](std::uint8_t b) { return b == kFskIdle; }));
    if (!broken) {
      EXPECT_TRUE(std::equal(v.begin() + m, v.begin() + m + kFskDataFrameBytes, clean.begin() + m));
      continue;
    }
    EXPECT_EQ(v[static_cast<std::size_t>(m)], kDataMarker);
    EXPECT_TRUE(std::all_of(v.begin() + m + kFskDataFrameBytes - 4,
                            v.begin() + m + kFskDataFrameBytes - 1,
                            [](std::uint8_t b) { return b == kTrailerByte; }));
    EXPECT_FALSE(sum_holds(v, m));
    // What was heard before the loss keeps its place.
    const std::ptrdiff_t heard = std::clamp(c.from, m, m + kFskDataFrameBytes);
    EXPECT_TRUE(std::equal(v.begin() + m, v.begin() + heard, clean.begin() + m));
  }
}

const Case kCases[] = {
    {"BytesLostInAFrame", marker_at(2) + 100, marker_at(2) + 140, 0, {2}},
    {"BytesMadeInAFrame", marker_at(2) + 100, marker_at(2) + 104, 12, {2}},
    {"FrameStartLost", marker_at(1) + 200, marker_at(2) + 50, 0, {1, 2}},
    {"WholeFrameLost", marker_at(1) + 200, marker_at(3) + 50, 0, {1, 2, 3}},
    // Idle bytes only: the decoder loses nothing, and nothing changes.
    {"IdleBytesLost",
     marker_at(2) + kFskDataFrameBytes + 5,
     marker_at(2) + kFskDataFrameBytes + 15,
     0,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskFrameLengths, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::listen
