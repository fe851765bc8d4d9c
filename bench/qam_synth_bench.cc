// QAM cycle synthesis: data cycles of random symbols, and gap cycles.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/random_image.h"
#include "signal/qam_synth.h"

namespace tavik {
namespace {

// Times data cycles and gap cycles separately, each overwriting a single channel pair while half
// alternates between 0 and 1.
void BM_GenerateSingleCycle(benchmark::State& state) {
  const std::vector<std::uint8_t> symbols = random_image(11, 4096);
  QamChannelPair pair{};
  std::int32_t half = 0;
  for (auto _ : state) {
    for (std::uint8_t s : symbols) {
      MurlFunc_GenerateSingleCycle(pair[0], half, s & 7, 1);
      MurlFunc_GenerateSingleCycle(pair[1], half, s >> 3, 1);
      // The symbol count, 4096, is even, so every timed pass starts with half at 0.
      half ^= 1;
    }
    benchmark::DoNotOptimize(pair);
  }
  // One item is one symbol byte, which costs two generator calls, one per channel.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(symbols.size()));
}
BENCHMARK(BM_GenerateSingleCycle);

void BM_MakeGap(benchmark::State& state) {
  QamChannelPair pair{};
  std::int32_t half = 0;
  for (auto _ : state) {
    MurlFunc_MakeGap(pair, half);
    // Carries over between iterations, so successive gaps use 0, 1, 0.
    half ^= 1;
    benchmark::DoNotOptimize(pair);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeGap);

}  // namespace
}  // namespace tavik
