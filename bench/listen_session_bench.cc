// The listener over a stereo session held in memory: FSK (on both channels), QAM, FSK, QAM,
// back to back, each of a 64 KiB image, read through the audio input as a WAV file. Each
// transmission's values are released before the next is listened to, as the program does.
// Items are frames; the counters say how many transmissions came back, the real-time
// factor, to set beside the single receivers' benchmarks, and the memory kept for the
// report per second of audio (the trace and the sample of cycles).
// And the listener over seeded noise with no line signal, where the audio input, the resampler
// and the kind finder are all the work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "listen/audio_input.h"
#include "listen/listener.h"
#include "signal/wav_format.h"

namespace tavik {
namespace {

constexpr std::size_t kImageBytes = 64 * 1024;

std::vector<std::uint8_t> session_wav() {
  std::vector<std::int16_t> samples;
  for (int round = 0; round < 2; ++round) {
    for (const std::int16_t s : fsk_signal(random_image(10 + round, kImageBytes)))
      samples.insert(samples.end(), {s, s});
    const std::vector<std::int16_t> qam = qam_signal(random_image(20 + round, kImageBytes));
    samples.insert(samples.end(), qam.begin(), qam.end());
  }
  const std::size_t frames = samples.size() / 2;
  std::vector<std::uint8_t> wav(kWavHeaderBytes + samples.size() * sizeof(std::int16_t));
  write_wav_header(wav.data(), 2, static_cast<std::uint32_t>(frames));
  std::memcpy(wav.data() + kWavHeaderBytes, samples.data(), samples.size() * sizeof(std::int16_t));
  return wav;
}

// The audio input over a WAV file in memory; empty, with the benchmark skipped, when it cannot
// be read.
std::unique_ptr<listen::AudioInput> open_wav(benchmark::State& state,
                                             const std::vector<std::uint8_t>& wav) {
  std::string error;
  auto input = listen::AudioInput::open_memory(std::span(wav), error);
  if (!input) state.SkipWithError(error.c_str());
  return input;
}

void BM_ListenerSession(benchmark::State& state) {
  static const std::vector<std::uint8_t> wav = session_wav();
  const std::size_t frames = (wav.size() - kWavHeaderBytes) / (2 * sizeof(std::int16_t));
  int heard = 0;
  std::size_t report_bytes = 0;
  for (auto _ : state) {
    const auto input = open_wav(state, wav);
    if (!input) return;
    listen::Listener listener(*input);
    heard = 0;
    report_bytes = 0;
    for (;;) {
      listen::Listened t = listener.next();
      if (t.found != listen::Found::kTransmission) break;
      benchmark::DoNotOptimize(t.values().data());
      const listen::ReportPage& picture = t.qam ? t.qam->picture() : t.fsk->picture();
      report_bytes += t.trace.capacity() * sizeof(listen::TracePoint) +
                      picture.cycles.capacity() * sizeof(listen::ReportCycle) + sizeof picture;
      t.release();
      ++heard;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
  state.counters["transmissions"] = heard;
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(frames) / listen::kLineRate,
      benchmark::Counter::kIsRate);
  state.counters["report_bytes_per_s"] =
      static_cast<double>(report_bytes) / (static_cast<double>(frames) / listen::kLineRate);
  if (heard != 4) state.SkipWithError("not every transmission was heard");
}
BENCHMARK(BM_ListenerSession)->Unit(benchmark::kMillisecond);

// A minute of 16-bit Gaussian noise at about -20 dBFS.
std::vector<std::uint8_t> noise_wav(std::uint32_t channels, std::uint32_t rate) {
  const std::uint32_t frames = 60 * rate;
  std::vector<std::uint8_t> wav(kWavHeaderBytes + std::size_t{frames} * channels * 2);
  write_wav_header(wav.data(), channels, frames);
  put_le32(wav.data() + kWavSampleRate, rate);
  put_le32(wav.data() + kWavByteRate, rate * channels * 2);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0F, 3000.0F);
  for (std::size_t i = 0; i < std::size_t{frames} * channels; ++i) {
    const auto x = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0F, 32767.0F));
    put_le16(wav.data() + kWavHeaderBytes + 2 * i, static_cast<std::uint16_t>(x));
  }
  return wav;
}

// Arguments: channels, rate.
void BM_ListenerNoise(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::uint8_t> wav = noise_wav(channels, rate);
  for (auto _ : state) {
    const auto input = open_wav(state, wav);
    if (!input) return;
    listen::Listener listener(*input);
    if (listener.next().found != listen::Found::kNothing) {
      state.SkipWithError("a line signal was heard in the noise");
      return;
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListenerNoise)
    ->Args({1, 44100})
    ->Args({2, 44100})
    ->Args({1, 48000})
    ->Args({2, 48000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik
