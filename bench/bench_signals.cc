// Signals for the benchmarks.
#include "bench/bench_signals.h"

#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"

namespace tavik {

namespace {

// Filled by start(). After it returns true the caller owns context and must pass it to encoder_end
// once the samples are out; after false there is nothing left to end.
struct Started {
  FirmwareImage image;
  EncoderContext* context = nullptr;
  std::uint32_t frame_count = 0;
};

// False when encoder_start refuses the image or the model's signal is of the other kind.
bool start(const std::vector<std::uint8_t>& image, const char* device, LineKind kind, Started& s) {
  EncoderSettings settings;
  settings.device_name = device;
  s.image = FirmwareImage{image.data(), static_cast<std::uint32_t>(image.size())};
  std::uint32_t channel_count = 0;
  if (encoder_start(&s.context, &s.image, &s.frame_count, &channel_count, settings) != Ok)
    return false;
  // The channel count is known only once the encoder has started, so a model of the other kind is
  // turned away here, and its context has to be ended first or it would leak.
  if (channel_count == channel_count_of(kind)) return true;
  (void)encoder_end(s.context);
  return false;
}

}  // namespace

std::vector<std::int16_t> fsk_signal(const std::vector<std::uint8_t>& image, const char* model) {
  Started s;
  if (!start(image, model, LineKind::kFsk, s)) return {};
  // Mono, so one sample per frame; frame_count sets the room the stream writer gets.
  std::vector<std::int16_t> samples(s.frame_count);
  std::uint32_t count = 0;
  (void)fsk_write_stream(s.context, samples.data(), &count);
  (void)encoder_end(s.context);
  // Keeps just the samples the writer counted, dropping any unused tail.
  samples.resize(count);
  return samples;
}

std::vector<std::int16_t> qam_signal(const std::vector<std::uint8_t>& image, const char* model) {
  Started s;
  if (!start(image, model, LineKind::kQam, s)) return {};
  std::vector<std::int16_t> samples(2 * std::size_t{s.frame_count});
  std::int16_t left = 0, right = 0;
  for (std::uint32_t i = 0; i < s.frame_count; ++i) {
    (void)qam_get_sample(s.context, &left, &right);
    // Left goes first: frame 3 fills elements 6 and 7.
    samples[2 * i] = left;
    samples[2 * i + 1] = right;
  }
  (void)encoder_end(s.context);
  return samples;
}

}  // namespace tavik
