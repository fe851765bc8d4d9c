// Finding the kind of signal and streaming the recording through its receiver.
#include "listen/listener.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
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

// Windows fed to a receiver that stay held after it: a receiver says it ended within a
// window of its end, within 1.7 s when the next transmission's lead-in or opening gap came
// after a loss, or after a longer loss, when the frames between held no signal.
constexpr std::size_t kKeptWindows = 20;
// A receiver that heard nothing in this many frames (longer than the QAM opening gap) was
// started by something else that looked like a line signal.
constexpr std::int64_t kGiveUpFrames = 3 * 44100;

struct Window {
  std::vector<float> frames;
  std::size_t frame_count = 0;
  std::int64_t first = 0;  // its first frame in the recording
};

}  // namespace

namespace {

// The shares of the three line tones (FSK 1, FSK 0, QAM carrier) in each channel of a window:
// Goertzel on one bin, piece by piece, the powers and energies summed over the window. One
// pass computes them all: the recurrences of every tone and channel are independent chains of
// dependent steps, which the processor runs side by side.
template <std::size_t kChannels>
ChannelScores window_scores(const float* frames) {
  constexpr std::array<double, 3> kCycles = {kFskOneCycles, kFskZeroCycles, kQamCarrierCycles};
  std::array<double, 3> coeff{};
  for (std::size_t t = 0; t < 3; ++t)
    coeff[t] = 2 * std::cos(2 * std::numbers::pi * kCycles[t] / kToneFrames);
  double power[kChannels][3] = {};
  double energy[kChannels] = {};
  for (int piece = 0; piece < kWindowFrames; piece += kToneFrames) {
    double s1[kChannels][3] = {};
    double s2[kChannels][3] = {};
    for (int i = piece; i < piece + kToneFrames; ++i) {
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double x = frames[static_cast<std::size_t>(i) * kChannels + c];
        energy[c] += x * x;
        for (std::size_t t = 0; t < 3; ++t) {
          const double s = x + coeff[t] * s1[c][t] - s2[c][t];
          s2[c][t] = s1[c][t];
          s1[c][t] = s;
        }
      }
    }
    for (std::size_t c = 0; c < kChannels; ++c)
      for (std::size_t t = 0; t < 3; ++t)
        power[c][t] += s1[c][t] * s1[c][t] + s2[c][t] * s2[c][t] - coeff[t] * s1[c][t] * s2[c][t];
  }
  ChannelScores scores{};
  for (std::size_t c = 0; c < kChannels; ++c) {
    if (energy[c] < kSilence * kWindowFrames) continue;
    const auto share = [&](std::size_t t) { return 2 * power[c][t] / (kToneFrames * energy[c]); };
    scores[c] = KindScores{share(0) + share(1), share(2)};
  }
  return scores;
}

}  // namespace

ChannelScores kind_scores(const float* frames, int channel_count) {
  // A pass of its own for each channel count, its loops over the channels unrolled.
  using Scorer = ChannelScores (*)(const float*);
  static constexpr std::array<Scorer, kMostChannels> kScorers = {
      window_scores<1>, window_scores<2>, window_scores<3>, window_scores<4>,
      window_scores<5>, window_scores<6>, window_scores<7>, window_scores<8>};
  static_assert(kMostChannels == 8);
  return kScorers[static_cast<std::size_t>(std::clamp(channel_count, 1, kMostChannels) - 1)](
      frames);
}

double Listened::seconds_of_value(std::int64_t i) const {
  // QAM: a value a cycle, at the clock found, from where the line started.
  if (heard.kind == LineKind::kQam) {
    const double frames_per_value = kQamCycleFrames * (1 + heard.clock_ppm * 1e-6);
    return (static_cast<double>(heard.first_frame) + static_cast<double>(i) * frames_per_value) /
           kLineRate;
  }
  // FSK: the bytes come at the rate of their bits, as the windows saw them come.
  const auto after =
      std::upper_bound(trace.begin(), trace.end(), i,
                       [](std::int64_t v, const TracePoint& p) { return v < p.values; });
  if (after == trace.end()) return static_cast<double>(heard.last_frame) / kLineRate;
  const double end = static_cast<double>(after->end_frame);
  if (after == trace.begin())
    return std::max(static_cast<double>(heard.first_frame), end - after->frame_count) / kLineRate;
  const auto before = after - 1;
  const double share =
      static_cast<double>(i - before->values) / static_cast<double>(after->values - before->values);
  const double start = static_cast<double>(before->end_frame);
  return (start + share * (end - start)) / kLineRate;
}

