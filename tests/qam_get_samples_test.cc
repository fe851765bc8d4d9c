// The batch getter: whatever the chunk sizes, the same frames as one qam_get_sample call per
// frame, the same end of the signal and the same statuses.
#include <gtest/gtest.h>

#include <vector>

#include "bench/random_image.h"
#include "encoder/qam_stream.h"
#include "signal/line_format.h"
#include "tests/encoder_support.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::device_named;
using test::StartedEncoder;

// Every frame through the per-frame getter, then as many past the end.
std::vector<std::int16_t> per_frame(const Bytes& image, std::uint32_t* signal_frames) {
  StartedEncoder e(image, device_named("trell"));
  EXPECT_EQ(e.status, Ok);
  std::vector<std::int16_t> frames;
  std::int16_t left = 0, right = 0;
  *signal_frames = 0;
  // The 40 extra calls run past the end of the signal. in_chunks models a call there as one that
  // leaves the last pair standing, so the vector has 2 * (frame_count + 40) samples and repeats
  // that pair at its tail.
  for (std::uint32_t i = 0; i < e.frame_count + 40; ++i) {
    if (qam_get_sample(e.context, &left, &right) == Ok) ++*signal_frames;
    frames.push_back(left);
    frames.push_back(right);
  }
  return frames;
}

// The same through qam_get_samples, chunk by chunk, the chunk sizes taken in turn; past the
// end the last pair repeats, as the encoder's driver writes it.
std::vector<std::int16_t> in_chunks(const Bytes& image, const std::vector<std::uint32_t>& sizes,
                                    std::size_t frame_total) {
  StartedEncoder e(image, device_named("trell"));
  EXPECT_EQ(e.status, Ok);
  std::vector<std::int16_t> frames;
  std::int16_t last[2] = {0, 0};
  bool ended = false;
  // Each pass adds n frames, not the delivered count, so the loop also ends after the signal has.
  // The sizes must not be empty or all zero.
  for (std::size_t k = 0; frames.size() < 2 * frame_total; ++k) {
    const std::uint32_t n = sizes[k % sizes.size()];
    // The two spare samples act as a guard: chunk[2 * n] must still hold 0x5A5A after the call.
    std::vector<std::int16_t> chunk(2 * std::size_t{n} + 2, 0x5A5A);
    std::uint32_t delivered = 0xDEAD;
    const EncoderStatus status = qam_get_samples(e.context, chunk.data(), n, &delivered);
    EXPECT_LE(delivered, n);
    // A chunk that ends exactly on the last frame is still Ok; the end shows as a short count,
    // which may be 0, in the next one.
    EXPECT_EQ(status, delivered == n ? Ok : Exhausted);
    if (ended) {
      EXPECT_EQ(delivered, 0u) << "frames after the end";
    }
    if (delivered < n) ended = true;
    EXPECT_EQ(chunk[2 * n], 0x5A5A) << "wrote past the chunk";
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i < delivered) {
        last[0] = chunk[2 * i];
        last[1] = chunk[2 * i + 1];
      }
      frames.push_back(last[0]);
      frames.push_back(last[1]);
    }
  }
  // The last chunk usually overshoots, and one of 1 << 20 frames can cover everything in a single
  // call, so the surplus is cut off.
  frames.resize(2 * frame_total);
  return frames;
}

struct ImageCase {
  const char* name;
  Bytes image;
};

std::vector<ImageCase> images() {
  Bytes with_fill = random_image(5, 16384 + 300);
  const auto block = [&](int b) { return with_fill.begin() + b * kBlockBytes; };
  std::fill(block(2), block(4), 0x00);    // two fill blocks
  std::fill(block(16), block(17), 0xA5);  // one more
  // 16400 bytes are 64 blocks of 256 and 16 bytes more; with those zero, the padded last block is
  // zero throughout.
  Bytes zero_tail = random_image(6, 16400);
  std::fill(zero_tail.end() - 16, zero_tail.end(), 0x00);  // a short last block sent as fill
  return {{"random", random_image(4, 16384)},
          {"fill blocks", with_fill},
          {"zero short tail", zero_tail}};
}

TEST(QamGetSamples, SameFramesAsOneCallPerFrame) {
  const std::vector<std::vector<std::uint32_t>> chunkings = {
      {1}, {7}, {8}, {13, 3, 8}, {4096}, {4095, 4097}, {65536}, {1 << 20}};
  for (const ImageCase& c : images()) {
    SCOPED_TRACE(c.name);
    std::uint32_t signal_frames = 0;
    const std::vector<std::int16_t> expected = per_frame(c.image, &signal_frames);
    // Without this, a start that failed could give two runs of zeros that compare equal.
    ASSERT_GT(signal_frames, 0u);
    for (const auto& sizes : chunkings) {
      SCOPED_TRACE(testing::PrintToString(sizes));
      const std::vector<std::int16_t> got = in_chunks(c.image, sizes, expected.size() / 2);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "frame " << i / 2 << (i % 2 ? " right" : " left");
    }
  }
}

// 100003 is 12500 * 8 + 3, so the batch stops three samples into a cycle of eight. The single
// calls must pick up the read position and the smoothing state from there.
TEST(QamGetSamples, ThenOneFrameAtATimeGoesOnWhereTheChunkEnded) {
  const Bytes image = random_image(7, 16384);
  std::uint32_t signal_frames = 0;
  const std::vector<std::int16_t> expected = per_frame(image, &signal_frames);
  StartedEncoder e(image, device_named("trell"));
  std::vector<std::int16_t> chunk(2 * 100003);
  std::uint32_t delivered = 0;
  ASSERT_EQ(qam_get_samples(e.context, chunk.data(), 100003, &delivered), Ok);
  std::int16_t left = 0, right = 0;
  for (std::uint32_t i = 100003; i < 100003 + 1000; ++i) {
    ASSERT_EQ(qam_get_sample(e.context, &left, &right), Ok);
    ASSERT_EQ(left, expected[2 * i]) << i;
    ASSERT_EQ(right, expected[2 * i + 1]) << i;
  }
}

TEST(QamGetSamples, WrongTagDeliversNothing) {
  StartedEncoder e(random_image(8, 16384), device_named("trell"));
  e.context->tag[0] = 'X';
  std::int16_t chunk[16] = {};
  std::uint32_t delivered = 77;
  EXPECT_EQ(qam_get_samples(e.context, chunk, 8, &delivered), BadContext);
  // The count is left as the caller had it, not set to 0, so a caller must look at the status
  // first.
  EXPECT_EQ(delivered, 77u);
  for (std::int16_t s : chunk) EXPECT_EQ(s, 0);
  e.context->tag[0] = 'Z';
}

}  // namespace
}  // namespace tavik
