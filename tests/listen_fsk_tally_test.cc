// FskTally: the FSK block frames of the encoder's byte stream counted as the bytes come, good
// where the sum holds and bad where it fails, however the stream grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/fsk_demod.h"
#include "listen/fsk_tally.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"

namespace tavik::listen {
namespace {

using test::Bytes;

constexpr std::size_t kImageBytes = 64 * kBlockBytes;

// The encoder's byte stream of the test image for a model, as the decoder demodulates it.
const Bytes& stream_of(const char* model) {
  static std::vector<std::pair<const char*, Bytes>> made;
  for (const auto& [m, s] : made)
    if (m == model) return s;
  const test::Signal signal = test::encoder_signal(test::base_image(kImageBytes), model);
  Bytes values(signal.samples.size() / 8);
  values.resize(static_cast<std::size_t>(decode_fsk(
      signal.samples.data(), static_cast<std::int32_t>(signal.samples.size()), values.data())));
  made.emplace_back(model, values);
  return made.back().second;
}

// Counts the stream fed in pieces of piece bytes (0: whole), and once more with the last byte
// the stream ends in.
FskTally tally(const Bytes& stream, std::size_t piece) {
  FskTally t;
  for (std::size_t n = piece; piece > 0 && n < stream.size(); n += piece)
    t.update(std::span(stream.data(), n));
  t.update(stream);
  return t;
}

// The offset of the kth block frame's payload: after its start byte and marker.
std::size_t payload_of(const Bytes& stream, int k) {
  int frames = 0;
  for (std::size_t i = 1; i + 1 < stream.size(); ++i)
    if (stream[i] == kFskFrameStart && stream[i - 1] == kFskIdle && stream[i + 1] == kDataMarker &&
        frames++ == k + 1)  // the header comes first
      return i + 2;
  return stream.size();
}

TEST(FskTally, CountsEveryBlockOfACleanStreamGood) {
  for (const char* model : {"Kadrel", "Fenwa"}) {
    SCOPED_TRACE(model);
    const Bytes& stream = stream_of(model);
    ASSERT_FALSE(stream.empty());
    const std::int64_t blocks = static_cast<std::int64_t>(kImageBytes / kBlockBytes);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4410}}) {
      const FskTally t = tally(stream, piece);
      // Two-kilobyte models send two blocks a frame.
      EXPECT_TRUE(t.good() == blocks || t.good() == blocks / 2) << t.good();
      EXPECT_EQ(t.bad(), 0);
    }
  }
}

TEST(FskTally, CountsABlockWhoseSumFailsBad) {
  const Bytes& clean = stream_of("Kadrel");
  const FskTally before = tally(clean, 0);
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
    Bytes stream = clean;
    const std::size_t at = payload_of(stream, d.block) + d.at;
    ASSERT_LT(at, stream.size());
    stream[at] ^= d.flip;
    const FskTally t = tally(stream, 441);
    EXPECT_EQ(t.good(), before.good() - 1);
    EXPECT_EQ(t.bad(), 1);
  }
}

}  // namespace
}  // namespace tavik::listen
