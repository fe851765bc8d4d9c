// QamReceiver over the signal of a 256 KiB image, fed in pieces of 64 Ki frames: clean at the
// line's level and grid, and shifted by a fraction of a sample at another level, where every
// window goes through the fractional delay and, once the first blocks have taught it the
// shift's response, through the equaliser. Reports frames per second and times real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "listen/receiver.h"

namespace tavik {
namespace {

constexpr std::size_t kPieceFrames = 65536;

std::vector<float> clean_frames() {
  const std::vector<std::int16_t> samples = qam_signal(random_image(2, 256 * 1024));
  std::vector<float> frames(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) frames[i] = samples[i] / 32768.0f;
  return frames;
}

// Half a sample later (linear interpolation is enough to move the grid off the samples)
// and 6 dB lower.
std::vector<float> shifted_frames() {
  const std::vector<float> clean = clean_frames();
  std::vector<float> frames(clean.size());
  for (std::size_t i = 2; i < clean.size(); ++i) frames[i] = 0.25f * (clean[i] + clean[i - 2]);
  return frames;
}

void run(benchmark::State& state, const std::vector<float>& frames) {
  if (frames.empty()) {
    state.SkipWithError("no signal");
    return;
  }
  const std::size_t total = frames.size() / 2;
  for (auto _ : state) {
    listen::QamReceiver receiver;
    for (std::size_t at = 0; at < total; at += kPieceFrames)
      receiver.feed(frames.data() + 2 * at, std::min(kPieceFrames, total - at));
    receiver.finish();
    benchmark::DoNotOptimize(receiver.values().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(total) / listen::kLineRate,
      benchmark::Counter::kIsRate);
}

void BM_QamReceiverClean(benchmark::State& state) {
  static const std::vector<float> frames = clean_frames();
  run(state, frames);
}
BENCHMARK(BM_QamReceiverClean)->Unit(benchmark::kMillisecond);

void BM_QamReceiverShifted(benchmark::State& state) {
  static const std::vector<float> frames = shifted_frames();
  run(state, frames);
}
BENCHMARK(BM_QamReceiverShifted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
