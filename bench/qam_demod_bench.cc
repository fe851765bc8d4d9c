// decode_qam over the signal of a 256 KiB image (a quarter of W2).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "decoder/qam_demod.h"

namespace tavik {
namespace {

// Times decode_qam alone, on a stereo signal built once before the loop and decoded into the same
// buffer on each pass. An empty signal skips the run.
void BM_DecodeQam(benchmark::State& state) {
  const std::vector<std::int16_t> samples = qam_signal(random_image(2, 256 * 1024));
  if (samples.empty()) {
    state.SkipWithError("no signal");
    return;
  }
  const auto frame_count = static_cast<std::int32_t>(samples.size() / 2);
  // One slot per 16 samples, or 8 stereo frames: 160 samples give 10.
  std::vector<std::uint8_t> values(samples.size() / 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_qam(samples.data(), frame_count, values.data()));
    benchmark::ClobberMemory();
  }
  // A frame is two 16-bit samples, hence 4 bytes.
  state.SetBytesProcessed(state.iterations() * 4 * std::int64_t{frame_count});
}
BENCHMARK(BM_DecodeQam)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
