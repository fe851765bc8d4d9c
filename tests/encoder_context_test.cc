// encoder_start and encoder_end: device choice, the system-file header, the frame counts
// that size the WAV buffer, and the images that are refused.
#include "encoder/encoder_context.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/encoder_support.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::device_named;
using test::StartedEncoder;

// Most tests build a StartedEncoder from an image and settings and look at what the start left:
// the status, the printed line, the channel and frame counts, the context and the header bytes.
// kDevices is the tests' own list of names, ids and line kinds, and expect_device() compares a
// started encoder with one of its rows. expect_refused() is the counterpart for images and ids
// that must not start. The last two tests cover encoder_end on a damaged context and is_fill_block
// on a single block.
struct Device {
  const char* name;
  std::uint32_t id;
  LineKind kind;
};
// Tests pick rows by index, so the order counts: 1 is Zuvo, 2 is Trell and 4 is Fenwa.
constexpr Device kDevices[] = {
    {"Pello", 0xFF0033B8, LineKind::kQam},  {"Zuvo", 0xFF0033BA, LineKind::kQam},
    {"Trell", 0xFF004333, LineKind::kQam},  {"Mosk", 0xFF0033B9, LineKind::kQam},
    {"Fenwa", 0xFF002FA8, LineKind::kFsk},  {"Durn", 0xFF002FB2, LineKind::kFsk},
    {"Kadrel", 0xFF004332, LineKind::kFsk}, {"Ollis", 0xFF002FBC, LineKind::kFsk},
};

std::string modulation_line(const Device& d) {
  return std::string("Tavik ") + d.name + (d.kind == LineKind::kFsk ? " [FSK" : " [QAM") +
         " modulation]\n";
}

std::uint32_t header_device_id(const StartedEncoder& e) {
  return get_le32(e.header().data() + kHeaderDeviceIdAt);
}

// Checks that e started on device row d.
void expect_device(const StartedEncoder& e, const Device& d) {
  // ASSERT_EQ leaves only this helper, and the calling test goes on. It is needed because a
  // refused start has a null context, which the lines below would dereference.
  ASSERT_EQ(e.status, Ok);
  EXPECT_EQ(e.out, modulation_line(d));
  EXPECT_EQ(e.channel_count, channel_count_of(d.kind));
  ASSERT_NE(e.context->device, nullptr);
  EXPECT_EQ(e.context->device->modulation, d.kind);
  EXPECT_EQ(e.context->device->name, d.name);
  EXPECT_EQ(header_device_id(e), d.id);
}

TEST(EncoderStart, EveryDeviceByNameAnyCaseAndById) {
  for (const Device& d : kDevices) {
    std::string lower, upper;
    for (const char* p = d.name; *p != 0; ++p) {
      lower += static_cast<char>(std::tolower(*p));
      upper += static_cast<char>(std::toupper(*p));
    }
    for (const std::string& name : {std::string(d.name), lower, upper}) {
      SCOPED_TRACE(name);
      expect_device(StartedEncoder(base_image(16384), device_named(name.c_str())), d);
    }
    SCOPED_TRACE(d.id);
    EncoderSettings by_id;
    by_id.device_id = d.id;
    expect_device(StartedEncoder(base_image(16384), by_id), d);
  }
}

// Zuvo is taken when no device is set, when the id is 0, and when the name matches no row and no
// id is given.
TEST(EncoderStart, DefaultDeviceIsZuvo) {
  EncoderSettings zero_id;
  zero_id.device_id = 0;
  for (const EncoderSettings& settings : {EncoderSettings{}, zero_id, device_named("trel")}) {
    const StartedEncoder e(base_image(16384), settings);
    expect_device(e, kDevices[1]);
    const Bytes h = e.header();
    EXPECT_EQ(Bytes(h.begin() + kHeaderDeviceIdAt, h.begin() + kHeaderBlockAt),
              (Bytes{0xBA, 0x33, 0x00, 0xFF}));
  }
}

TEST(EncoderStart, NameOverridesId) {
  EncoderSettings settings = device_named("trell");
  settings.device_id = 0xFF002FA8;
  expect_device(StartedEncoder(base_image(16384), settings), kDevices[2]);
  // A name that matches no row leaves the id in force.
  settings.device_name = "trel";
  expect_device(StartedEncoder(base_image(16384), settings), kDevices[4]);
  // The trailing space is not trimmed, so this name matches nothing either and the id picks Fenwa.
  settings.device_name = "Trell ";
  expect_device(StartedEncoder(base_image(16384), settings), kDevices[4]);
}