std::vector<ReportPoint> Listened::series() const {
  constexpr int kPieceFrames = kWindowFrames / kTraceLevelPieces;
  std::vector<ReportPoint> points;
  points.reserve(trace.size() * kTraceLevelPieces);
  for (const TracePoint& t : trace) {
    const std::int64_t first = t.end_frame - t.frame_count;
    for (int k = 0; k < kTraceLevelPieces && k * kPieceFrames < t.frame_count; ++k) {
      const int piece = std::min(kPieceFrames, t.frame_count - k * kPieceFrames);
      const double middle = static_cast<double>(first + k * kPieceFrames) + piece / 2.0;
      points.push_back(
          {middle / kLineRate, t.level_dbfs[static_cast<std::size_t>(k)], t.snr_db, t.clock_ppm});
    }
  }
  return points;
}

std::span<const std::uint8_t> Listened::values() const {
  if (fsk) return fsk->values();
  if (qam) return qam->values();
  return {};
}

std::span<const RepairedBlock> Listened::repaired() const {
  if (fsk) return fsk->repaired();
  if (qam) return qam->repaired();
  return {};
}

void Listened::release() {
  fsk.reset();
  qam.reset();
}

void LevelTrace::add(std::int64_t first_frame, std::int64_t frame_count, float level_dbfs) {
  if (!spans_.empty() && spans_.back().pieces < pieces_per_span_) {
    Span& s = spans_.back();
    s.end = first_frame + frame_count;
    s.lowest = std::min(s.lowest, level_dbfs);
    s.highest = std::max(s.highest, level_dbfs);
    ++s.pieces;
    return;
  }
  spans_.push_back({first_frame, first_frame + frame_count, level_dbfs, level_dbfs, 1});
  if (spans_.size() < kLevelTraceSpans) return;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < spans_.size(); k += 2) {
    Span s = spans_[k];
    if (k + 1 < spans_.size()) {
      const Span& t = spans_[k + 1];
      s.end = t.end;
      s.lowest = std::min(s.lowest, t.lowest);
      s.highest = std::max(s.highest, t.highest);
      s.pieces += t.pieces;
    }
    spans_[kept++] = s;
  }
  spans_.resize(kept);
  pieces_per_span_ *= 2;
}

std::vector<ReportPoint> LevelTrace::series() const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<ReportPoint> points;
  points.reserve(2 * spans_.size());
  for (const Span& s : spans_) {
    const double middle =
        (static_cast<double>(s.first) + static_cast<double>(s.end)) / 2 / kLineRate;
    points.push_back({middle, s.lowest, kNaN, kNaN});
    if (s.highest != s.lowest) points.push_back({middle, s.highest, kNaN, kNaN});
  }
  return points;
}

namespace {

// The two channels a QAM receiver takes, in the file's order.
struct ChannelPair {
  int first = 0;
  int second = 1;
};

// What the windows so far say.
class KindFinder {
 public:
  explicit KindFinder(int channel_count) : channel_count_(channel_count) {}

