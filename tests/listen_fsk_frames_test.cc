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
#include "signal/checksums.h"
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

namespace tavik::listen {
namespace {

// keep_fsk_frame_places: a whole transmission's stream (lead-in, header, blocks, CRC table,
// lead-out) with bytes a receiver got wrong between the header and the CRC table frame.
struct Frame {
  std::uint8_t marker;
  Bytes bytes;  // marker included, start byte not
};

constexpr int kHeaderFrameBytes = kMarkerBytes + 32 + kFskSumBytes;
constexpr int kTableFrameBytes = kMarkerBytes + 10 + kFskSumBytes;

// Frame 0 the header, frames 1 to 6 blocks (3 a fill frame, 4 one with a run of idle values
// in its data, 6 a short last block), frame 7 the CRC table.
std::vector<Frame> clean_frames() {
  std::vector<Frame> frames;
  Bytes header(kHeaderFrameBytes, 0x21);
  header[0] = kDataMarker;
  std::copy(kMagic.begin(), kMagic.end(), header.begin() + kMarkerBytes);
  frames.push_back({kDataMarker, header});
  for (int k = 1; k <= 5; ++k) {
    if (k == 3) {
      frames.push_back({kFillMarker, {kFillMarker, 0x3C, 0xC3}});
      continue;
    }
    Bytes f{kDataMarker};
    std::uint8_t sum = 0;
    for (int i = 0; i < kBlockBytes; ++i) {
      const auto b = static_cast<std::uint8_t>(k == 4 && i >= 100 && i < 140 ? kFskIdle
                                                                             : i * 11 + k * 5 + 3);
      f.push_back(b);
      sum = static_cast<std::uint8_t>(sum + b);
    }
    f.insert(f.end(), kTrailerBytes, kTrailerByte);
    f.push_back(sum);
    frames.push_back({kDataMarker, f});
  }
  // Short by less than an idle run: the table frame comes after the place where a full block
  // would end.
  Bytes last{kDataMarker};
  std::uint8_t sum = 0;
  for (int i = 0; i < kBlockBytes - 8; ++i) {
    last.push_back(static_cast<std::uint8_t>(i * 3));
    sum = static_cast<std::uint8_t>(sum + last.back());
  }
  last.insert(last.end(), kTrailerBytes, kTrailerByte);
  last.push_back(sum);
  frames.push_back({kDataMarker, last});
  Bytes table(kTableFrameBytes, 0x42);
  table[0] = kDataMarker;
  frames.push_back({kDataMarker, table});
  return frames;
}

// Where each frame's start byte stands in the stream the frames make.
std::vector<std::ptrdiff_t> starts_of(const std::vector<Frame>& frames) {
  std::vector<std::ptrdiff_t> at;
  std::ptrdiff_t i = 1250;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    at.push_back(i);
    i += kFskFrameStartBytes + std::ssize(frames[k].bytes) + (k == 0 ? 500 : kFskBlockIdleBytes);
  }
  return at;
}

Bytes stream_of(const std::vector<Frame>& frames) {
  Bytes v(1250, kFskIdle);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    v.push_back(kFskFrameStart);
    v.insert(v.end(), frames[k].bytes.begin(), frames[k].bytes.end());
    v.insert(v.end(), k == 0 ? 500 : k + 1 == frames.size() ? 499 : kFskBlockIdleBytes, kFskIdle);
  }
  return v;
}

// Reads the frames back, frame k lengths[k] bytes long; anything between them that is not
// idle counts as a frame of its own.
std::vector<Frame> frames_of(const Bytes& v, const std::vector<std::ptrdiff_t>& lengths) {
  std::vector<Frame> frames;
  std::ptrdiff_t i = 0;
  const auto n = std::ssize(v);
  while (i < n) {
    if (v[static_cast<std::size_t>(i)] == kFskIdle) {
      ++i;
      continue;
    }
    if (v[static_cast<std::size_t>(i)] != kFskFrameStart || i + 1 >= n ||
        frames.size() >= lengths.size()) {
      frames.push_back({0, {v[static_cast<std::size_t>(i)]}});
      ++i;
      continue;
    }
    const std::ptrdiff_t end = std::min(n, i + 1 + lengths[frames.size()]);
    frames.push_back({v[static_cast<std::size_t>(i + 1)], Bytes(v.begin() + i + 1, v.begin() + end)});
    i = end;
  }
  return frames;
}

