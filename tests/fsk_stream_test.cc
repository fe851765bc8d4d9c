// The FSK line of whole images, read back byte by byte from the samples: idle runs, header
// frame, block frames (data, fill, short last block), CRC table frame.
#include "encoder/fsk_stream.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "signal/checksums.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "tests/encoder_support.h"
#include "tests/fsk_line.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::device_named;
using test::first_difference;
using test::StartedEncoder;

// The bytes a line should carry, built item by item.
struct Line {
  Bytes bytes;
  Line& idle(std::size_t count) {
    bytes.insert(bytes.end(), count, kFskIdle);
    return *this;
  }
  Line& data_frame(std::span<const std::uint8_t> payload, bool trailer) {
    bytes.insert(bytes.end(), {kFskFrameStart, kDataMarker});
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (trailer) bytes.insert(bytes.end(), kTrailerBytes, kTrailerByte);
    std::uint8_t sum = 0;
    for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
    bytes.push_back(sum);
    return *this;
  }
  Line& fill_frame(std::uint8_t v) {
    bytes.insert(bytes.end(), {kFskFrameStart, kFillMarker, v, static_cast<std::uint8_t>(~v)});
    return *this;
  }
};

// One CRC16_rev per started kilobyte, low byte first; a short last unit as if followed by
// erased flash.
Bytes crc_table_of(const Bytes& image) {
  Bytes table;
  for (std::size_t offset = 0; offset < image.size(); offset += kCrcUnitBytes) {
    Bytes unit(kCrcUnitBytes, 0xFF);
    std::copy(
        image.begin() + static_cast<std::ptrdiff_t>(offset),
        image.begin() + static_cast<std::ptrdiff_t>(std::min(offset + kCrcUnitBytes, image.size())),
        unit.begin());
    const std::uint16_t crc = MurlFunc_CRC16_rev(unit.data(), kCrcUnitBytes);
    table.push_back(static_cast<std::uint8_t>(crc));
    table.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return table;
}

// The whole line of an image whose blocks listed in fill_blocks are sent as fill frames.
Bytes expected_line(const Bytes& header, const Bytes& image,
                    const std::set<std::size_t>& fill_blocks, bool crc_table_is_fill = false) {
  Line line;
  line.idle(kFskLeadInIdleBytes).data_frame(header, false).idle(kFskHeaderIdleBytes);
  for (std::size_t offset = 0; offset < image.size(); offset += kBlockBytes) {
    if (fill_blocks.count(offset / kBlockBytes) != 0) {
      line.fill_frame(image[offset]);
    } else {
      const std::size_t length = std::min<std::size_t>(kBlockBytes, image.size() - offset);
      line.data_frame(std::span(image).subspan(offset, length), true);
    }
    line.idle(kFskBlockIdleBytes);
  }
  const Bytes table = crc_table_of(image);
  if (crc_table_is_fill) {
    line.fill_frame(table[0]);
  } else {
    line.data_frame(table, false);
  }
  line.idle(kFskLeadOutIdleBytes);
  return line.bytes;
}

std::uint64_t cost_of(std::span<const std::uint8_t> bytes) {
  std::uint64_t samples = 0;
  for (std::uint8_t b : bytes) samples += static_cast<std::uint64_t>(fsk_byte_samples(b));
  return samples;
}

struct FskSignal {
  Bytes header;
  std::uint32_t bound = 0, count = 0;
  std::vector<std::int16_t> buffer;  // bound samples, the first count written
  std::span<const std::int16_t> samples() const { return std::span(buffer).first(count); }
};

FskSignal encode(Bytes image, const EncoderSettings& settings = device_named("Kadrel"),
                 std::int16_t prefill = 0) {
  const StartedEncoder e(std::move(image), settings);
  EXPECT_EQ(e.status, Ok);
  EXPECT_EQ(e.channel_count, channel_count_of(LineKind::kFsk));
  FskSignal s;
  if (e.status != Ok) return s;
  s.header = e.header();
  s.bound = e.frame_count;
  s.buffer.assign(s.bound, prefill);
  EXPECT_EQ(fsk_write_stream(e.context, s.buffer.data(), &s.count), Ok);
  return s;
}

// Reads the line back and compares it with expected, and the count with its cost.
void expect_line(const FskSignal& s, const Bytes& expected) {
  const test::FskLine line = test::read_fsk_line(s.samples());
  EXPECT_TRUE(line.exact) << "sample " << line.stop << " is not part of a whole byte";
  EXPECT_EQ(first_difference(line.bytes, expected), "");
  EXPECT_EQ(s.count, cost_of(expected));
  // The bound charges frames at 160 samples a byte and one idle run too many.
  EXPECT_GE(s.bound, s.count + 3660u);
}

TEST(FskStream, DataBlocksAndShortLastBlock) {
  const Bytes image = base_image(16385);
  const FskSignal s = encode(image);
  const Bytes expected = expected_line(s.header, image, {});
  expect_line(s, expected);
  // The one-byte last block, its idle run, then 17 CRC entries in a 37-byte frame.
  const std::uint8_t b = image.back();
  const Bytes last_block = {0x7F, 0xA9, b, 0x55, 0x55, 0x55, b};
  const std::size_t tail = last_block.size() + kFskBlockIdleBytes + 37 + kFskLeadOutIdleBytes;
  EXPECT_EQ(Bytes(expected.end() - static_cast<std::ptrdiff_t>(tail),
                  expected.end() - static_cast<std::ptrdiff_t>(tail - last_block.size())),
            last_block);
}

TEST(FskStream, HeaderFrameCarriesTheSettings) {
  EncoderSettings settings = device_named("ollis");
  settings.version_text = "1.3";
  settings.block = 300;
  const Bytes image = base_image(16384);
  const FskSignal s = encode(image, settings);
  ASSERT_EQ(s.header.size(), std::size_t{kHeaderBytes});
  EXPECT_EQ(s.header[kHeaderBlockAt], 0x2C);
  EXPECT_EQ(s.header[kHeaderVersionMajorAt], 1);
  // 64 block frames, and 16 CRC entries in a 35-byte frame.
  expect_line(s, expected_line(s.header, image, {}));
}

TEST(FskStream, FillFrames) {
  Bytes image = base_image(16384);
  const auto block = [&](int b) { return image.begin() + b * kBlockBytes; };
  std::fill(block(0), block(1), 0x00);
  std::fill(block(1), block(2), 0xFF);
  std::fill(block(2), block(3), 0x5A);
  block(3)[-1] = 0x5B;  // differs in its last byte only: data
  std::fill(block(3), block(4), 0x22);
  block(3)[0] = 0x11;  // differs in its first byte only: data
  const FskSignal s = encode(image);
  expect_line(s, expected_line(s.header, image, {0, 1}));

  // The fill frame of 0x00 takes 450 samples, right after the header frame's idle run.
  Line head;
  head.idle(kFskLeadInIdleBytes).data_frame(s.header, false).idle(kFskHeaderIdleBytes);
  const std::size_t at = cost_of(head.bytes);
  const test::FskLine frame = test::read_fsk_line(s.samples().subspan(at, 450));
  EXPECT_TRUE(frame.exact);
  EXPECT_EQ(frame.bytes, (Bytes{0x7F, 0x4E, 0x00, 0xFF}));
}

TEST(FskStream, ShortLastBlockOfEqualBytesIsData) {
  Bytes image = base_image(16384);
  image.insert(image.end(), 255, 0x00);
  const FskSignal s = encode(image);
  expect_line(s, expected_line(s.header, image, {}));
}

TEST(FskStream, LastCrcEntryPadsWithErasedFlash) {
  Bytes image = base_image(16384);
  image.push_back(0xFF);  // the last unit is 0xFF then 1023 bytes of padding
  const FskSignal s = encode(image);
  const Bytes expected = expected_line(s.header, image, {});
  expect_line(s, expected);
  // CRC-16 over 1024 bytes of 0xFF; the frame's entry 16 is just before its sum byte.
  const std::size_t entry = expected.size() - kFskLeadOutIdleBytes - kFskSumBytes - kCrcEntryBytes;
  EXPECT_EQ(expected[entry], 0xEE);
  EXPECT_EQ(expected[entry + 1], 0xD7);
}

TEST(FskStream, CrcTableOfOneValueGoesAsFillFrame) {
  // 128 units of 1022 bytes followed by their own CRC, low byte first: each unit's CRC is
  // then 0, and the 256-byte table is all zero.
  Bytes image;
  const Bytes body = base_image(kCrcUnitBytes - kCrcEntryBytes);
  const std::uint16_t crc = MurlFunc_CRC16_rev(body.data(), body.size());
  for (int unit = 0; unit < kBlockBytes / kCrcEntryBytes; ++unit) {
    image.insert(image.end(), body.begin(), body.end());
    image.push_back(static_cast<std::uint8_t>(crc));
    image.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  ASSERT_EQ(MurlFunc_CRC16_rev(image.data(), kCrcUnitBytes), 0);
  const FskSignal s = encode(image);
  expect_line(s, expected_line(s.header, image, {}, true));

  // Any other 128-entry table is a 259-byte data frame.
  const Bytes plain = base_image(131072);
  const FskSignal t = encode(plain);
  expect_line(t, expected_line(t.header, plain, {}));
}

TEST(FskStream, LargestImage) {
  const Bytes image = base_image(266240);
  const FskSignal s = encode(image, device_named("Durn"));
  expect_line(s, expected_line(s.header, image, {}));
}

TEST(FskStream, WritesOnlyItsCountAndTheSameEveryTime) {
  const Bytes image = base_image(16384);
  const FskSignal a = encode(image, device_named("Fenwa"), 0);
  const FskSignal b = encode(image, device_named("Fenwa"), 0x5A5A);
  ASSERT_EQ(a.count, b.count);
  EXPECT_TRUE(std::equal(a.samples().begin(), a.samples().end(), b.samples().begin()));
  EXPECT_TRUE(std::all_of(b.buffer.begin() + b.count, b.buffer.end(),
                          [](std::int16_t v) { return v == 0x5A5A; }));
}

TEST(FskStream, WrongTagWritesNothing) {
  const StartedEncoder e(base_image(16384), device_named("Kadrel"));
  ASSERT_EQ(e.status, Ok);
  e.context->tag[0] = 'z';
  std::vector<std::int16_t> buffer(e.frame_count, 77);
  std::uint32_t count = 12345;
  EXPECT_EQ(fsk_write_stream(e.context, buffer.data(), &count), BadContext);
  EXPECT_EQ(count, 12345u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::int16_t v) { return v == 77; }));
  e.context->tag = kContextTag;
}

