// Fuzz target: decode_fsk and decode_qam on the same arbitrary samples (16-bit, little
// endian), the mono line taking them as samples and the stereo line as interleaved frames.
// Each output buffer holds exactly what the decoder allocates, count / 8 bytes, so a write
// past it is caught.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "decoder/fsk_demod.h"
#include "decoder/qam_demod.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t sample_count = size / 2;
  if (sample_count > std::numeric_limits<std::int32_t>::max()) return 0;
  // A copy of exactly the samples: aligned, and bounded for the sanitizer.
  std::vector<std::int16_t> samples(sample_count);
  if (sample_count > 0) std::memcpy(samples.data(), data, sample_count * 2);

  const auto count = static_cast<std::int32_t>(sample_count);
  std::vector<std::uint8_t> fsk_values(static_cast<std::size_t>(count / 8));
  const std::int32_t fsk_count = tavik::decode_fsk(samples.data(), count, fsk_values.data());
  tavik::fuzz::check(fsk_count >= 0 && fsk_count <= count / 8, "FSK value count out of range");

  const std::int32_t frame_count = count / 2;
  std::vector<std::uint8_t> qam_values(static_cast<std::size_t>(frame_count / 8));
  const std::int32_t qam_count = tavik::decode_qam(samples.data(), frame_count, qam_values.data());
  tavik::fuzz::check(qam_count == frame_count / 8, "QAM value count is not one per cycle");
  return 0;
}
