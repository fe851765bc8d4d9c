// decode_fsk over the signal of a W1-sized image.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "decoder/fsk_demod.h"

namespace tavik {
namespace {

// Times decode_fsk alone: the signal and the value buffer are made once before the loop, and each
// pass decodes the same samples into the same buffer. A refused image gives an empty signal, which
// skips the run.
void BM_DecodeFsk(benchmark::State& state) {
  const std::vector<std::int16_t> samples = fsk_signal(random_image(1, 266240));
  if (samples.empty()) {
    state.SkipWithError("no signal");
    return;
  }
  const auto count = static_cast<std::int32_t>(samples.size());
  // One slot per 8 samples: 80000 samples give 10000.
  std::vector<std::uint8_t> values(samples.size() / 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_fsk(samples.data(), count, values.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t{count});
}
BENCHMARK(BM_DecodeFsk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
