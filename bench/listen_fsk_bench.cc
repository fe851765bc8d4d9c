// FskReceiver over the signal of a W1-sized image, as floats at -6 dB, handed over in the
// pieces a file reader would use, with the repair (1: it keeps its alternatives) and without
// (0). Items are samples: 600 times real time is 26.5 M/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "listen/receiver.h"

namespace tavik {
namespace {

void BM_FskReceiver(benchmark::State& state) {
  const std::vector<std::int16_t> samples = fsk_signal(random_image(1, 266240));
  if (samples.empty()) {
    state.SkipWithError("no signal");
    return;
  }
  std::vector<float> audio(samples.size());
  std::transform(samples.begin(), samples.end(), audio.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 65536.0f; });
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    listen::FskReceiver receiver(state.range(1) != 0 ? listen::Repair::kOn : listen::Repair::kOff);
    for (std::size_t at = 0; at < audio.size(); at += piece)
      receiver.feed(audio.data() + at, std::min(piece, audio.size() - at));
    receiver.finish();
    bytes = receiver.values().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(audio.size()));
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(audio.size()) / 44100.0,
      benchmark::Counter::kIsRate);
  if (bytes == 0) state.SkipWithError("nothing received");
}
BENCHMARK(BM_FskReceiver)
    ->Args({4096, 1})
    ->Args({65536, 1})
    ->Args({65536, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