  // Takes the next whole window; true once the kind is decided.
  bool take(const float* frames) {
    LineKind kind = LineKind::kFsk;
    bool signal = false;
    std::array<double, kMostChannels> fsk{};
    std::array<bool, kMostChannels> qam{};
    const ChannelScores scores = kind_scores(frames, channel_count_);
    for (std::size_t c = 0; c < channels(); ++c) {
      const KindScores s = scores[c];
      fsk[c] = s.fsk;
      if (s.fsk >= kSignalShare || s.qam >= kSignalShare) {
        const LineKind k = s.qam > s.fsk ? LineKind::kQam : LineKind::kFsk;
        qam[c] = k == LineKind::kQam;
        // QAM on any channel makes the window QAM: FSK never puts energy on its carrier.
        if (!signal || k == LineKind::kQam) kind = k;
        signal = true;
      }
    }
    if (!signal || (run_ > 0 && kind != kind_)) {
      run_ = 0;
      fsk_sum_ = {};
      qam_windows_ = {};
    }
    if (!signal) return false;
    kind_ = kind;
    ++run_;
    for (std::size_t c = 0; c < channels(); ++c) {
      fsk_sum_[c] += fsk[c];
      qam_windows_[c] += qam[c] ? 1 : 0;
    }
    return run_ >= kDecidingWindows;
  }
  // For QAM: the one channel that carried it in every window of the decision while no other
  // carried any of it, or -1.
  [[nodiscard]] int qam_only_channel() const {
    if (kind_ != LineKind::kQam || channel_count_ < 2) return -1;
    int only = -1;
    for (std::size_t c = 0; c < channels(); ++c) {
      if (qam_windows_[c] == 0) continue;
      if (qam_windows_[c] != run_ || only >= 0) return -1;
      only = static_cast<int>(c);
    }
    return only;
  }
  // For QAM: the two channels that carry it. A stereo recording's are its two; of more, the
  // first two in the file's order that carried the carrier in every window of the decision,
  // else in the most windows. The first two rather than the strongest: a layout that mixes
  // both line channels into a third (a centre) or copies them (the rear pair) keeps a front
  // pair that holds each once.
  [[nodiscard]] ChannelPair qam_pair() const {
    if (channel_count_ <= 2) return {};
    std::array<int, 2> best = {-1, -1};
    const auto better = [&](std::size_t c, int than) {
      return than < 0 || qam_windows_[c] > qam_windows_[static_cast<std::size_t>(than)];
    };
    for (std::size_t c = 0; c < channels(); ++c) {
      if (better(c, best[0])) {
        best[1] = best[0];
        best[0] = static_cast<int>(c);
      } else if (better(c, best[1])) {
        best[1] = static_cast<int>(c);
      }
    }
    return {std::min(best[0], best[1]), std::max(best[0], best[1])};
  }
  [[nodiscard]] int run() const { return run_; }
  [[nodiscard]] LineKind kind() const { return kind_; }
  // The channel that carries the FSK signal best (the first of equals).
  [[nodiscard]] int fsk_channel() const {
    const auto begin = fsk_sum_.begin();
    return static_cast<int>(std::max_element(begin, begin + channel_count_) - begin);
  }

 private:
  [[nodiscard]] std::size_t channels() const { return static_cast<std::size_t>(channel_count_); }

  int channel_count_;
  int run_ = 0;
  LineKind kind_ = LineKind::kFsk;
  std::array<double, kMostChannels> fsk_sum_{};
  std::array<int, kMostChannels> qam_windows_{};
};

// Below this the level of a window is shown as this: digital silence has none.
constexpr double kLowestLevelDbfs = -100;
constexpr std::size_t kLevelPieceFrames = kWindowFrames / kTraceLevelPieces;

float level_dbfs(float peak) {
  return static_cast<float>(peak > 0 ? std::max(20 * std::log10(double{peak}), kLowestLevelDbfs)
                                     : kLowestLevelDbfs);
}

// The largest magnitude of count samples. Eight lanes side by side, which the compiler can
// keep in one vector register; a single running maximum it may not reorder.
float peak_of(const float* x, std::size_t count) {
  constexpr std::size_t kLanes = 8;
  std::array<float, kLanes> lane{};
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) lane[j] = std::max(lane[j], std::fabs(x[i + j]));
  for (; i < count; ++i) lane[0] = std::max(lane[0], std::fabs(x[i]));
  return *std::max_element(lane.begin(), lane.end());
}

