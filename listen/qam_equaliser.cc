#include "listen/qam_equaliser.h"

#include <cmath>

namespace tavik::listen {

void QamEqualiser::apply(const Heard& heard, QamWindow& out) const {
  if (identity_) {
    for (int i = 0; i < kQamCycleFrames; ++i) out[i] = heard[i + kTapsBefore];
    return;
  }
  for (int i = 0; i < kQamCycleFrames; ++i) {
    float v = 0;
    for (int k = 0; k < kTaps; ++k) v += taps_[k] * heard[i + k];
    out[i] = v;
  }
}

void QamEqualiser::learn(const Heard& heard, const QamWindow& target) {
  // Each output's inputs are the last one's moved by a sample, so the cycle's products come
  // from the first row: R[k][m] = R[k-1][m-1] + the sample that enters - the one that leaves.
  std::array<double, kSpan> x{};
  for (int i = 0; i < kSpan; ++i) x[i] = heard[i];
  std::array<std::array<double, kTaps>, kTaps> r{};
  for (int m = 0; m < kTaps; ++m)
    for (int i = 0; i < kQamCycleFrames; ++i) r[m][0] += x[i] * x[i + m];
  for (int k = 1; k < kTaps; ++k)
    for (int m = k; m < kTaps; ++m)
      r[m][k] = r[m - 1][k - 1] + x[k - 1 + kQamCycleFrames] * x[m - 1 + kQamCycleFrames] -
                x[k - 1] * x[m - 1];
  for (int m = 0; m < kTaps; ++m)
    for (int k = 0; k <= m; ++k) block_.r[m][k] += r[m][k];
  for (int k = 0; k < kTaps; ++k)
    for (int i = 0; i < kQamCycleFrames; ++i) block_.p[k] += x[i + k] * target[i];
  for (float d : target) block_.dd += double{d} * d;
  ++block_.cycles;
}

void QamEqualiser::Sums::add(const Sums& o, double weight) {
  for (int m = 0; m < kTaps; ++m) {
    for (int k = 0; k <= m; ++k) r[m][k] = weight * r[m][k] + o.r[m][k];
    p[m] = weight * p[m] + o.p[m];
  }
  dd = weight * dd + o.dd;
  cycles += o.cycles;
}

void QamEqualiser::keep_block() {
  batch_.add(block_, 1);
  block_ = Sums{};
}

void QamEqualiser::drop_block() { block_ = Sums{}; }

bool QamEqualiser::settle() {
  if (batch_.cycles < (estimated_ ? kCycles : kFirstCycles)) return false;
  total_.add(batch_, estimated_ ? kKeep : 0);
  batch_ = Sums{};
  estimated_ = true;
  return fit(total_);
}

bool QamEqualiser::fit_block() {
  const Sums s = block_;
  block_ = Sums{};
  return s.cycles > 0 && fit(s);
}

bool QamEqualiser::fit(const Sums& s) {
  using Matrix = std::array<std::array<double, kTaps>, kTaps>;
  double trace = 0;
  for (int k = 0; k < kTaps; ++k) trace += s.r[k][k];
  if (!(trace > 0)) return false;
  const double ridge = kRidge * trace / kTaps;
  // (R + ridge I) w = p + ridge w_held, by Cholesky: the ridge keeps a fit on few distinct
  // frequencies (a gap's single tone) near the taps held.
  Matrix l{};
  std::array<double, kTaps> b{};
  for (int i = 0; i < kTaps; ++i) b[i] = s.p[i] + ridge * taps_[i];
  for (int i = 0; i < kTaps; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = s.r[i][j] + (i == j ? ridge : 0);
      for (int k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(v > 0)) return false;
        l[i][i] = std::sqrt(v);
      } else {
        l[i][j] = v / l[j][j];
      }
    }
  std::array<double, kTaps> w{};
  for (int i = 0; i < kTaps; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= l[i][k] * w[k];
    w[i] = v / l[i][i];
  }
  for (int i = kTaps - 1; i >= 0; --i) {
    double v = w[i];
    for (int k = i + 1; k < kTaps; ++k) v -= l[k][i] * w[k];
    w[i] = v / l[i][i];
  }
  // The misfit the sums give taps: dd - 2 w.p + w R w.
  auto misfit = [&](auto&& tap) {
    double e = s.dd;
    for (int i = 0; i < kTaps; ++i) {
      e -= 2 * tap(i) * s.p[i];
      for (int j = 0; j < kTaps; ++j) e += tap(i) * tap(j) * (j <= i ? s.r[i][j] : s.r[j][i]);
    }
    return e;
  };
  const double held = misfit([&](int i) { return double{taps_[i]}; });
  const double fitted = misfit([&](int i) { return w[i]; });
  if (!(held > kWorthFitting * s.dd && fitted < kBetter * held)) return false;
  for (int i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(w[i]);
  identity_ = false;
  return true;
}

}  // namespace tavik::listen
