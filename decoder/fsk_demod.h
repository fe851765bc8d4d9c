// FSK demodulator: samples to the line's byte stream, from signs and half-wave lengths only.
#pragma once

#include <cstdint>

namespace tavik {

// The demodulator as a stream: samples may come in pieces of any size, and the bytes are
// those of one call over all of them.
class FskDemodulator {
 public:
  // Writes at most capacity bytes to output.
  FskDemodulator(std::uint8_t* output, std::int64_t capacity);
  void feed(const std::int16_t* samples, std::int64_t count);
  // A zero crossing that ends a half-wave of count samples, for a receiver that finds the
  // crossings itself: the same steps as a crossing found in samples.
  void half_wave(std::uint32_t count);
  // Lets the next frame start set the byte boundaries wherever it falls: after a loss, or a
  // long idle run, the bits may have slipped, and frames closer than a data frame to the last
  // start (fill frames) would otherwise stay off their boundaries. The decoder never calls it.
  void forget_sync() { synced_ = false; }
  // The bytes written so far, at most limit.
  [[nodiscard]] std::int32_t byte_count(std::int64_t limit) const;

 private:
  void nonzero_block(std::uint64_t positive, int count);
  void sample(std::int16_t s);
  void crossing(std::uint32_t count);
  void put(std::int32_t index, std::uint8_t byte);

  std::uint8_t* output_;
  std::int32_t capacity_;
  bool positive_ = false;  // sign of the last non-zero sample; starts negative
  std::uint32_t half_wave_ = 1;
  std::uint32_t pattern_ = 0;
  std::uint32_t reg_ = 0;
  std::int32_t bit_counter_ = 0;
  std::int32_t out_ = 0;
  bool synced_ = false;
  std::int32_t sync_index_ = 0;  // output index right after the last sync's marker
};

// Demodulates count mono samples into output, which holds at least count / 8 bytes, and
// returns the number of bytes written. Never fails; a count of 0 or less gives 0.
[[nodiscard]] std::int32_t decode_fsk(const std::int16_t* samples, std::int32_t count,
                                      std::uint8_t* output);

}  // namespace tavik
