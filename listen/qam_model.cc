/*
 * Produces two views of the line from the same cycle synthesis. The templates are computed once,
 * for each ordered pair of classes, with the smoothing started from zero and its decay kept apart,
 * so a caller can add whatever state came before. QamLineModel holds two cycles in alternating
 * halves of a buffer, smooths the older one once its successor is written, and passes it to
 * decode_qam. The smoothing state runs on from cycle to cycle, so cycles must be pushed in line
 * order and flushed at the end.
 */
#include "listen/qam_model.h"

#include <cmath>
#include <numbers>

#include "decoder/qam_demod.h"

namespace tavik::listen {

namespace {

constexpr int kHalfSamples = kQamCycleFrames;
constexpr double kSmoothNew = 7.0 / 8.0;  // the encoder's 7:1 output smoothing
constexpr double kSmoothOld = 1.0 / 8.0;

void write_cycle(QamChannelPair& pair, int half, QamCycleKind kind, int left, int right) {
  switch (kind) {
    case QamCycleKind::kGap:
      MurlFunc_MakeGap(pair, half);
      break;
    case QamCycleKind::kStartMark:
      MurlFunc_MakeStartMark(pair, half);
      break;
    case QamCycleKind::kChannelInfo:
      MurlFunc_MakeChannelInfo(pair, half);
      break;
    case QamCycleKind::kData:
      MurlFunc_GenerateSingleCycle(pair[0], half, left, 1);
      MurlFunc_GenerateSingleCycle(pair[1], half, right, 1);
      break;
  }
}

// One channel's class written into half of the pair's first channel.
void write_class(QamChannelPair& pair, int half, int cls) {
  if (cls == kQamGapClass)
    write_cycle(pair, half, QamCycleKind::kGap, 0, 0);
  else if (cls == kQamStartMarkClass)
    write_cycle(pair, half, QamCycleKind::kStartMark, 0, 0);
  else
    MurlFunc_GenerateSingleCycle(pair[0], half, cls, 1);
}

QamTemplates make_templates() {
  QamTemplates t;
  for (int prev = 0; prev < kQamClasses; ++prev)
    for (int cur = 0; cur < kQamClasses; ++cur) {
      QamChannelPair pair{};
      // The previous class goes in first, because writing the next cycle can change its last
      // sample.
      write_class(pair, 0, prev);
      write_class(pair, 1, cur);
      double out = 0;
      for (int i = 0; i < kQamCycleFrames; ++i) {
        const int index = kHalfSamples - 1 + i;  // sample 7 of the first half, then 8..14
        out = kSmoothNew * pair[0].samples[index] + kSmoothOld * out;
        t.window[prev][cur][i] = static_cast<float>(out);
      }
    }
  double carry = 1;
  // The smoothing is linear, so a prior output s adds s/8, s/64, s/512 and so on along the window.
  for (float& c : t.carry) c = static_cast<float>(carry *= kSmoothOld);

  // Steady gap: run the smoothing over enough gap cycles to forget its start.
  QamChannelPair pair{};
  write_class(pair, 0, kQamGapClass);
  double out = 0;
  std::array<double, kQamCycleFrames> steady{};
  for (int round = 0; round < 16; ++round)
    for (int i = 0; i < kQamCycleFrames; ++i)
      steady[i] = out = kSmoothNew * pair[0].samples[i] + kSmoothOld * out;
  // A window begins at the previous cycle's last sample, index 7, so the output just before it is
  // index 6.
  t.gap_state = static_cast<float>(steady[kQamCycleFrames - 2]);
  for (int i = 0; i < kQamCycleFrames; ++i)
    t.gap_phasor += steady[i] * std::polar(1.0, -std::numbers::pi * i / 4);
  return t;
}

}  // namespace

const QamTemplates& qam_templates() {
  static const QamTemplates templates = make_templates();
  return templates;
}

std::uint8_t QamLineModel::read_cycle(int half) {
  std::array<std::int16_t, 2 * kQamCycleFrames> frames{};
  for (int i = 0; i < kQamCycleFrames; ++i)
    for (int c = 0; c < 2; ++c) {
      QamChannel& ch = pair_[c];
      // last_output carries over between calls, so reading a half twice would smooth it twice.
      // From 0, a sample of 800 gives (7 * 800 + 0) / 8 = 700.
      ch.last_output = (7 * ch.samples[kHalfSamples * half + i] + ch.last_output) / 8;
      frames[2 * i + c] = static_cast<std::int16_t>(ch.last_output);
    }
  std::uint8_t value = 0;
  (void)decode_qam(frames.data(), kQamCycleFrames, &value);
  return value;
}

bool QamLineModel::push(QamCycleKind kind, int left_symbol, int right_symbol, std::uint8_t* value) {
  const int half = static_cast<int>(cycles_ & 1);
  write_cycle(pair_, half, kind, left_symbol, right_symbol);
  ++cycles_;
  // The first cycle has no predecessor to read, so *value is left untouched.
  if (cycles_ == 1) return false;
  *value = read_cycle(half ^ 1);
  return true;
}

bool QamLineModel::flush(std::uint8_t* value) {
  if (cycles_ == 0) return false;
  *value = read_cycle(static_cast<int>((cycles_ - 1) & 1));
  // Only the count is reset: last_output must survive for repeated_last_frame_value().
  cycles_ = 0;
  return true;
}

std::uint8_t QamLineModel::repeated_last_frame_value() const {
  std::array<std::int16_t, 2 * kQamCycleFrames> frames{};
  for (int i = 0; i < kQamCycleFrames; ++i)
    for (int c = 0; c < 2; ++c) frames[2 * i + c] = static_cast<std::int16_t>(pair_[c].last_output);
  std::uint8_t value = 0;
  (void)decode_qam(frames.data(), kQamCycleFrames, &value);
  return value;
}

}  // namespace tavik::listen
