// Helpers for the decoder's tests: line signals built byte by byte, the encoder's whole
// signal of an image made in process, QAM data-cycle values of a byte sequence and WAV files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tests/test_support.h"

namespace tavik::test {

using Samples = std::vector<std::int16_t>;

// The mono FSK samples of line_bytes, each sent through the FSK byte writer. With close_last
// one positive sample follows, the zero crossing that lets the demodulator see the last bit.
Samples fsk_samples(std::span<const std::uint8_t> line_bytes, bool close_last = true);

// Packs bits (one per element, 0 or 1) into bytes, least significant bit first. The count
// must be a multiple of 8.
Bytes pack_bits(std::span<const std::uint8_t> bits);
// The bits of bytes, least significant bit of each byte first.
std::vector<std::uint8_t> bits_of(std::span<const std::uint8_t> bytes);

// The data-cycle values that carry bytes on the QAM line: six bits per value, the lower
// three as the left symbol (bits 4-6), the upper three as the right symbol (bits 0-2); the
// last value is completed with zero bits.
Bytes qam_values(std::span<const std::uint8_t> bytes);

struct Signal {
  std::uint32_t channel_count = 0;
  Samples samples;  // interleaved left, right for stereo
};

// The encoder's whole signal of image for the device named (any model of the table), made
// through the encoder library. A QAM signal is padded to the encoder's frame count with its
// last frame, as the encoder program does.
Signal encoder_signal(const Bytes& image, const char* device);

// A canonical WAV file of the samples.
Bytes make_wav(std::uint32_t channel_count, std::span<const std::int16_t> samples);
inline Bytes make_wav(const Signal& signal) {
  return make_wav(signal.channel_count, signal.samples);
}

// Bytes written over an image from an offset on.
struct ImageEdit {
  std::size_t offset;
  Bytes bytes;
};
Bytes edited(Bytes image, std::span<const ImageEdit> edits);

// The parts one after the other.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace tavik::test