// Windows over which the FSK clock is measured: the half-wave lengths of one are too few to
// tell a few ppm.
constexpr std::size_t kClockWindows = 10;

// The SNR and clock of one window, from the receiver's gauges before and after it.
void measure(LineKind kind, const Gauges& before, const Gauges& after, const Gauges& clock_before,
             TracePoint& p) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr double kMostSnr = 99;
  double snr = kNaN;
  double clock = kNaN;
  if (kind == LineKind::kQam) {
    const double signal = after.signal - before.signal;
    const double residual = after.residual - before.residual;
    if (signal > 0)
      snr = residual > 0 ? std::min(10 * std::log10(signal / residual), kMostSnr) : kMostSnr;
    clock = after.clock_ppm;
  } else {
    const double n = after.plateau_count - before.plateau_count;
    if (n > 1) {
      const double m = (after.plateau_sum - before.plateau_sum) / n;
      const double variance = (after.plateau_squares - before.plateau_squares) / n - m * m;
      snr = variance > 0 ? std::min(10 * std::log10(m * m / variance), kMostSnr) : kMostSnr;
    }
    const double ideal = after.lengths_ideal - clock_before.lengths_ideal;
    if (ideal >= kWindowFrames)
      clock = ((after.lengths_measured - clock_before.lengths_measured) / ideal - 1) * 1e6;
  }
  p.snr_db = static_cast<float>(snr);
  p.clock_ppm = static_cast<float>(clock);
}

// Hands windows to the receiver chosen (FSK takes one channel, QAM two) and traces them.
class Feeder {
 public:
  Feeder(Listened& out, int channel_count, int channel, ChannelPair pair)
      : out_(out), channel_count_(channel_count), channel_(channel), pair_(pair) {}
  void feed(const Window& w) {
    // The peak of each piece, over the samples the receiver takes.
    const float* taken = w.frames.data();
    std::size_t stride = 2;
    const auto channels = static_cast<std::size_t>(channel_count_);
    if (out_.qam) {
      if (channel_count_ > 2) {
        // The receiver takes a stereo pair; a stereo window is that pair already.
        taken_.resize(2 * w.frame_count);
        const auto first = static_cast<std::size_t>(pair_.first);
        const auto second = static_cast<std::size_t>(pair_.second);
        for (std::size_t i = 0; i < w.frame_count; ++i) {
          taken_[2 * i] = w.frames[i * channels + first];
          taken_[2 * i + 1] = w.frames[i * channels + second];
        }
        taken = taken_.data();
      }
      out_.qam->feed(taken, w.frame_count);
    } else {
      stride = 1;
      if (channel_count_ > 1) {
        // The receiver takes one channel; a mono window is that channel already.
        taken_.resize(w.frame_count);
        for (std::size_t i = 0; i < w.frame_count; ++i)
          taken_[i] = w.frames[i * channels + static_cast<std::size_t>(channel_)];
        taken = taken_.data();
      }
      out_.fsk->feed(taken, w.frame_count);
    }
    TracePoint p;
    p.end_frame = w.first + static_cast<std::int64_t>(w.frame_count);
    p.values = static_cast<std::int64_t>(out_.values().size());
    p.frame_count = static_cast<std::int32_t>(w.frame_count);
    for (std::size_t k = 0; k < kTraceLevelPieces; ++k) {
      const std::size_t from = std::min(k * kLevelPieceFrames, w.frame_count) * stride;
      const std::size_t to = std::min((k + 1) * kLevelPieceFrames, w.frame_count) * stride;
      p.level_dbfs[k] = level_dbfs(peak_of(taken + from, to - from));
    }
    const Gauges now = gauges();
    const Gauges& clock_before = clock_ring_[ring_at_ % kClockWindows];
    measure(out_.qam ? LineKind::kQam : LineKind::kFsk, last_, now,
            ring_at_ >= kClockWindows ? clock_before : Gauges{}, p);
    clock_ring_[ring_at_++ % kClockWindows] = now;
    last_ = now;
    out_.trace.push_back(p);
  }
  [[nodiscard]] bool ended() const { return out_.qam ? out_.qam->ended() : out_.fsk->ended(); }
  [[nodiscard]] std::int64_t end_frame() const {
    return out_.qam ? out_.qam->end_frame() : out_.fsk->end_frame();
  }
  [[nodiscard]] Gauges gauges() const { return out_.qam ? out_.qam->gauges() : out_.fsk->gauges(); }

