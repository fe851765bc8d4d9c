// FSK receiver. For now the decoder's own demodulator on the samples' signs: exact on a clean
// signal at the line's rate, at any level and polarity kept.
#include <algorithm>
#include <cmath>

#include "decoder/fsk_demod.h"
#include "listen/receiver.h"

namespace tavik::listen {

struct FskReceiver::State {
  std::vector<std::uint8_t> values;
  std::vector<std::int16_t> signs;
  std::int64_t samples = 0;
  double peak = 0;
  bool finished = false;
};

FskReceiver::FskReceiver() : state_(std::make_unique<State>()) {}
FskReceiver::~FskReceiver() = default;

void FskReceiver::feed(const float* samples, std::size_t count) {
  State& s = *state_;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    s.signs.push_back(static_cast<std::int16_t>(x > 0 ? 1 : x < 0 ? -1 : 0));
    s.peak = std::max(s.peak, static_cast<double>(std::fabs(x)));
  }
  s.samples += static_cast<std::int64_t>(count);
}

void FskReceiver::finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  s.values.assign(s.signs.size() / 8, 0);
  FskDemodulator d(s.values.data(), static_cast<std::int64_t>(s.values.size()));
  d.feed(s.signs.data(), static_cast<std::int64_t>(s.signs.size()));
  s.values.resize(
      static_cast<std::size_t>(d.byte_count(static_cast<std::int64_t>(s.values.size()))));
  s.signs = {};
}

const std::vector<std::uint8_t>& FskReceiver::values() const { return state_->values; }

Heard FskReceiver::heard() const {
  Heard h;
  h.kind = LineKind::kFsk;
  h.last_frame = state_->samples;
  h.level_dbfs = state_->peak > 0 ? 20 * std::log10(state_->peak) : -200;
  return h;
}

}  // namespace tavik::listen
