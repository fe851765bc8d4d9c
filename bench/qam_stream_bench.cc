// The QAM getter over every frame of a signal: one call per frame, and in chunks through the
// batch getter the encoder uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/random_image.h"
#include "encoder/qam_smoothing.h"
#include "encoder/qam_stream.h"

namespace tavik {
namespace {

// A 64 KiB image: about a sixteenth of W2.
constexpr std::size_t kImageBytes = 64 * 1024;

// Runs produce(context, samples, frame_count) on a fresh context per iteration.
template <typename Produce>
void get_all(benchmark::State& state, Produce produce) {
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
    produce(context, samples.data(), frame_count);
    benchmark::ClobberMemory();
    state.PauseTiming();
    (void)encoder_end(context);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{frame_count});
  state.SetBytesProcessed(state.iterations() * 4 * std::int64_t{frame_count});
}

void BM_QamGetSample(benchmark::State& state) {
  get_all(state, [](EncoderContext* context, std::int16_t* samples, std::uint32_t frame_count) {
    std::int16_t left = 0, right = 0;
    for (std::uint32_t i = 0; i < frame_count; ++i) {
      (void)qam_get_sample(context, &left, &right);
      samples[2 * i] = left;
      samples[2 * i + 1] = right;
    }
  });
}
BENCHMARK(BM_QamGetSample)->Unit(benchmark::kMillisecond);

// The chunk size the encoder writes.
void BM_QamGetSamples(benchmark::State& state) {
  get_all(state, [](EncoderContext* context, std::int16_t* samples, std::uint32_t frame_count) {
    constexpr std::uint32_t kChunkFrames = 64 * 1024;
    for (std::uint32_t done = 0; done < frame_count; done += kChunkFrames) {
      const std::uint32_t n = frame_count - done < kChunkFrames ? frame_count - done : kChunkFrames;
      std::uint32_t delivered = 0;
      (void)qam_get_samples(context, samples + 2 * std::size_t{done}, n, &delivered);
    }
  });
}
BENCHMARK(BM_QamGetSamples)->Unit(benchmark::kMillisecond);

// The getter's smoothing alone, over the batch the getter hands it, on random cycle samples:
// with the best vector units this processor has, then with those every processor of its
// kind has.
void BM_QamSmoothing(benchmark::State& state) {
  const auto units = state.range(0) == 0 ? VectorUnits::kBest : VectorUnits::kBaseline;
  constexpr std::uint32_t kFrames = 2016;
  const std::vector<std::uint8_t> bytes = random_image(3, 4 * kFrames);
  std::vector<std::int16_t> x(2 * kFrames), out(2 * kFrames);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  std::int32_t smoothing_state[2] = {0, 0};
  for (auto _ : state) {
    smooth_frames(x.data(), out.data(), kFrames, smoothing_state, units);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kFrames});
}
BENCHMARK(BM_QamSmoothing)->Arg(0)->Arg(1)->ArgName("baseline");

}  // namespace
}  // namespace tavik