 private:
  Listened& out_;
  int channel_count_;
  int channel_;
  ChannelPair pair_;
  std::vector<float> taken_;  // the channels the receiver takes, when it takes fewer
  Gauges last_;
  std::array<Gauges, kClockWindows> clock_ring_{};
  std::size_t ring_at_ = 0;
};

// The recording in windows: read from the input, or again from the windows kept after a
// transmission ended inside them.
class Source {
 public:
  explicit Source(AudioInput& input)
      : input_(input), channels_(static_cast<std::size_t>(input.channel_count())) {}

  [[nodiscard]] std::int64_t position() const { return position_; }
  [[nodiscard]] const LevelTrace& levels() const { return levels_; }

  // Reads one window, whole unless the recording ends; false when nothing was left.
  bool read(Window& w) {
    w.frames.resize(kWindowFrames * channels_);
    w.first = position_;
    const std::size_t again =
        std::min<std::size_t>(kWindowFrames, replay_.size() / channels_ - replay_at_);
    std::copy_n(replay_.data() + replay_at_ * channels_, again * channels_, w.frames.data());
    replay_at_ += again;
    w.frame_count = again;
    if (again < kWindowFrames) {
      replay_.clear();
      replay_at_ = 0;
      w.frame_count += input_.read(w.frames.data() + again * channels_, kWindowFrames - again);
    }
    position_ += static_cast<std::int64_t>(w.frame_count);
    trace(w);
    return w.frame_count > 0;
  }

  // The frames from first on are read again. Those before the oldest window kept are gone:
  // a receiver ends that far back only after a loss, when they held no signal.
  void rewind(std::int64_t first, const std::deque<Window>& kept) {
    std::vector<float> again;
    for (const Window& w : kept) {
      const std::int64_t from = std::max<std::int64_t>(first - w.first, 0);
      if (from >= static_cast<std::int64_t>(w.frame_count)) continue;
      const auto* begin = w.frames.data() + static_cast<std::size_t>(from) * channels_;
      again.insert(again.end(), begin, w.frames.data() + w.frame_count * channels_);
    }
    position_ -= static_cast<std::int64_t>(again.size() / channels_);
    again.insert(again.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_ * channels_),
                 replay_.end());
    replay_ = std::move(again);
    replay_at_ = 0;
  }

 private:
  // The level of each piece of a window not traced before: frames read again after a
  // receiver ended are traced once.
  void trace(const Window& w) {
    for (std::size_t from = 0; from < w.frame_count; from += kLevelPieceFrames) {
      const std::size_t count = std::min(kLevelPieceFrames, w.frame_count - from);
      const std::int64_t first = w.first + static_cast<std::int64_t>(from);
      if (first < traced_to_) continue;
      levels_.add(first, static_cast<std::int64_t>(count),
                  level_dbfs(peak_of(w.frames.data() + from * channels_, count * channels_)));
      traced_to_ = first + static_cast<std::int64_t>(count);
    }
  }

  AudioInput& input_;
  std::size_t channels_;
  std::int64_t position_ = 0;  // the recording's frame that the next window starts with
  LevelTrace levels_;
  std::int64_t traced_to_ = 0;
  std::vector<float> replay_;  // frames to read again before the input's next
  std::size_t replay_at_ = 0;  // in frames
};

}  // namespace

struct Listener::State {
  AudioInput& input;
  Source source;
  bool done = false;
  Watch watch;
  std::int64_t read_to = 0;  // the most frames of the recording read
  std::optional<LineKind> receiving;

  void tell(const Gauges& gauges) {
    read_to = std::max(read_to, source.position());
    if (watch) watch(read_to, gauges);
  }

