#include "listen/qam_equaliser.h"

#include <algorithm>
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

void QamEqualiser::apply(const Heard& heard, const Heard& other, QamWindow& out) const {
  apply(heard, out);
  if (!crossed_) return;
  for (int i = 0; i < kQamCycleFrames; ++i) {
    float v = 0;
    for (int k = 0; k < kCross; ++k) v += cross_[k] * other[i + kTapsBefore - kCrossBefore + k];
    out[i] += v;
  }
}

void QamEqualiser::learn(const Heard& heard, const QamWindow& target) {
  learn(heard, Heard{}, target);
}

void QamEqualiser::learn(const Heard& heard, const Heard& other, const QamWindow& target) {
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
    for (int k = 0; k <= m; ++k) block_.own.r[m][k] += r[m][k];
  for (int k = 0; k < kTaps; ++k)
    for (int i = 0; i < kQamCycleFrames; ++i) block_.own.p[k] += x[i + k] * target[i];
  for (float d : target) block_.own.dd += double{d} * d;
  ++block_.own.cycles;
  JointSums& j = block_.joint;
  for (int i = 0; i < kQamCycleFrames; ++i) {
    std::array<double, kJoint> z{};
    for (int k = 0; k < kTaps; ++k) z[k] = x[i + k];
    for (int k = 0; k < kCross; ++k) z[kTaps + k] = other[i + kTapsBefore - kCrossBefore + k];
    for (int m = 0; m < kJoint; ++m) {
      for (int k = 0; k <= m; ++k) j.r[m][k] += z[m] * z[k];
      j.p[m] += z[m] * target[i];
    }
  }
  j.dd = block_.own.dd;
  ++j.cycles;
}

template <int N>
void QamEqualiser::SumsOf<N>::add(const SumsOf& o, double weight) {
  for (int m = 0; m < N; ++m) {
    for (int k = 0; k <= m; ++k) r[m][k] = weight * r[m][k] + o.r[m][k];
    p[m] = weight * p[m] + o.p[m];
  }
  dd = weight * dd + o.dd;
  cycles += o.cycles;
}

void QamEqualiser::keep_block() {
  batch_.add(block_, 1);
  block_ = Both{};
}

void QamEqualiser::drop_block() { block_ = Both{}; }

bool QamEqualiser::settle() {
  if (batch_.own.cycles < (estimated_ ? kCycles : kFirstCycles)) return false;
  total_.add(batch_, estimated_ ? kKeep : 0);
  batch_ = Both{};
  estimated_ = true;
  return fit(total_);
}

bool QamEqualiser::fit_block() {
  const Both s = block_;
  block_ = Both{};
  return s.own.cycles > 0 && fit(s);
}

namespace {

template <int N>
struct Solved {
  std::array<double, N> w{};
  double held = 0, fitted = 0;  // the misfits the held taps and the new ones leave
};

// The least-squares taps on the sums, pulled by the ridge to the taps held; false where the
// sums cannot give them.
template <typename S, int N>
bool solve(const S& s, const std::array<double, N>& taps, double ridge_share, Solved<N>& out) {
  using Matrix = std::array<std::array<double, N>, N>;
  double trace = 0;
  for (int k = 0; k < N; ++k) trace += s.r[k][k];
  if (!(trace > 0)) return false;
  const double ridge = ridge_share * trace / N;
  // (R + ridge I) w = p + ridge w_held, by Cholesky: the ridge keeps a fit on few distinct
  // frequencies (a gap's single tone) near the taps held.
  Matrix l{};
  std::array<double, N> b{};
  for (int i = 0; i < N; ++i) b[i] = s.p[i] + ridge * taps[i];
  for (int i = 0; i < N; ++i)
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
  std::array<double, N>& w = out.w;
  for (int i = 0; i < N; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= l[i][k] * w[k];
    w[i] = v / l[i][i];
  }
  for (int i = N - 1; i >= 0; --i) {
    double v = w[i];
    for (int k = i + 1; k < N; ++k) v -= l[k][i] * w[k];
    w[i] = v / l[i][i];
  }
  // The misfit the sums give taps: dd - 2 w.p + w R w.
  auto misfit = [&](const std::array<double, N>& tap) {
    double e = s.dd;
    for (int i = 0; i < N; ++i) {
      e -= 2 * tap[i] * s.p[i];
      for (int j = 0; j < N; ++j) e += tap[i] * tap[j] * (j <= i ? s.r[i][j] : s.r[j][i]);
    }
    return e;
  };
  out.held = misfit(taps);
  out.fitted = misfit(w);
  return true;
}

}  // namespace

bool QamEqualiser::fit(const Both& s) {
  std::array<double, kJoint> held{};
  for (int i = 0; i < kTaps; ++i) held[i] = taps_[i];
  for (int i = 0; i < kCross; ++i) held[kTaps + i] = cross_[i];
  auto better = [&](const auto& f, double dd) {
    return f.held > kWorthFitting * dd && f.fitted < kBetter * f.held;
  };
  Solved<kJoint> joint;
  if (!solve<JointSums, kJoint>(s.joint, held, kRidge, joint)) return false;
  // Once the other channel's samples are in, this channel's own alone no longer stand.
  if (crossed_) return better(joint, s.joint.dd) && take(joint.w);
  std::array<double, kTaps> own_held{};
  std::copy_n(held.begin(), kTaps, own_held.begin());
  Solved<kTaps> own;
  if (!solve<Sums, kTaps>(s.own, own_held, kRidge, own)) return false;
  // The other channel's samples join only where they explain clearly more than this
  // channel's own can: without a leak they tell nothing of this one's line, and a clean
  // recording keeps the fit it had.
  if (joint.held > kWorthFitting * s.joint.dd && joint.fitted < kCrossBetter * own.fitted)
    return take(joint.w);
  if (!better(own, s.own.dd)) return false;
  for (int i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(own.w[i]);
  identity_ = false;
  return true;
}

bool QamEqualiser::take(const std::array<double, kJoint>& w) {
  for (int i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(w[i]);
  for (int i = 0; i < kCross; ++i) cross_[i] = static_cast<float>(w[kTaps + i]);
  identity_ = false;
  crossed_ = true;
  return true;
}

}  // namespace tavik::listen