// The line bytes alone, with room for the bound, or for capacity of them when it is given.
struct LineBytes {
  EncoderStatus status = BadContext;
  Bytes bytes;
  std::uint32_t capacity = 0, length = 0;
};
LineBytes line_bytes_of(const StartedEncoder& e, std::uint32_t capacity = 0) {
  LineBytes l;
  l.capacity = capacity != 0 ? capacity : fsk_line_byte_bound(e.frame_count);
  l.bytes.assign(l.capacity + 64, 0xC3);  // past the capacity: must stay as it is
  l.length = 0xDEAD;
  l.status = fsk_line_bytes(e.context, l.bytes.data(), l.capacity, &l.length);
  return l;
}

TEST(FskStream, LineBytesAreTheBytesTheSamplesCarry) {
  Bytes image = base_image(16385);
  std::fill(image.begin() + kBlockBytes, image.begin() + 2 * kBlockBytes, 0x00);
  const std::pair<Bytes, std::set<std::size_t>> cases[] = {{image, {1}}, {base_image(266240), {}}};
  for (const auto& [im, fills] : cases) {
    const StartedEncoder e(im, device_named("Kadrel"));
    ASSERT_EQ(e.status, Ok);
    const Bytes expected = expected_line(e.header(), im, fills);
    const LineBytes l = line_bytes_of(e);
    ASSERT_EQ(l.status, Ok);
    ASSERT_EQ(l.length, expected.size());
    EXPECT_LE(l.length, l.capacity);
    EXPECT_EQ(first_difference(Bytes(l.bytes.begin(), l.bytes.begin() + l.length), expected), "");
    EXPECT_TRUE(std::all_of(l.bytes.begin() + l.capacity, l.bytes.end(),
                            [](std::uint8_t v) { return v == 0xC3; }));
  }
}