  explicit State(AudioInput& in) : input(in), source(in) {}
  // One search and the receiver after it; a receiver that heard nothing gives no values.
  Listened search();
};

Listener::Listener(AudioInput& input) : state_(std::make_unique<State>(input)) {}
Listener::~Listener() = default;

void Listener::watch(Watch watch) { state_->watch = std::move(watch); }

const LevelTrace& Listener::levels() const { return state_->source.levels(); }

std::optional<LineKind> Listener::receiving() const { return state_->receiving; }

Listened Listener::next() {
  for (;;) {
    Listened out = state_->search();
    if (out.found != Found::kTransmission || !out.values().empty()) return out;
    // The carrier on one channel only: no receiver can take it, and it is said so.
    if (out.only_channel >= 0) {
      Listened one;
      one.found = Found::kOneChannelQam;
      one.only_channel = out.only_channel;
      one.read_error = out.read_error;
      return one;
    }
    // A receiver that heard nothing: the windows that looked like a line signal were not one.
    if (state_->done) {
      Listened nothing;
      nothing.read_error = out.read_error;
      return nothing;
    }
  }
}

Listened Listener::State::search() {
  Listened out;
  receiving.reset();
  if (done) return out;
  const int channels = input.channel_count();
  KindFinder finder(channels);
  // Only the windows of the current run and the few before it are kept, so a long silence
  // costs no memory.
  std::deque<Window> held;
  bool decided = false;
  Window w;
  while (!decided && source.read(w)) {
    decided = w.frame_count == kWindowFrames && finder.take(w.frames.data());
    tell(Gauges{});
    held.push_back(std::move(w));
    w = Window{};
    while (static_cast<int>(held.size()) > finder.run() + kLeadWindows) held.pop_front();
  }
  if (!decided) {
    out.read_error = input.error();
    done = true;
    return out;
  }
  if (finder.kind() == LineKind::kQam && channels == 1) {
    out.found = Found::kMonoQam;
    done = true;
    return out;
  }
  out.found = Found::kTransmission;
  receiving = finder.kind();
  out.only_channel = finder.qam_only_channel();
  const int channel = finder.kind() == LineKind::kFsk ? finder.fsk_channel() : 0;
  const ChannelPair pair = finder.qam_pair();
  if (finder.kind() == LineKind::kQam) {
    out.qam = std::make_unique<QamReceiver>();
  } else {
    out.fsk = std::make_unique<FskReceiver>();
  }
  const std::int64_t origin = held.front().first;
  Feeder feeder(out, channels, channel, pair);
  std::deque<Window> kept;
  // Keeps a window; the one that falls out is handed back to be read into again.
  const auto keep = [&kept](Window&& k) {
    kept.push_back(std::move(k));
    if (kept.size() <= kKeptWindows) return Window{};
    Window old = std::move(kept.front());
    kept.pop_front();
    return old;
  };
  for (Window& h : held) {
    if (!feeder.ended()) feeder.feed(h);
    w = keep(std::move(h));
  }
  held.clear();
  std::int64_t fed = 0;
  while (!feeder.ended() && source.read(w)) {
    feeder.feed(w);
    tell(feeder.gauges());
    fed += static_cast<std::int64_t>(w.frame_count);
    w = keep(std::move(w));
    if (fed > kGiveUpFrames && out.values().empty()) return out;
  }
  if (feeder.ended()) {
    // At least a window on, so that a search never starts twice at one place.
    source.rewind(std::max(origin + feeder.end_frame(), origin + kWindowFrames), kept);
  } else {
    out.read_error = input.error();
    done = true;
  }
  if (out.qam) {
    out.qam->finish();
    out.heard = out.qam->heard();
    out.heard.channel = pair.first;
    out.heard.second_channel = pair.second;
  } else {
    out.fsk->finish();
    out.heard = out.fsk->heard();
    out.heard.channel = channels == 1 ? 0 : channel;
  }
  out.heard.first_frame += origin;
  out.heard.last_frame += origin;
  return out;
}

}  // namespace tavik::listen
