// QAM receiver. For now the decoder's own demodulator on the samples brought back to 16 bits:
// exact on a clean signal at the line's rate and level, on the grid from the first frame.
#include <algorithm>
#include <cmath>

#include "decoder/qam_demod.h"
#include "listen/receiver.h"

namespace tavik::listen {

struct QamReceiver::State {
  std::vector<std::uint8_t> values;
  std::vector<std::int16_t> pending;  // frames of an unfinished cycle, interleaved
  std::int64_t frames = 0;
  double peak = 0;
};

QamReceiver::QamReceiver() : state_(std::make_unique<State>()) {}
QamReceiver::~QamReceiver() = default;

void QamReceiver::feed(const float* frames, std::size_t frame_count) {
  State& s = *state_;
  for (std::size_t i = 0; i < 2 * frame_count; ++i) {
    const double x = std::clamp(std::round(frames[i] * 32768.0), -32768.0, 32767.0);
    s.pending.push_back(static_cast<std::int16_t>(x));
    s.peak = std::max(s.peak, std::fabs(static_cast<double>(frames[i])));
    if (s.pending.size() == 2 * kQamCycleFrames) {
      std::uint8_t value = 0;
      (void)decode_qam(s.pending.data(), kQamCycleFrames, &value);
      s.values.push_back(value);
      s.pending.clear();
    }
  }
  s.frames += static_cast<std::int64_t>(frame_count);
}

void QamReceiver::finish() {}

const std::vector<std::uint8_t>& QamReceiver::values() const { return state_->values; }

Heard QamReceiver::heard() const {
  Heard h;
  h.kind = LineKind::kQam;
  h.last_frame = state_->frames;
  h.level_dbfs = state_->peak > 0 ? 20 * std::log10(state_->peak) : -200;
  return h;
}

}  // namespace tavik::listen
