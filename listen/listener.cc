// Finding the kind of signal and streaming the recording through its receiver.
#include "listen/listener.h"

#include <array>
#include <cmath>
#include <deque>
#include <numbers>
#include <vector>

namespace tavik::listen {

namespace {

// Cycles per piece of the three line tones.
constexpr double kQamCarrierCycles = kToneFrames / 8.0;  // 5 512.5 Hz
constexpr double kFskOneCycles = kToneFrames / 10.0;     // 4 410 Hz
constexpr double kFskZeroCycles = kToneFrames / 20.0;    // 2 205 Hz

// A window carries a line signal when this share of its energy lies on the line's tones:
// about forty times what white noise puts there, well below a steady lead-in tone.
constexpr double kSignalShare = 0.1;
// Below this mean square a window is taken as silence, whatever its spectrum.
constexpr double kSilence = 1e-10;
// Windows in a row of the same kind that decide it.
constexpr int kDecidingWindows = 3;
// Windows fed to the receiver before the first one that carried the signal, so that its
// start is not cut.
constexpr int kLeadWindows = 2;

struct Window {
  std::vector<float> frames;
  std::size_t frame_count = 0;
};

}  // namespace

double tone_share(const float* samples, std::size_t stride, double cycles_per_piece) {
  // Goertzel on one bin, piece by piece; the powers and energies are summed over the window.
  const double w = 2 * std::numbers::pi * cycles_per_piece / kToneFrames;
  const double coeff = 2 * std::cos(w);
  double power = 0;
  double energy = 0;
  for (int piece = 0; piece < kWindowFrames; piece += kToneFrames) {
    double s1 = 0;
    double s2 = 0;
    for (int i = piece; i < piece + kToneFrames; ++i) {
      const double x = samples[static_cast<std::size_t>(i) * stride];
      energy += x * x;
      const double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    power += s1 * s1 + s2 * s2 - coeff * s1 * s2;
  }
  if (energy < kSilence * kWindowFrames) return 0;
  return 2 * power / (kToneFrames * energy);
}

KindScores kind_scores(const float* frames, int channel_count, int channel) {
  const auto stride = static_cast<std::size_t>(channel_count);
  const float* first = frames + channel;
  return KindScores{
      tone_share(first, stride, kFskOneCycles) + tone_share(first, stride, kFskZeroCycles),
      tone_share(first, stride, kQamCarrierCycles)};
}

std::span<const std::uint8_t> Listened::values() const {
  if (fsk) return fsk->values();
  if (qam) return qam->values();
  return {};
}

void Listened::release() {
  fsk.reset();
  qam.reset();
}

namespace {

// What the windows so far say.
class KindFinder {
 public:
  explicit KindFinder(int channel_count) : channel_count_(channel_count) {}

  // Takes the next whole window; true once the kind is decided.
  bool take(const float* frames) {
    LineKind kind = LineKind::kFsk;
    bool signal = false;
    std::array<double, 2> fsk{};
    for (int c = 0; c < channel_count_; ++c) {
      const KindScores s = kind_scores(frames, channel_count_, c);
      fsk[static_cast<std::size_t>(c)] = s.fsk;
      if (s.fsk >= kSignalShare || s.qam >= kSignalShare) {
        const LineKind k = s.qam > s.fsk ? LineKind::kQam : LineKind::kFsk;
        // QAM on either channel makes the window QAM: FSK never puts energy on its carrier.
        if (!signal || k == LineKind::kQam) kind = k;
        signal = true;
      }
    }
    if (!signal || (run_ > 0 && kind != kind_)) {
      run_ = 0;
      fsk_sum_ = {};
    }
    if (!signal) return false;
    kind_ = kind;
    ++run_;
    for (std::size_t c = 0; c < 2; ++c) fsk_sum_[c] += fsk[c];
    return run_ >= kDecidingWindows;
  }
  [[nodiscard]] int run() const { return run_; }
  [[nodiscard]] LineKind kind() const { return kind_; }
  // The channel that carries the FSK signal best.
  [[nodiscard]] int fsk_channel() const { return fsk_sum_[1] > fsk_sum_[0] ? 1 : 0; }

 private:
  int channel_count_;
  int run_ = 0;
  LineKind kind_ = LineKind::kFsk;
  std::array<double, 2> fsk_sum_{};
};

// Hands windows to the receiver chosen: FSK takes one channel, QAM both.
class Feeder {
 public:
  Feeder(Listened& out, int channel_count, int channel)
      : out_(out), channel_count_(channel_count), channel_(channel) {}
  void feed(const Window& w) {
    if (out_.qam) {
      out_.qam->feed(w.frames.data(), w.frame_count);
      return;
    }
    mono_.resize(w.frame_count);
    const auto stride = static_cast<std::size_t>(channel_count_);
    for (std::size_t i = 0; i < w.frame_count; ++i) {
      mono_[i] = w.frames[i * stride + static_cast<std::size_t>(channel_)];
    }
    out_.fsk->feed(mono_.data(), mono_.size());
  }

 private:
  Listened& out_;
  int channel_count_;
  int channel_;
  std::vector<float> mono_;
};

// Reads one window, whole unless the recording ends; false when nothing was left.
bool read_window(AudioInput& input, Window& w) {
  w.frames.resize(static_cast<std::size_t>(kWindowFrames * input.channel_count()));
  w.frame_count = input.read(w.frames.data(), kWindowFrames);
  return w.frame_count > 0;
}

}  // namespace

Listened listen_to(AudioInput& input) {
  Listened out;
  const int channels = input.channel_count();
  KindFinder finder(channels);
  // Only the windows of the current run and the few before it are kept, so a long silence
  // costs no memory.
  std::deque<Window> held;
  std::int64_t skipped = 0;  // frames dropped before the ones held
  bool decided = false;
  Window w;
  while (!decided && read_window(input, w)) {
    decided = w.frame_count == kWindowFrames && finder.take(w.frames.data());
    held.push_back(std::move(w));
    w = Window{};
    while (static_cast<int>(held.size()) > finder.run() + kLeadWindows) {
      skipped += static_cast<std::int64_t>(held.front().frame_count);
      held.pop_front();
    }
  }
  if (!decided) {
    out.read_error = input.error();
    return out;
  }
  if (finder.kind() == LineKind::kQam && channels == 1) {
    out.found = Found::kMonoQam;
    return out;
  }
  out.found = Found::kTransmission;
  const int channel = finder.kind() == LineKind::kFsk ? finder.fsk_channel() : 0;
  if (finder.kind() == LineKind::kQam) {
    out.qam = std::make_unique<QamReceiver>();
  } else {
    out.fsk = std::make_unique<FskReceiver>();
  }
  Feeder feeder(out, channels, channel);
  for (const Window& h : held) feeder.feed(h);
  held.clear();
  while (read_window(input, w)) feeder.feed(w);
  out.read_error = input.error();
  if (out.qam) {
    out.qam->finish();
    out.heard = out.qam->heard();
  } else {
    out.fsk->finish();
    out.heard = out.fsk->heard();
    out.heard.channel = channels == 1 ? 0 : channel;
  }
  out.heard.first_frame += skipped;
  out.heard.last_frame += skipped;
  return out;
}

}  // namespace tavik::listen
