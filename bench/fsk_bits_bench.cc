// The FSK byte writer, alone and as the whole FSK stream of a W1-sized image.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/random_image.h"
#include "encoder/fsk_stream.h"
#include "signal/fsk_bits.h"

namespace tavik {
namespace {

// Measures FSK output at two depths, both into buffers allocated before the timed loop. BM_FskByte
// passes random bytes one by one through a cursor and counter that restart each iteration.
// BM_FskWriteStream starts one context, writes the whole stream from it on every pass and ends it
// after the last.
void BM_FskByte(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = random_image(7, 4096);
  std::vector<std::int16_t> samples(bytes.size() * kFskMaxByteSamples);
  for (auto _ : state) {
    std::int16_t* cursor = samples.data();
    std::int32_t counter = 0;
    for (std::uint8_t b : bytes) MurlTavik_FSK_Byte(b, &cursor, &counter);
    benchmark::DoNotOptimize(counter);
    benchmark::ClobberMemory();
    // Added up per iteration from the counter, at two bytes a sample: a counter of 1000 adds 2000
    // bytes.
    state.SetBytesProcessed(state.bytes_processed() + 2 * std::int64_t{counter});
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_FskByte);

void BM_FskWriteStream(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = random_image(1, 266240);
  const FirmwareImage image{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  EncoderSettings settings;
  settings.device_name = "kadrel";
  EncoderContext* context = nullptr;
  std::uint32_t bound = 0, channel_count = 0;
  if (encoder_start(&context, &image, &bound, &channel_count, settings) != Ok) {
    state.SkipWithError("encoder_start refused the image");
    return;
  }
  // Allocated once from the frame count encoder_start reported, so the loop times no allocation.
  std::vector<std::int16_t> samples(bound);
  std::uint32_t count = 0;
  for (auto _ : state) {
    (void)fsk_write_stream(context, samples.data(), &count);
    benchmark::ClobberMemory();
  }
  // The count left by the last pass stands for every pass.
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t{count});
  (void)encoder_end(context);
}
BENCHMARK(BM_FskWriteStream)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