TEST(FskStream, LineBytesStopAtTheirCapacity) {
  const Bytes image = base_image(16384);
  const StartedEncoder e(image, device_named("Kadrel"));
  ASSERT_EQ(e.status, Ok);
  const Bytes expected = expected_line(e.header(), image, {});
  const auto capacity = static_cast<std::uint32_t>(expected.size() - 300);
  const LineBytes l = line_bytes_of(e, capacity);
  ASSERT_EQ(l.status, Ok);
  EXPECT_EQ(l.length, capacity);
  EXPECT_TRUE(std::equal(l.bytes.begin(), l.bytes.begin() + capacity, expected.begin()));
  EXPECT_TRUE(std::all_of(l.bytes.begin() + capacity, l.bytes.end(),
                          [](std::uint8_t v) { return v == 0xC3; }));
}

TEST(FskStream, LineBytesOfWrongTagStoreNothing) {
  const StartedEncoder e(base_image(16384), device_named("Kadrel"));
  ASSERT_EQ(e.status, Ok);
  e.context->tag[0] = 'z';
  const LineBytes l = line_bytes_of(e);
  EXPECT_EQ(l.status, BadContext);
  EXPECT_EQ(l.length, 0xDEADu);
  EXPECT_TRUE(
      std::all_of(l.bytes.begin(), l.bytes.end(), [](std::uint8_t v) { return v == 0xC3; }));
  e.context->tag = kContextTag;
}

