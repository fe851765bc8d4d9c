// split_frames with its dump writer, over the demodulated streams of both modulations. The
// dump goes to /dev/null and the records to a temporary file, so the text and the records
// are made in full but the disk plays no part.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "decoder/frame_splitter.h"
#include "decoder/fsk_demod.h"
#include "decoder/qam_demod.h"

namespace tavik {
namespace {

std::vector<std::uint8_t> fsk_values() {
  const std::vector<std::int16_t> samples = fsk_signal(random_image(1, 266240));
  std::vector<std::uint8_t> values(samples.size() / 8);
  values.resize(static_cast<std::size_t>(
      decode_fsk(samples.data(), static_cast<std::int32_t>(samples.size()), values.data())));
  return values;
}

std::vector<std::uint8_t> qam_values() {
  const std::vector<std::int16_t> samples = qam_signal(random_image(2, 256 * 1024));
  std::vector<std::uint8_t> values(samples.size() / 16);
  values.resize(static_cast<std::size_t>(
      decode_qam(samples.data(), static_cast<std::int32_t>(samples.size() / 2), values.data())));
  return values;
}

void split(benchmark::State& state, const std::vector<std::uint8_t>& values, int modulation) {
  if (values.empty()) {
    state.SkipWithError("no values");
    return;
  }
  DecoderBuffers buffers;
  for (auto _ : state) {
    std::FILE* dump = std::fopen("/dev/null", "w");
    std::FILE* records = std::tmpfile();
    if (dump == nullptr || records == nullptr) {
      state.SkipWithError("cannot open the dump or the record file");
      return;
    }
    benchmark::DoNotOptimize(split_frames(values.data(), static_cast<std::int32_t>(values.size()),
                                          modulation, dump, records, buffers));
    std::fclose(dump);
    std::fclose(records);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void BM_SplitFramesFsk(benchmark::State& state) {
  split(state, fsk_values(), channel_count_of(LineKind::kFsk));
}
BENCHMARK(BM_SplitFramesFsk)->Unit(benchmark::kMillisecond);

void BM_SplitFramesQam(benchmark::State& state) {
  split(state, qam_values(), channel_count_of(LineKind::kQam));
}
BENCHMARK(BM_SplitFramesQam)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
