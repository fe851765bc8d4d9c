// The batch getter started from any frame of the signal: for every start near a change of
// the block state machine (and a sample of starts elsewhere), a batch of each of several
// lengths on a copy of the context gives the frames and leaves the context exactly as the
// same number of qam_get_sample calls on another copy do.
#include <gtest/gtest.h>

#include <algorithm>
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

// The first context field in which a and b differ, or null.
const char* differing_field(const EncoderContext& a, const EncoderContext& b) {
#define TAVIK_FIELD(f) \
  if (a.f != b.f) return #f;
  TAVIK_FIELD(state)
  TAVIK_FIELD(counter) TAVIK_FIELD(position) TAVIK_FIELD(block_buffer) TAVIK_FIELD(block_length)
      TAVIK_FIELD(byte_index) TAVIK_FIELD(bit_accumulator) TAVIK_FIELD(bit_count)
          TAVIK_FIELD(ecc_pending) TAVIK_FIELD(ecc) TAVIK_FIELD(crc_pending) TAVIK_FIELD(crc)
              TAVIK_FIELD(sample_index) TAVIK_FIELD(samples_ready) for (int ch = 0; ch < 2; ++ch) {
    TAVIK_FIELD(channels[ch].samples)
    TAVIK_FIELD(channels[ch].last_phase)
    TAVIK_FIELD(channels[ch].last_output)
  }
#undef TAVIK_FIELD
  return nullptr;
}

Bytes image_with_fill_blocks(std::uint64_t seed, std::size_t size) {
  Bytes image = random_image(seed, size);
  const auto block = [&](int b) { return image.begin() + b * kBlockBytes; };
  std::fill(block(1), block(3), 0x00);  // two fill blocks in a row
  std::fill(block(4), block(5), 0x5C);  // one between data blocks
  const std::size_t tail = size % kBlockBytes != 0 ? size % kBlockBytes : kBlockBytes;
  std::fill(image.end() - static_cast<std::ptrdiff_t>(tail), image.end(), 0x00);  // last block
  return image;
}

TEST(QamGetSamples, FromAnyFrameSameFramesAndContextAsFrameByFrame) {
  struct ImageCase {
    const char* name;
    Bytes image;
  };
  const ImageCase images[] = {
      {"16384 bytes", image_with_fill_blocks(21, 16384)},
      {"short zero last block", image_with_fill_blocks(22, 16384 + 17)},
  };
  const std::uint32_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 33, 40, 65, 130, 515};
  constexpr std::uint32_t kNear = 40;       // frames either side of a state change
  constexpr std::uint32_t kElsewhere = 97;  // stride of the starts in between
  for (const ImageCase& c : images) {
    SCOPED_TRACE(c.name);
    StartedEncoder e(c.image, device_named("mosk"));
    ASSERT_EQ(e.status, Ok);
    // The frames at which the state machine changes state, frame by frame.
    std::vector<std::uint32_t> changes;
    {
      EncoderContext walk = *e.context;
      std::int32_t state = walk.state;
      std::int16_t l = 0, r = 0;
      for (std::uint32_t frame = 1; qam_get_sample(&walk, &l, &r) == Ok; ++frame) {
        if (walk.state != state) changes.push_back(frame);
        state = walk.state;
      }
    }
    EncoderContext at = *e.context;  // the context after `start` frames, frame by frame
    std::size_t next_change = 0;
    std::int16_t l = 0, r = 0;
    for (std::uint32_t start = 0;; ++start) {
      while (next_change < changes.size() && changes[next_change] + kNear < start) ++next_change;
      const bool near = next_change < changes.size() && changes[next_change] <= start + kNear;
      if (near || start % kElsewhere == 0) {
        for (std::uint32_t n : lengths) {
          EncoderContext batch = at, single = at;
          std::vector<std::int16_t> got(2 * std::size_t{n}), want(2 * std::size_t{n});
          std::uint32_t delivered = 0, expected = 0;
          (void)qam_get_samples(&batch, got.data(), n, &delivered);
          while (expected < n &&
                 qam_get_sample(&single, &want[2 * expected], &want[2 * expected + 1]) == Ok)
            ++expected;
          ASSERT_EQ(delivered, expected) << "from frame " << start << ", " << n << " frames";
          got.resize(2 * std::size_t{delivered});
          want.resize(2 * std::size_t{expected});
          ASSERT_EQ(got, want) << "from frame " << start << ", " << n << " frames";
          const char* field = differing_field(batch, single);
          ASSERT_EQ(field, nullptr) << "from frame " << start << ", " << n << " frames: " << field;
        }
      }
      if (qam_get_sample(&at, &l, &r) != Ok) break;
    }
  }
}

}  // namespace
}  // namespace tavik
