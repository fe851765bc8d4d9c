// The QAM line as the receiver models it, from the encoder's own synthesis primitives: the
// exact 16-bit signal of a cycle sequence (and decode_qam's values of it), and float templates
// of what one cycle looks like after the cycle before it, for deciding symbols.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "signal/line_format.h"
#include "signal/qam_synth.h"

namespace tavik::listen {

enum class QamCycleKind : std::uint8_t { kGap, kStartMark, kChannelInfo, kData };

// Rebuilds the clean signal cycle by cycle and demodulates it as tavik_fw_decode would.
// A cycle's last sample is blended by the cycle after it, so each value comes one cycle late.
class QamLineModel {
 public:
  // Adds the next cycle; returns true with *value set when the cycle before it is complete.
  bool push(QamCycleKind kind, int left_symbol, int right_symbol, std::uint8_t* value);
  // The signal ends: returns true with the value of the last cycle pushed, if any.
  bool flush(std::uint8_t* value);
  // After the end: the last frame delivered, on one channel, and the value of a cycle that
  // repeats it (the encoder program pads its signal so).
  [[nodiscard]] std::int32_t last_output(int channel) const { return pair_[channel].last_output; }
  [[nodiscard]] std::uint8_t repeated_last_frame_value() const;

 private:
  std::uint8_t read_cycle(int half);

  QamChannelPair pair_{};
  std::int64_t cycles_ = 0;
};

// Per-channel cycle classes: the eight shaped symbols (channel info and data), then the gap
// and the start mark, both linear.
inline constexpr int kQamShapedClasses = kQamSymbols;
inline constexpr int kQamGapClass = kQamShapedClasses;
inline constexpr int kQamStartMarkClass = kQamShapedClasses + 1;
inline constexpr int kQamClasses = kQamShapedClasses + 2;

// A decision window: the last sample of the cycle before (the new cycle may blend it) and the
// first seven of the cycle itself, so that a window depends only on the two cycles' classes
// and on the output just before it.
using QamWindow = std::array<float, kQamCycleFrames>;

struct QamTemplates {
  // Output in the window of class cur after class prev, smoothing state 0 before it.
  std::array<std::array<QamWindow, kQamClasses>, kQamClasses> window{};
  // How the output before the window (the sixth sample of the cycle before) carries into it.
  QamWindow carry{};
  // The output just before a window in a steady gap.
  float gap_state = 0;
  // The steady gap cycle's component at the carrier, on the cycle grid from its first frame.
  std::complex<double> gap_phasor;
};

const QamTemplates& qam_templates();

}  // namespace tavik::listen