TEST(FskFrame, Payloads) {
  const Bytes same(256, 0x3C);
  Bytes almost = same;
  almost[255] = 0x3D;
  const struct {
    const char* name;
    Bytes payload;
    std::int32_t length;
    int trailer;
    Bytes frame;  // empty: a data frame of the payload
  } kCases[] = {
      {"empty", {}, 0, 0, {0x7F, 0xA9, 0x00}},
      {"empty with trailer", {}, 0, 1, {0x7F, 0xA9, 0x55, 0x55, 0x55, 0x00}},
      {"negative length", {0x01}, -5, 0, {0x7F, 0xA9, 0x00}},
      {"sum wraps", {0x80, 0x90, 0x01}, 3, 0, {0x7F, 0xA9, 0x80, 0x90, 0x01, 0x11}},
      {"256 equal bytes", same, 256, 1, {0x7F, 0x4E, 0x3C, 0xC3}},
      {"255 equal bytes", same, 255, 0, {}},
      {"256 bytes, last differs", almost, 256, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes expected = c.frame;
    if (expected.empty()) {
      Line line;
      line.data_frame(std::span(c.payload).first(static_cast<std::size_t>(c.length)), c.trailer);
      expected = line.bytes;
    }
    std::vector<std::int16_t> buffer(kFskMaxByteSamples *
                                     (c.payload.size() + kFskTrailerFrameOverheadBytes));
    std::int16_t* cursor = buffer.data();
    std::int32_t counter = 0;
    fsk_write_frame(&cursor, &counter, c.payload.data(), c.length, c.trailer);
    EXPECT_EQ(cursor - buffer.data(), counter);
    const test::FskLine line =
        test::read_fsk_line(std::span(buffer).first(static_cast<std::size_t>(counter)));
    EXPECT_TRUE(line.exact);
    EXPECT_EQ(line.bytes, expected);
  }
}

}  // namespace
}  // namespace tavik
