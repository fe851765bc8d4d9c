// A short FIR on one channel of the QAM line that undoes what the recording's path did to the
// signal's linear response (a converter's minimum-phase filter, a highpass, a lowpass): it
// maps the heard samples around a decision window onto what the line sent there. It starts
// as the identity and is fitted by least squares on decided cycles of blocks whose checks
// held; a new fit is taken only between blocks and only where it explains the cycles clearly
// better, so that a clean recording keeps the identity. Where the other channel leaks into
// this one (crosstalk), a few of the other's samples join the fit, taken only where they
// explain the cycles clearly better than this channel's own samples can.
#pragma once

#include <array>

#include "listen/qam_model.h"

namespace tavik::listen {

class QamEqualiser {
 public:
  // Heard samples each output sample looks at, before and after its own: a minimum-phase
  // path smears each sample mostly later.
  static constexpr int kTapsBefore = 4;
  static constexpr int kTapsAfter = 11;
  static constexpr int kTaps = kTapsBefore + 1 + kTapsAfter;
  // The heard samples one window needs, from kTapsBefore before its first one.
  static constexpr int kSpan = kQamCycleFrames + kTaps - 1;
  using Heard = std::array<float, kSpan>;
  using Taps = std::array<float, kTaps>;
  // The other channel's samples at the same place: a leak is near instantaneous, give or take
  // the channels' skew.
  static constexpr int kCrossBefore = 2;
  static constexpr int kCross = 2 * kCrossBefore + 1;
  static constexpr int kJoint = kTaps + kCross;

  QamEqualiser() { taps_[kTapsBefore] = 1; }

  // While it is the identity the window is the heard samples as they stand.
  [[nodiscard]] bool identity() const { return identity_; }
  // Whether the other channel's samples take part in apply.
  [[nodiscard]] bool crossed() const { return crossed_; }
  void apply(const Heard& heard, QamWindow& out) const;
  void apply(const Heard& heard, const Heard& other, QamWindow& out) const;

  // Whether the next decided cycle is to be learnt (after the first fit, one in kStride): the
  // caller need not fetch the heard samples of the others.
  [[nodiscard]] bool wants_cycle() { return !estimated_ || offered_++ % kStride == 0; }
  // A decided cycle of the block under way: the heard samples and the window its classes give.
  // other: the other channel's heard samples over the same frames.
  void learn(const Heard& heard, const QamWindow& target);
  void learn(const Heard& heard, const Heard& other, const QamWindow& target);
  // The block's checks held: its cycles count towards the next fit. Else they are forgotten.
  void keep_block();
  void drop_block();
  // Between blocks: a new fit once enough cycles count. Returns whether the taps changed.
  bool settle();
  // A fit from the block under way alone, taken at once when it explains the block clearly
  // better (the first block has no other to learn from). Its cycles are forgotten either way.
  bool fit_block();

 private:
  // Cycles per fit: the first after about a header block's worth.
  static constexpr int kFirstCycles = 40;
  // After the first fit one cycle in kStride is learnt: the line's response changes slowly,
  // and the sums cost more than the decisions.
  static constexpr int kStride = 8;
  static constexpr int kCycles = 2048 / kStride;
  static constexpr double kKeep = 0.5;    // share of the older sums kept at a fit
  static constexpr double kRidge = 1e-3;  // of the mean input power, pulling to the taps held
  // A fit is taken when it leaves at most this share of the misfit the taps held leave, and
  // only where that misfit is above this share of the cycles' energy: below, it is the
  // rounding of a 16-bit file, which a fit would only follow. Against white noise a fit can
  // take off half the misfit by filtering out what lies above the line's band; the noise
  // metric does that already, and every new fit makes it learn again, so such a fit costs
  // blocks. A path's filter leaves far more to take off (a minimum-phase converter 90 %).
  static constexpr double kBetter = 0.4;
  static constexpr double kWorthFitting = 1e-3;
  // The other channel's samples must leave at most this share of what this channel's own
  // fit leaves.
  static constexpr double kCrossBetter = 0.8;

  template <int N>
  struct SumsOf {
    std::array<std::array<double, N>, N> r{};  // heard by heard, lower triangle
    std::array<double, N> p{};                 // heard by target
    double dd = 0;                             // target energy
    int cycles = 0;
    void add(const SumsOf& o, double weight);
  };
  using Sums = SumsOf<kTaps>;
  // This channel's taps, then the other's.
  using JointSums = SumsOf<kJoint>;
  struct Both {
    Sums own;
    JointSums joint;
    void add(const Both& o, double weight) {
      own.add(o.own, weight);
      joint.add(o.joint, weight);
    }
  };
  bool fit(const Both& s);
  bool take(const std::array<double, kJoint>& w);

  Taps taps_{};
  std::array<float, kCross> cross_{};
  bool identity_ = true;
  bool crossed_ = false;
  Both block_, batch_, total_;
  bool estimated_ = false;  // a fit was tried on the sums
  int offered_ = 0;         // cycles offered since the first fit
};

}  // namespace tavik::listen