TEST(EncoderStart, HeaderExample) {
  const StartedEncoder e(base_image(16384), device_named("Trell"));
  ASSERT_EQ(e.status, Ok);
  Bytes expected(kMagic.begin(), kMagic.end());
  // After the magic come the id 0xFF004333, block 0, the fixed byte 0xFF, two version bytes, the
  // size 0x4000 = 16384 and four reserved bytes, with the lowest byte of each number first.
  const Bytes rest = {0x33, 0x43, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00,
                      0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(e.header(), expected);
  EXPECT_EQ(e.context->block_length, kHeaderBytes);
}

// Each part is read as a number up to the first character that does not fit, and its low byte is
// kept: -1 gives 255, and 300 gives 300 - 256 = 44. Text without a dot sets the minor version
// only, and a third part is ignored.
TEST(EncoderStart, VersionBytes) {
  const struct {
    const char* text;
    std::uint8_t major, minor;
  } kCases[] = {{"1.23", 1, 23}, {"2.5.9", 2, 5},    {".4", 0, 4},      {"3.", 3, 0},
                {"300", 0, 44},  {" -1.+2", 255, 2}, {"\t7x.8y", 7, 8}, {"abc", 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EncoderSettings settings;
    settings.version_text = c.text;
    const StartedEncoder e(base_image(20001), settings);
    ASSERT_EQ(e.status, Ok);
    const Bytes h = e.header();
    EXPECT_EQ(h[kHeaderVersionMajorAt], c.major);
    EXPECT_EQ(h[kHeaderVersionMinorAt], c.minor);
    EXPECT_EQ(Bytes(h.begin() + kHeaderSizeAt, h.begin() + kHeaderReservedAt), Bytes(4, 0x00))
        << "a version clears size";
  }
  // Without a version text the size stays in the header: 20001 is 0x4E21, stored as 21 4E 00 00.
  const StartedEncoder plain(base_image(20001));
  const Bytes h = plain.header();
  EXPECT_EQ(Bytes(h.begin() + kHeaderVersionMajorAt, h.begin() + kHeaderReservedAt),
            (Bytes{0, 0, 0x21, 0x4E, 0x00, 0x00}));
}

TEST(EncoderStart, BlockByteIsTheLowByte) {
  const struct {
    std::int32_t block;
    std::uint8_t byte;
  } kCases[] = {{0, 0x00}, {7, 0x07}, {300, 0x2C}, {-1, 0xFF}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.block);
    EncoderSettings settings;
    settings.block = c.block;
    const StartedEncoder e(base_image(16384), settings);
    ASSERT_EQ(e.status, Ok);
    EXPECT_EQ(e.header()[kHeaderBlockAt], c.byte);
    // The fixed byte follows the block byte, so a block stored wider than one byte would overwrite
    // it: 300 is 0x012C, and its 0x01 would land here.
    EXPECT_EQ(e.header()[kHeaderFixedAt], kHeaderFixedByte);
  }
}

Bytes zero_tail(Bytes image, std::size_t count) {
  std::fill(image.end() - static_cast<std::ptrdiff_t>(count), image.end(), 0x00);
  return image;
}

// A QAM signal has 144392 + 32000 = 176392 frames besides its blocks. A data block adds 3096 and a
// fill block 328, so 64 fill blocks give 176392 + 20992 = 197384, and a short block after 64 data
// blocks gives 374536 + 3096 = 377632.
TEST(EncoderStart, FrameCounts) {
  const struct {
    const char* name;
    Bytes image;
    const char* device;
    std::uint32_t frames;
  } kCases[] = {
      {"FSK, data blocks", base_image(16384), "Ollis", 3097680},
      {"FSK, fill blocks", Bytes(16384, 0xFF), "Ollis", 455760},
      {"QAM, data blocks", base_image(16384), "Zuvo", 374536},
      {"QAM, fill blocks", Bytes(16384, 0x00), "Zuvo", 197384},
      // A short last block is charged as data, even when the signal sends it as fill.
      {"QAM, zero short last block", zero_tail(base_image(16400), 16), "Trell", 377632},
      {"QAM, short last block", base_image(16385), "Trell", 377632},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FirmwareImage image{c.image.data(), static_cast<std::uint32_t>(c.image.size())};
    const StartedEncoder e(c.image, device_named(c.device));
    ASSERT_EQ(e.status, Ok);
    EXPECT_EQ(e.frame_count, c.frames);
    if (e.context->device->modulation == LineKind::kFsk) {
      EXPECT_EQ(fsk_frame_bound(image), c.frames);
    } else {
      EXPECT_EQ(qam_frame_count(image), c.frames);
    }
  }
}

// Checks that encoder_start refused the image, leaving everything as it was.
void expect_refused(const StartedEncoder& e, const std::string& out) {
  EXPECT_EQ(e.status, Refused);
  EXPECT_EQ(e.context, nullptr);
  // 0xDEADBEEF is a filler value, so a count written before the refusal would show.
  EXPECT_EQ(e.frame_count, 0xDEADBEEFu);
  EXPECT_EQ(e.channel_count, 0xDEADBEEFu);
  EXPECT_EQ(e.out, out);
}

TEST(EncoderStart, SmallestImage) {
  expect_refused(StartedEncoder(base_image(16383)), "");
  expect_refused(StartedEncoder(Bytes{}), "");
  EXPECT_EQ(StartedEncoder(base_image(16384)).status, Ok);
}

TEST(EncoderStart, UnknownDeviceIdIsRefusedSilently) {
  EncoderSettings settings;
  settings.device_id = 0x1234;
  expect_refused(StartedEncoder(base_image(16384), settings), "");
  // The device is chosen before the size limits are looked at.
  expect_refused(StartedEncoder(base_image(300000), settings), "");
}

TEST(EncoderStart, FskImageMustFitTheCrcTable) {
  expect_refused(StartedEncoder(base_image(266241), device_named("Kadrel")),
                 " Image too large, 266241 bytes \n");
  // 266240 bytes are 1040 whole blocks; the refused size above starts one more.
  const StartedEncoder largest(base_image(266240), device_named("Kadrel"));
  EXPECT_EQ(largest.status, Ok);
  EXPECT_EQ(largest.out, "Tavik Kadrel [FSK modulation]\n");
  // The CRC table limits FSK only.
  EXPECT_EQ(StartedEncoder(Bytes(300000, 0x00), device_named("Zuvo")).status, Ok);
}

TEST(EncoderStart, QamWavMustFitThirtyTwoBits) {
  // 346 758 data blocks: 44 + 4 x (144392 + 346758 x 3096 + 32000) = 4 294 956 684 bytes;
  // one more byte adds a whole data block and passes 0xFFFFFFFF.
  constexpr std::size_t kLargest = std::size_t{346758} * kBlockBytes;
  Bytes image(kLargest + 1);
  // Each whole block runs through 0 to 255, so none is a fill block and each is charged the full
  // 3096 frames.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  expect_refused(StartedEncoder(image, device_named("Pello")),
                 " Image too large, 88770049 bytes \n");
  image.pop_back();
  const StartedEncoder largest(std::move(image), device_named("Pello"));
  ASSERT_EQ(largest.status, Ok);
  // The sum is done in 64 bits, so a count past the limit would not wrap round and look small.
  EXPECT_EQ(kWavHeaderBytes + 2 * kBytesPerSample * std::uint64_t{largest.frame_count},
            4294956684u);
}

TEST(EncoderEnd, DamagedTagIsRefused) {
  StartedEncoder e(base_image(16384));
  ASSERT_EQ(e.status, Ok);
  // One changed byte is enough for the refusal. encoder_end must then free nothing, because the
  // context is used again below and released later.
  e.context->tag[3] = 'X';
  EXPECT_EQ(encoder_end(e.context), BadContext);
  e.context->tag = kContextTag;  // released by StartedEncoder
}

TEST(FillBlock, LooksAtExactly256Bytes) {
  Bytes block(kBlockBytes + 1, 0x5A);
  // The byte after the block differs on purpose: a check that read 257 bytes would answer 0.
  block[kBlockBytes] = 0x00;
  EXPECT_EQ(is_fill_block(block.data()), 1);
  for (int i : {1, 128, 255}) {
    SCOPED_TRACE(i);
    Bytes damaged = block;
    damaged[i] = 0x5B;
    EXPECT_EQ(is_fill_block(damaged.data()), 0);
  }
}

}  // namespace
}  // namespace tavik
