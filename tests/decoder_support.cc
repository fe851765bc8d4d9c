/*
 * Builds decoder test inputs in memory with the encoder's own writers and line constants. Bytes
 * become mono FSK samples or QAM cycle values, a whole image becomes a signal through a started
 * encoder, and samples become a WAV file. Bits run least significant first both ways, so packing
 * undoes unpacking. A bit count that leaves a byte unfilled, an edit past the image and a refusal
 * by the encoder throw instead of returning a partial result.
 */
#include "tests/decoder_support.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/encoder_support.h"

namespace tavik::test {

Samples fsk_samples(std::span<const std::uint8_t> line_bytes, bool close_last) {
  // Room for kFskMaxByteSamples per byte and one closing sample; the writer advances cursor and
  // count, and the unused tail is cut off below.
  Samples samples(line_bytes.size() * kFskMaxByteSamples + 1);
  std::int16_t* cursor = samples.data();
  std::int32_t count = 0;
  for (std::uint8_t byte : line_bytes) MurlTavik_FSK_Byte(byte, &cursor, &count);
  if (close_last) samples[static_cast<std::size_t>(count++)] = bit1_table[0];
  samples.resize(static_cast<std::size_t>(count));
  return samples;
}

Bytes pack_bits(std::span<const std::uint8_t> bits) {
  if (bits.size() % 8 != 0) throw std::invalid_argument("bits do not fill whole bytes");
  Bytes bytes(bits.size() / 8);
  // Bit i lands in byte i / 8 at position i % 8, so element 10 sets 0x04 in byte 1.
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] != 0) bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | 1 << (i % 8));
  return bytes;
}

std::vector<std::uint8_t> bits_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bits;
  for (std::uint8_t byte : bytes)
    for (int bit = 0; bit < 8; ++bit) bits.push_back((byte >> bit) & 1);
  return bits;
}

Bytes qam_values(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bits = bits_of(bytes);
  // Rounding up to whole cycles keeps symbol_at inside bits: the single byte 0xFF gives 8 bits,
  // padded to 12, hence two values with the symbols 7, 7 and 3, 0.
  bits.resize((bits.size() + kQamBitsPerCycle - 1) / kQamBitsPerCycle * kQamBitsPerCycle, 0);
  const auto symbol_at = [&](std::size_t i) {
    int symbol = 0;
    for (int bit = 0; bit < kQamSymbolBits; ++bit) symbol |= bits[i + bit] << bit;
    return symbol;
  };
  Bytes values;
  for (std::size_t i = 0; i < bits.size(); i += kQamBitsPerCycle)
    values.push_back(qam_value(symbol_at(i), symbol_at(i + kQamSymbolBits)));
  return values;
}

Signal encoder_signal(const Bytes& image, const char* device) {
  StartedEncoder encoder(image, device_named(device));
  if (encoder.status != Ok) throw std::runtime_error(std::string("cannot encode for ") + device);
  Signal signal;
  signal.channel_count = encoder.channel_count;
  if (encoder.channel_count == channel_count_of(LineKind::kFsk)) {
    // For FSK the frame count is only the room offered; the count the writer reports sets the
    // final length.
    signal.samples.resize(encoder.frame_count);
    std::uint32_t count = 0;
    if (fsk_write_stream(encoder.context, signal.samples.data(), &count) != Ok)
      throw std::runtime_error("FSK stream refused the context");
    signal.samples.resize(count);
  } else {
    signal.samples.resize(std::size_t{encoder.frame_count} * 2);
    // Declared outside the loop so that a call that stores nothing repeats the frame before it.
    std::int16_t left = 0, right = 0;
    for (std::size_t i = 0; i < encoder.frame_count; ++i) {
      (void)qam_get_sample(encoder.context, &left, &right);
      signal.samples[2 * i] = left;
      signal.samples[2 * i + 1] = right;
    }
  }
  return signal;
}

Bytes make_wav(std::uint32_t channel_count, std::span<const std::int16_t> samples) {
  Bytes wav(kWavHeaderBytes + samples.size() * kBytesPerSample);
  // The header counts frames, so 6 stereo samples give 3. channel_count must not be 0, which a
  // default Signal still holds.
  write_wav_header(wav.data(), channel_count,
                   static_cast<std::uint32_t>(samples.size() / channel_count));
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_le16(wav.data() + kWavHeaderBytes + kBytesPerSample * i,
             static_cast<std::uint16_t>(samples[i]));
  return wav;
}

Bytes edited(Bytes image, std::span<const ImageEdit> edits) {
  for (const ImageEdit& e : edits) {
    // An edit may overwrite but never lengthen the image; 16 bytes at 16384 just fit in 16400.
    if (e.offset + e.bytes.size() > image.size()) throw std::out_of_range("edit past the image");
    std::copy(e.bytes.begin(), e.bytes.end(),
              image.begin() + static_cast<std::ptrdiff_t>(e.offset));
  }
  return image;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes all;
  for (std::span<const std::uint8_t> part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace tavik::test
