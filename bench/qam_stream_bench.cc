// The QAM getter: every frame of a signal, one call per frame as the description has it.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/random_image.h"
#include "encoder/qam_stream.h"

namespace tavik {
namespace {

// A 64 KiB image: about a sixteenth of W2.
constexpr std::size_t kImageBytes = 64 * 1024;

void BM_QamGetSample(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = random_image(2, kImageBytes);
  const FirmwareImage image{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  EncoderSettings settings;
  settings.device_name = "trell";
  std::vector<std::int16_t> samples;
  std::uint32_t frame_count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EncoderContext* context = nullptr;
    std::uint32_t channel_count = 0;
    if (encoder_start(&context, &image, &frame_count, &channel_count, settings) != Ok) {
      state.SkipWithError("encoder_start refused the image");
      return;
    }
    samples.resize(2 * std::size_t{frame_count});
    state.ResumeTiming();
    std::int16_t left = 0, right = 0;
    for (std::uint32_t i = 0; i < frame_count; ++i) {
      (void)qam_get_sample(context, &left, &right);
      samples[2 * i] = left;
      samples[2 * i + 1] = right;
    }
    benchmark::ClobberMemory();
    (void)encoder_end(context);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{frame_count});
  state.SetBytesProcessed(state.iterations() * 4 * std::int64_t{frame_count});
}
BENCHMARK(BM_QamGetSample)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