bool block_sum_holds(const Frame& f) {
  if (std::ssize(f.bytes) != kFskDataFrameBytes) return false;
  std::uint8_t sum = 0;
  for (int i = 1; i <= kBlockBytes; ++i) sum = static_cast<std::uint8_t>(sum + f.bytes[i]);
  return sum == f.bytes.back();
}

struct PlaceCase {
  const char* name;
  // Changes the clean stream, given where each frame's start byte stands.
  void (*damage)(Bytes& v, const std::vector<std::ptrdiff_t>& at);
  std::vector<int> broken;  // frames that come back as data frames whose sum fails
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class FskFramePlaces : public testing::TestWithParam<PlaceCase> {};

TEST_P(FskFramePlaces, EveryBlockKeepsItsPlace) {
  const PlaceCase& c = GetParam();
  const std::vector<Frame> clean = clean_frames();
  Bytes v = stream_of(clean);
  const std::vector<std::ptrdiff_t> at = starts_of(clean);
  c.damage(v, at);
  const Bytes heard = v;
  const std::vector<FskShift> shifts = keep_fsk_frame_places(v);
  // The shifts account for every value the stream gained or lost, each past the one before.
  std::int64_t moved = 0, from = 0;
  for (const FskShift& s : shifts) {
    EXPECT_GT(s.from, from);
    from = s.from;
    moved += s.by;
  }
  EXPECT_EQ(moved, std::ssize(v) - std::ssize(heard));
  // The last frame, after every stretch rebuilt, is where the shifts put it.
  std::ptrdiff_t last = std::ssize(heard) - 2;
  while (last > 0 && !(heard[static_cast<std::size_t>(last)] == kFskFrameStart &&
                       heard[static_cast<std::size_t>(last + 1)] == kDataMarker))
    --last;
  if (!shifts.empty() && shifts.back().from <= last) {
    EXPECT_EQ(v[static_cast<std::size_t>(last + moved)], kFskFrameStart);
    EXPECT_EQ(v[static_cast<std::size_t>(last + moved + 1)], kDataMarker);
  }
  if (c.broken.empty()) {
    EXPECT_EQ(v, heard) << "a stream the decoder reads right was changed";
    return;
  }
  const auto broken = [&](std::size_t k) {
    return std::find(c.broken.begin(), c.broken.end(), static_cast<int>(k)) != c.broken.end();
  };
  std::vector<std::ptrdiff_t> lengths;
  for (std::size_t k = 0; k < clean.size(); ++k)
    lengths.push_back(broken(k) ? kFskDataFrameBytes : std::ssize(clean[k].bytes));
  const std::vector<Frame> frames = frames_of(v, lengths);
  ASSERT_EQ(frames.size(), clean.size());
  for (std::size_t k = 0; k < clean.size(); ++k) {
    SCOPED_TRACE(k);
    if (!broken(k)) {
      EXPECT_EQ(frames[k].bytes, clean[k].bytes);
      continue;
    }
    ASSERT_EQ(frames[k].marker, kDataMarker);
    ASSERT_EQ(std::ssize(frames[k].bytes), kFskDataFrameBytes);
    EXPECT_FALSE(block_sum_holds(frames[k]));
    EXPECT_TRUE(std::equal(frames[k].bytes.end() - 4, frames[k].bytes.end() - 1,
                           Bytes(kTrailerBytes, kTrailerByte).begin()));
  }
}

void insert_byte_in_block_2(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v.insert(v.begin() + at[2] + 100, 0x5A);
}
void break_start_of_block_2(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v[static_cast<std::size_t>(at[2])] = 0x3F;
}
void break_start_of_fill_frame(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v[static_cast<std::size_t>(at[3] + 1)] = 0x0E;
}
void fill_idle_run_after_block_1(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  std::fill(v.begin() + at[2] - kFskBlockIdleBytes, v.begin() + at[2], 0x00);
}
void click_in_idle_run_after_block_1(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v[static_cast<std::size_t>(at[2] - 30)] = 0x3B;
  v[static_cast<std::size_t>(at[2] - 29)] = 0x00;
}
void long_table_frame(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v.insert(v.begin() + at[7] + 5, 0x5A);
}
void lose_byte_in_block_2(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v.erase(v.begin() + at[2] + 100);
}
void break_trailer_of_block_2(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v[static_cast<std::size_t>(at[2] + kFskDataFrameBytes - 2)] = 0xAA;
}
void nothing(Bytes&, const std::vector<std::ptrdiff_t>&) {}

const PlaceCase kPlaceCases[] = {
    {"Clean", nothing, {}},
    // A cycle split in two: the frame comes a byte long.
    {"ByteMadeInABlock", insert_byte_in_block_2, {2}},
    // Its length kept, but the trailer gone: the decoder would take it unchecked.
    {"ByteLostInABlock", lose_byte_in_block_2, {2}},
    {"TrailerBroken", break_trailer_of_block_2, {2}},
    {"BlockStartBroken", break_start_of_block_2, {2}},
    {"FillFrameStartBroken", break_start_of_fill_frame, {3}},
    {"IdleRunBetweenBlocksLost", fill_idle_run_after_block_1, {1, 2}},
    // The decoder closes the table frame on any idle run: nothing to keep in place.
    {"TableFrameLong", long_table_frame, {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskFramePlaces, testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// keep_fsk_frame_places with the header lost after its lead-in came: what stands in its place
// becomes idle, and the blocks keep their places counted from there.
void break_magic(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  std::fill_n(v.begin() + at[0] + 2, 5, 0x00);
}
void break_header_marker(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  v[static_cast<std::size_t>(at[0] + 1)] = 0x20;
}
void leave_stray_bytes(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  std::fill_n(v.begin() + at[0], kFskHeaderLineBytes, kFskIdle);
  v[static_cast<std::size_t>(at[0] + 20)] = 0xAF;
  v[static_cast<std::size_t>(at[0] + 21)] = 0xFD;
}
// More than a header's line: not only the header was lost, and nothing is changed.
void leave_more_than_a_header(Bytes& v, const std::vector<std::ptrdiff_t>& at) {
  break_magic(v, at);
  std::fill_n(v.begin() + at[0] + kFskHeaderLineBytes, 100, 0x33);
}

struct LostHeaderCase {
  const char* name;
  void (*damage)(Bytes& v, const std::vector<std::ptrdiff_t>& at);
  bool block_2_long = false;  // a byte made in block 2 as well
};

void PrintTo(const LostHeaderCase& c, std::ostream* os) { *os << c.name; }

class FskLostHeaderPlace : public testing::TestWithParam<LostHeaderCase> {};

TEST_P(FskLostHeaderPlace, BecomesIdleAndTheBlocksKeepTheirPlaces) {
  const LostHeaderCase& c = GetParam();
  const std::vector<Frame> clean = clean_frames();
  const std::vector<std::ptrdiff_t> at = starts_of(clean);
  Bytes v = stream_of(clean);
  c.damage(v, at);
  if (c.block_2_long) insert_byte_in_block_2(v, at);
  const Bytes heard = v;
  keep_fsk_frame_places(v);
  if (c.damage == leave_more_than_a_header) {
    EXPECT_EQ(v, heard);
    return;
  }
  EXPECT_TRUE(
      std::all_of(v.begin(), v.begin() + at[1], [](std::uint8_t b) { return b == kFskIdle; }));
  std::vector<std::ptrdiff_t> lengths;
  for (std::size_t k = 1; k < clean.size(); ++k)
    lengths.push_back(c.block_2_long && k == 2 ? kFskDataFrameBytes : std::ssize(clean[k].bytes));
  const std::vector<Frame> frames = frames_of(Bytes(v.begin() + at[1], v.end()), lengths);
  ASSERT_EQ(frames.size(), clean.size() - 1);
  for (std::size_t k = 1; k < clean.size(); ++k) {
    SCOPED_TRACE(k);
    if (c.block_2_long && k == 2)
      EXPECT_FALSE(block_sum_holds(frames[k - 1]));
    else
      EXPECT_EQ(frames[k - 1].bytes, clean[k].bytes);
  }
}

const LostHeaderCase kLostHeaderCases[] = {
    {"MagicLost", break_magic},
    {"MarkerLost", break_header_marker},
    {"StrayBytes", leave_stray_bytes},
    {"MagicLostAndAByteMadeInABlock", break_magic, true},
    {"StrayBytesAndAByteMadeInABlock", leave_stray_bytes, true},
    {"MoreThanAHeader", leave_more_than_a_header},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskLostHeaderPlace, testing::ValuesIn(kLostHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The CRC table frame right after a full block is no block frame, whatever follows it.
TEST(FskFramePlaces, TheTableFrameAfterAFullBlockStaysAsItIs) {
  std::vector<Frame> frames = clean_frames();
  frames.erase(frames.end() - 2);
  const Bytes clean = stream_of(frames);
  Bytes v = clean;
  keep_fsk_frame_places(v);
  EXPECT_EQ(v, clean);
}

// Odd bytes inside an idle run, where no frame fits, become idle again.
TEST(FskFramePlaces, ClickInAnIdleRunBecomesIdle) {
  const std::vector<Frame> clean = clean_frames();
  Bytes v = stream_of(clean);
  click_in_idle_run_after_block_1(v, starts_of(clean));
  keep_fsk_frame_places(v);
  EXPECT_EQ(v, stream_of(clean));
}

// With a header whose sum holds, its size says how long the last block is: 248 bytes here.
// A frame there that is no whole block of that length (the decoder would take idle bytes
// into it and write it unchecked) comes back as a block frame whose sum fails, with the idle
// run before the table that the decoder needs to close it.
std::vector<Frame> frames_with_size(bool header_sum_holds) {
  std::vector<Frame> frames = clean_frames();
  Bytes& header = frames[0].bytes;
  constexpr std::uint32_t kSize = 5 * kBlockBytes + kBlockBytes - 8;
  for (int k = 0; k < 4; ++k)
    header[static_cast<std::size_t>(kMarkerBytes + kHeaderSizeAt + k)] =
        static_cast<std::uint8_t>(kSize >> 8 * k);
  std::uint8_t sum = 0;
  for (int i = kMarkerBytes; i < kMarkerBytes + kHeaderBytes; ++i)
    sum = static_cast<std::uint8_t>(sum + header[static_cast<std::size_t>(i)]);
  header.back() = static_cast<std::uint8_t>(header_sum_holds ? sum : sum + 1);
  return frames;
}

struct LastBlockCase {
  const char* name;
  void (*damage)(Bytes& v, std::ptrdiff_t last);  // last: the last block's start byte
  bool header_sum_holds = true;
  bool fails = true;  // the last block comes back as a failing block frame
};

void PrintTo(const LastBlockCase& c, std::ostream* os) { *os << c.name; }

class FskShortLastBlockPlace : public testing::TestWithParam<LastBlockCase> {};

TEST_P(FskShortLastBlockPlace, FailsUnlessWholeAtItsLength) {
  const LastBlockCase& c = GetParam();
  const std::vector<Frame> clean = frames_with_size(c.header_sum_holds);
  Bytes v = stream_of(clean);
  c.damage(v, starts_of(clean)[6]);
  const Bytes heard = v;
  keep_fsk_frame_places(v);
  if (!c.fails) {
    EXPECT_EQ(v, heard);
    return;
  }
  std::vector<std::ptrdiff_t> lengths;
  for (const Frame& f : clean) lengths.push_back(std::ssize(f.bytes));
  lengths[6] = kFskDataFrameBytes;
  const std::vector<Frame> frames = frames_of(v, lengths);
  ASSERT_EQ(frames.size(), clean.size());
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(frames[k].bytes, clean[k].bytes) << k;
  EXPECT_EQ(frames[7].bytes, clean[7].bytes);
  ASSERT_EQ(std::ssize(frames[6].bytes), kFskDataFrameBytes);
  EXPECT_FALSE(block_sum_holds(frames[6]));
  EXPECT_TRUE(std::equal(frames[6].bytes.end() - 4, frames[6].bytes.end() - 1,
                         Bytes(kTrailerBytes, kTrailerByte).begin()));
  // Idle enough after it for the decoder to close it before the table.
  const auto table =
      std::search(v.rbegin(), v.rend(), clean[7].bytes.rbegin(), clean[7].bytes.rend());
  ASSERT_NE(table, v.rend());
  const auto start = table.base() - std::ssize(clean[7].bytes) - kFskFrameStartBytes;
  EXPECT_TRUE(
      std::all_of(start - kIdleRunMin, start, [](std::uint8_t b) { return b == kFskIdle; }));
}

void no_damage(Bytes&, std::ptrdiff_t) {}
void lose_byte(Bytes& v, std::ptrdiff_t last) { v.erase(v.begin() + last + 100); }
void make_byte(Bytes& v, std::ptrdiff_t last) { v.insert(v.begin() + last + 100, 0x5A); }
void change_byte(Bytes& v, std::ptrdiff_t last) { v[static_cast<std::size_t>(last + 100)] ^= 0x10; }

const LastBlockCase kLastBlockCases[] = {
    {"Clean", no_damage, true, false},
    {"ByteLost", lose_byte},
    {"ByteMade", make_byte},
    {"SumFails", change_byte},
    // No size to judge it by: left as it came, as before.
    {"ByteLostHeaderSumFails", lose_byte, false, false},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskShortLastBlockPlace, testing::ValuesIn(kLastBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::listen

namespace tavik::listen {
namespace {

// end_fsk_stream_at_cut: the stream of clean_frames() cut short at some byte. The header gives
// the image's size (five blocks and a short last one of 248 bytes: one whole kilobyte, two
// table entries) unless its sum fails; the table frame is whole.
constexpr std::ptrdiff_t kImageSize = 5 * kBlockBytes + kBlockBytes - 8;

std::vector<Frame> sized_frames(bool size_known) {
  std::vector<Frame> frames = clean_frames();
  Bytes& header = frames[0].bytes;
  for (int k = 0; k < 4; ++k)
    header[kMarkerBytes + kHeaderSizeAt + k] = static_cast<std::uint8_t>(kImageSize >> (8 * k));
  header.back() = sum8(header.data() + kMarkerBytes, kHeaderBytes);
  if (!size_known) header.back() ^= 1;
  const Bytes entries = {0x12, 0x34, 0x56, 0x78};
  frames[7].bytes = {kDataMarker};
  frames[7].bytes.insert(frames[7].bytes.end(), entries.begin(), entries.end());
  frames[7].bytes.push_back(sum8(entries.data(), static_cast<int>(entries.size())));
  return frames;
}

struct CutCase {
  const char* name;
  bool size_known;
  int frame;              // the cut falls this many bytes after frame's start byte
  std::ptrdiff_t after;   // (a negative count: before it); frame 8: the lead-out's end
  bool cut;               // what the call says
  int left_from = -1;     // the stream ends at this frame's start byte; -1: as it came
  bool idle_sum = false;  // block 2's sum is 0xFF, an idle byte
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FskStreamCut : public testing::TestWithParam<CutCase> {};

TEST_P(FskStreamCut, TellsACutAndLeavesOutTheFrameItBroke) {
  const CutCase& c = GetParam();
  std::vector<Frame> frames = sized_frames(c.size_known);
  if (c.idle_sum) {
    Bytes& b = frames[2].bytes;
    b[1] = static_cast<std::uint8_t>(b[1] + kFskIdle - b.back());
    b.back() = kFskIdle;
  }
  const std::vector<std::ptrdiff_t> at = starts_of(frames);
  Bytes v = stream_of(frames);
  if (c.frame < std::ssize(at)) v.resize(static_cast<std::size_t>(at[c.frame] + c.after));
  const Bytes came = v;
  EXPECT_EQ(end_fsk_stream_at_cut(v), c.cut);
  if (c.left_from < 0) {
    EXPECT_EQ(v, came);
  } else {
    ASSERT_EQ(std::ssize(v), at[c.left_from]);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), came.begin()));
  }
}

const CutCase kCutCases[] = {
    {"LeadOutCame", true, 8, 0, false},
    {"LeadOutCutShort", true, 7, 1 + 6 + 10, false},
    {"InABlock", true, 2, 100, true, 2},
    {"InABlockTrailer", true, 2, kFskDataFrameBytes - 1, true, 2},
    {"InAFillFrame", true, 3, 3, true, 3},
    {"AfterAFillFrame", true, 3, 1 + 3 + 10, true},
    {"InTheShortLastBlock", true, 6, 50, true, 6},
    {"BeforeTheTable", true, 7, -5, true},
    {"AtTheTableStart", true, 7, 2, true},
    // The entry of the one whole kilobyte came: nothing the table checks is missing.
    {"InTheTableAfterEveryWholeKilobyte", true, 7, 4, false},
    {"NoSizeInABlock", false, 2, 100, true, 2},
    {"NoSizeAfterABlock", false, 2, 1 + kFskDataFrameBytes + 5, true},
    {"NoSizeAfterABlockWithAnIdleSum", false, 2, 1 + kFskDataFrameBytes + 5, true, -1, true},
    {"NoSizeLeadOutCutShort", false, 7, 1 + 6 + 10, false},
    // Without a size a table cut short cannot be told from a block frame: left out as well.
    {"NoSizeInTheTable", false, 7, 4, true, 7},
};

INSTANTIATE_TEST_SUITE_P(Streams, FskStreamCut, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::listen
