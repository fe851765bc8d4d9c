// QAM receiver. It finds the opening gap's steady tone on each channel, which gives the cycle
// grid to a fraction of a sample (up to half a cycle and the polarity), the gain, the DC and
// the clock offset; the first start mark and channel-info cycle settle the polarity, the grid
// and the channel order. From there each cycle is decided against the synthesis templates,
// given the classes already decided, and the line's block structure says which kinds of cycle
// can come next; the timing is followed on every gap between blocks. A block whose CRC (and
// ECC) fails is repaired from the runners-up of its least sure decisions. The decided cycles
// are synthesised again exactly and demodulated by decode_qam, so the values are the clean
// signal's.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "listen/qam_model.h"
#include "listen/qam_repair.h"
#include "listen/receiver.h"

namespace tavik::listen {

namespace {

using Complex = std::complex<double>;

constexpr int kChannels = 2;
constexpr double kFullScale = 32768.0;

// Tone search: this many consecutive 8-frame blocks must carry a steady tone at the carrier.
constexpr int kToneBlocks = 64;
constexpr double kToneCoherence = 0.9;  // |sum X|^2 / (n sum |X|^2)
constexpr double kTonePurity = 0.9;     // share of a block's energy at the carrier
// A gap block whose carrier component moves this far (squared, relative) from the running
// mean is where the gap ends.
constexpr double kGapDeviation = 0.3;
// A start mark is taken only when it explains the samples this much better than more gap.
constexpr double kStartMarkGain = 0.5;
constexpr int kPhaseChunkBlocks = 64;  // blocks per phase point of the clock fit
constexpr std::size_t kMaxPhaseChunks = 512;
// Timing on the gap cycles between blocks: each steady gap cycle moves the position by this
// share of its timing error; what a whole gap moved it, over the cycles since the last gap,
// corrects the frames per cycle by this share.
constexpr double kTimingGain = 1.0 / 4;
constexpr double kRateGain = 0.25;
// Gap cycles after a block before the timing is measured on them: the block's tail is gone.
constexpr int kSettleGapCycles = 2;

// Fractional delay: windowed sinc, kTaps taps, kPhases fractions of a sample.
constexpr int kTaps = 16;
constexpr int kTapsBefore = kTaps / 2 - 1;
constexpr int kPhases = 256;

// A data cycle whose best symbol fits this many times the usual misfit better than every
// other is decided at once; else the next window is looked at too.
constexpr float kSureMargin = 30;
constexpr float kNoiseAverage = 1.0f / 64;

// Raw samples kept behind the oldest position still needed.
constexpr std::int64_t kKeepFrames = 4096;

// Once the signal is gone, the transmission is over after this much without it: a shorter
// drop-out may be inside one. A cycle is without signal below this share of a gap cycle's
// energy.
constexpr std::int64_t kLostFrames = 44100;
constexpr double kQuietShare = 0.1;
// Cycles of steady gap tone, after the signal came back, that only an opening gap holds.
constexpr std::int64_t kNextGapBlocks = kQamHeaderGapCycles + 400;
static_assert(kNextGapBlocks + kToneBlocks < kQamOpeningGapCycles);

struct Interpolator {
  std::array<std::array<float, kTaps>, kPhases> taps{};
  Interpolator() {
    for (int p = 0; p < kPhases; ++p) {
      const double f = static_cast<double>(p) / kPhases;
      double sum = 0;
      for (int t = 0; t < kTaps; ++t) {
        const double x = t - kTapsBefore - f;
        const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kTaps / 2 + 1));
        taps[p][t] = static_cast<float>(sinc * w);
        sum += sinc * w;
      }
      for (float& v : taps[p]) v = static_cast<float>(v / sum);
    }
  }
};
const Interpolator& interpolator() {
  static const Interpolator table;
  return table;
}

double wrap_angle(double a) { return std::remainder(a, 2 * std::numbers::pi); }

// Block statistics of one channel: carrier component, mean and energy of 8 frames.
struct BlockStats {
  Complex carrier;
  double mean = 0;
  double energy = 0;  // around the mean
};

struct ToneRing {
  std::array<BlockStats, kToneBlocks> ring{};
  int filled = 0, next = 0;
  Complex sum_carrier;
  double sum_power = 0, sum_energy = 0;
  void add(const BlockStats& b) {
    if (filled == kToneBlocks) {
      const BlockStats& old = ring[next];
      sum_carrier -= old.carrier;
      sum_power -= std::norm(old.carrier);
      sum_energy -= old.energy;
    } else {
      ++filled;
    }
    ring[next] = b;
    next = (next + 1) % kToneBlocks;
    sum_carrier += b.carrier;
    sum_power += std::norm(b.carrier);
    sum_energy += b.energy;
  }
  [[nodiscard]] bool steady_tone() const {
    if (filled < kToneBlocks || sum_energy <= 1e-3 * kToneBlocks) return false;
    // A pure tone at the carrier puts |X|^2 = 4 E into a block's component.
    return std::norm(sum_carrier) >= kToneCoherence * kToneBlocks * sum_power &&
           sum_power >= kTonePurity * 4 * sum_energy;
  }
};

struct PhaseChunk {
  Complex carrier;
  double mean = 0;
  std::int64_t first_block = 0;
  int blocks = 0;
};

// What the receiver knows of one channel of the line once it is locked (by logical channel:
// 0 left, 1 right).
struct Track {
  int source = 0;                 // physical channel
  double position = 0;            // recording frame of the next cycle's first sample
  double step = kQamCycleFrames;  // recording frames per cycle
  double scale = 1;               // sign and gain: line units per recording unit
  double dc = 0;
  int prev_class = kQamGapClass;
  float state = 0;                // output before the next window
  int gap_run = 0;                // gap cycles in a row up to this one
  float noise = 0;                // running mean of the decided windows' misfit
  double gap_correction = 0;      // position moved in this gap
  std::int64_t cycles_since = 0;  // cycles since the frames per cycle were last corrected
};

enum class Stage { kSearch, kGap, kLocked, kPadding, kDone };
enum class BlockPart { kGap, kChannelInfo, kFirstData, kData };
enum class Lock { kWait, kRejected, kLocked };

// The data cycles of a fill block of zero bytes: its marker, 0 and 0xFF, six bits a cycle.
constexpr std::uint32_t kZeroFillBits = kFillMarker | 0x00u << 8 | 0xFFu << 16;
constexpr std::array<std::array<int, 2>, kQamFillBlockDataCycles> zero_fill_cycles() {
  std::array<std::array<int, 2>, kQamFillBlockDataCycles> cycles{};
  for (int j = 0; j < kQamFillBlockDataCycles; ++j) {
    const std::uint32_t bits = kZeroFillBits >> (kQamBitsPerCycle * j);
    cycles[j] = {static_cast<int>(bits & kQamSymbolMask),
                 static_cast<int>((bits >> kQamSymbolBits) & kQamSymbolMask)};
  }
  return cycles;
}
constexpr auto kZeroFillCycles = zero_fill_cycles();
static_assert(kZeroFillCycles[0][0] == 6 && kZeroFillCycles[0][1] == 1 &&
              kZeroFillCycles[3][0] == 7 && kZeroFillCycles[3][1] == 7);

// A short last block of zero bytes goes out as a fill block, but the encoder program counts
// the frames of a data block for it and repeats its last frame for the difference.
constexpr int kPaddingCycles = kQamDataBlockCycles - kQamFillBlockCycles;
// A padding cycle is taken while both channels stay this close to the repeated frame.
constexpr double kPaddingTolerance = 0.25;

}  // namespace

struct QamReceiver::State {
  std::vector<std::uint8_t> values;
  std::array<std::vector<float>, kChannels> raw;  // line units, from recording frame base
  std::int64_t base = 0;
  std::int64_t frames = 0;  // frames fed
  bool finished = false;
  double peak = 0;
  std::int64_t peak_done = 0;  // frames measured into the peak

  Stage stage = Stage::kSearch;
  std::int64_t next_block = 0;  // recording block (8 frames) to look at next
  std::array<ToneRing, kChannels> tone;
  std::array<std::vector<PhaseChunk>, kChannels> chunks;
  std::int64_t tone_start = 0;  // first frame of the steady tone
  std::int64_t gap_end_block = 0;

  // Locked.
  std::array<Track, kChannels> track;
  bool inverted = false, swapped = false;
  QamLineModel model;
  std::int64_t skip_values = 0;  // opening gap values that were not in the recording
  BlockPart part = BlockPart::kGap;
  int data_left = 0;
  bool header_seen = false;
  bool zero_fill = false;       // the block so far is a fill block of zero bytes
  bool zero_fill_last = false;  // the last block was one
  int block_cycle = 0;          // data cycles of the block so far
  std::int64_t gap_cycles = 0;  // since the last block
  int padding_left = 0;
  // The data cycles of the header or image data block under way, held until its checks
  // have been tried.
  std::vector<QamDataCycle> block;
  bool block_is_header = false;
  std::int64_t blocks_repaired = 0, blocks_failed = 0;
  std::int64_t last_frame = 0;
  double signal_power = 0, residual_power = 0;

  // The end: the closing gap came whole, or the signal was lost for long.
  bool ended = false;
  std::int64_t end_frame = 0;      // the first frame that is not the transmission's
  std::int64_t quiet_from = -1;    // after the signal was lost: the first frame of the quiet
  std::int64_t quiet_block = 0;    // the next cycle to look at for the quiet
  std::int64_t steady_blocks = 0;  // in a row with a steady gap tone, since the signal came back

  [[nodiscard]] float sample(int c, std::int64_t frame) const {
    const std::int64_t i = frame - base;
    if (i < 0 || i >= static_cast<std::int64_t>(raw[c].size())) return 0;
    return raw[c][static_cast<std::size_t>(i)];
  }
  [[nodiscard]] std::int64_t available_end() const {
    return finished ? std::numeric_limits<std::int64_t>::max() : frames;
  }

  void process();
  void search_blocks();
  Lock lock_on_start_mark();
  void follow_timing(Track& t, const QamWindow& u) const;
  void decode_cycles();
  void decode_padding();
  void emit(QamCycleKind kind, int left, int right);
  void end_transmission();
  void end_values(bool padded);
  void end_here(double position);
  void watch_quiet();
  void release_block();
  void trim();

  BlockStats block_stats(int c, std::int64_t block) const;
  void window(const Track& t, double position, QamWindow& out) const;
};

BlockStats QamReceiver::State::block_stats(int c, std::int64_t block) const {
  BlockStats b;
  const std::int64_t first = block * kQamCycleFrames;
  std::array<double, kQamCycleFrames> x{};
  for (int i = 0; i < kQamCycleFrames; ++i) {
    x[i] = sample(c, first + i);
    b.mean += x[i];
  }
  b.mean /= kQamCycleFrames;
  for (int i = 0; i < kQamCycleFrames; ++i) {
    const double v = x[i] - b.mean;
    b.energy += v * v;
    b.carrier += v * std::polar(1.0, -std::numbers::pi * i / 4);
  }
  return b;
}

// The window of a cycle whose first sample lies at position: its eight samples from one
// before it, brought to line units.
void QamReceiver::State::window(const Track& t, double position, QamWindow& out) const {
  const double start = position - 1;
  auto whole = static_cast<std::int64_t>(std::floor(start));
  int phase = static_cast<int>(std::lround((start - static_cast<double>(whole)) * kPhases));
  if (phase == kPhases) {
    phase = 0;
    ++whole;
  }
  const std::int64_t lo = whole - base - (phase ? kTapsBefore : 0);
  const std::int64_t hi = whole - base + kQamCycleFrames + (phase ? kTaps - kTapsBefore : 0);
  const auto scale = static_cast<float>(t.scale);
  const auto dc = static_cast<float>(t.dc);
  const std::vector<float>& r = t.source ? raw[1] : raw[0];
  if (lo >= 0 && hi <= static_cast<std::int64_t>(r.size())) {
    const float* p = r.data() + (whole - base);
    if (phase == 0) {
      for (int i = 0; i < kQamCycleFrames; ++i) out[i] = (p[i] - dc) * scale;
    } else {
      const auto& h = interpolator().taps[phase];
      for (int i = 0; i < kQamCycleFrames; ++i) {
        float v = 0;
        for (int k = 0; k < kTaps; ++k) v += p[i - kTapsBefore + k] * h[k];
        out[i] = (v - dc) * scale;
      }
    }
    return;
  }
  // Near the ends of the recording: what lies outside it is silence.
  for (int i = 0; i < kQamCycleFrames; ++i) {
    float v = 0;
    if (phase == 0) {
      v = sample(t.source, whole + i);
    } else {
      const auto& h = interpolator().taps[phase];
      for (int k = 0; k < kTaps; ++k) v += sample(t.source, whole + i - kTapsBefore + k) * h[k];
    }
    out[i] = (v - dc) * scale;
  }
}

namespace {

float distance(const QamWindow& u, const QamWindow& shape, const QamWindow& carry, float state) {
  float d = 0;
  for (int i = 0; i < kQamCycleFrames; ++i) {
    const float e = u[i] - shape[i] - carry[i] * state;
    d += e * e;
  }
  return d;
}

float energy(const QamWindow& u) {
  float e = 0;
  for (float v : u) e += v * v;
  return e;
}

}  // namespace

void QamReceiver::State::search_blocks() {
  while (stage == Stage::kSearch || stage == Stage::kGap) {
    if ((next_block + 1) * kQamCycleFrames > frames) return;
    std::array<BlockStats, kChannels> b;
    for (int c = 0; c < kChannels; ++c) b[c] = block_stats(c, next_block);
    if (stage == Stage::kSearch) {
      for (int c = 0; c < kChannels; ++c) tone[c].add(b[c]);
      if (tone[0].steady_tone() && tone[1].steady_tone()) {
        stage = Stage::kGap;
        tone_start = (next_block - kToneBlocks + 1) * kQamCycleFrames;
        for (int c = 0; c < kChannels; ++c) chunks[c].clear();
      }
      ++next_block;
      continue;
    }
    bool deviates = false;
    for (int c = 0; c < kChannels; ++c) {
      const Complex mean = tone[c].sum_carrier / static_cast<double>(kToneBlocks);
      if (std::norm(b[c].carrier - mean) > kGapDeviation * std::norm(mean)) deviates = true;
    }
    if (deviates) {
      gap_end_block = next_block;
      const Lock lock = lock_on_start_mark();
      if (lock == Lock::kWait) return;
      if (lock == Lock::kRejected) ++next_block;  // a disturbance in the gap: go on
      continue;
    }
    for (int c = 0; c < kChannels; ++c) {
      tone[c].add(b[c]);
      std::vector<PhaseChunk>& list = chunks[c];
      if (list.empty() || list.back().blocks == kPhaseChunkBlocks) {
        if (list.size() == kMaxPhaseChunks) list.erase(list.begin());
        list.push_back(PhaseChunk{{}, 0, next_block, 0});
      }
      list.back().carrier += b[c].carrier;
      list.back().mean += b[c].mean;
      ++list.back().blocks;
    }
    ++next_block;
  }
}

// The gap ended at gap_end_block: fits the tone's phase over the gap (its drift is the clock
// offset), then tries each grid position, polarity and channel role on the start mark,
// channel info and first data cycle, against the gap going on.
Lock QamReceiver::State::lock_on_start_mark() {
  const QamTemplates& tpl = qam_templates();
  const double t_end = static_cast<double>(gap_end_block);
  if (static_cast<std::int64_t>(t_end) * kQamCycleFrames + 8 * kQamCycleFrames + kTaps >
      available_end())
    return Lock::kWait;

  // Clock: the phase of the carrier falls by 2 pi per block for each unit of relative offset.
  double slope = 0;  // radians per block, common to both channels
  {
    double sxx = 0, sxy = 0;
    for (int c = 0; c < kChannels; ++c) {
      const std::vector<PhaseChunk>& list = chunks[c];
      if (list.size() < 4) continue;
      std::vector<double> phase(list.size());
      double unwrapped = std::arg(list[0].carrier);
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (j) unwrapped += wrap_angle(std::arg(list[j].carrier) - std::arg(list[j - 1].carrier));
        phase[j] = unwrapped;
      }
      double mx = 0, my = 0;
      const auto n = static_cast<double>(list.size());
      for (std::size_t j = 0; j < list.size(); ++j) {
        mx += static_cast<double>(list[j].first_block) / n;
        my += phase[j] / n;
      }
      for (std::size_t j = 0; j < list.size(); ++j) {
        const double dx = static_cast<double>(list[j].first_block) - mx;
        sxx += dx * dx;
        sxy += dx * (phase[j] - my);
      }
    }
    if (sxx > 0) slope = sxy / sxx;
  }
  const double offset = -slope / (2 * std::numbers::pi);  // recording frames per line frame - 1
  const double frames_per_cycle = kQamCycleFrames * (1 + offset);

  struct Candidate {
    double position = 0, scale = 1, dc = 0;
    std::array<double, 3> cost{};  // as the left, as the right channel, as more gap
  };
  std::array<std::vector<Candidate>, kChannels> candidates;
  for (int c = 0; c < kChannels; ++c) {
    const std::vector<PhaseChunk>& list = chunks[c];
    if (list.empty()) return Lock::kRejected;
    // Phase, gain and DC from the chunks, each turned back by the drift to the gap's end.
    Complex sum;
    double mean = 0, magnitude = 0;
    int blocks = 0;
    for (const PhaseChunk& k : list) {
      const double centre = static_cast<double>(k.first_block) + (k.blocks - 1) / 2.0;
      sum += k.carrier * std::polar(1.0, slope * (t_end - centre));
      magnitude += std::abs(k.carrier);
      mean += k.mean;
      blocks += k.blocks;
    }
    const double gain = magnitude / blocks / std::abs(tpl.gap_phasor);
    const double dc = mean / blocks;
    // A lead of L frames turns the carrier by -pi L / 4.
    double lead = wrap_angle(std::arg(tpl.gap_phasor) - std::arg(sum)) * 4 / std::numbers::pi;
    lead = lead < 0 ? lead + kQamCycleFrames : lead;
    const double edge = t_end * kQamCycleFrames;
    // Grid positions (a half cycle apart, the other half inverted) around the gap's end.
    const double first = lead + 4 * std::ceil((edge - 12 - lead) / 4);
    for (int m = 0; m < 7; ++m) {
      Candidate cand;
      cand.position = first + 4 * m;
      const bool flip = (std::llround((cand.position - lead) / 4) & 1) != 0;
      cand.scale = (flip ? -1 : 1) / gain;
      cand.dc = dc;
      for (int role = 0; role < 3; ++role) {
        // Gap, gap, start mark, channel info, first data cycle of the header block.
        std::array<int, 5> classes = {
            kQamGapClass, kQamGapClass, kQamStartMarkClass,
            role ? kQamChannelInfoRightSymbol : kQamChannelInfoLeftSymbol,
            role ? (kDataMarker >> kQamSymbolBits) & kQamSymbolMask : kDataMarker & kQamSymbolMask};
        if (role == 2) classes.fill(kQamGapClass);
        Track t;
        t.source = c;
        t.scale = cand.scale;
        t.dc = cand.dc;
        float state = tpl.gap_state;
        int prev = kQamGapClass;
        double cost = 0;
        for (int j = 0; j < 5; ++j) {
          QamWindow u;
          window(t, cand.position + (j - 2) * frames_per_cycle, u);
          const QamWindow& shape = tpl.window[prev][classes[j]];
          cost += distance(u, shape, tpl.carry, state);
          state = shape[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * state;
          prev = classes[j];
        }
        cand.cost[role] = cost;
      }
      candidates[c].push_back(cand);
    }
  }
  // The best candidate of each channel for each role, then the cheaper channel order.
  std::array<std::array<const Candidate*, 2>, kChannels> best{};
  for (int c = 0; c < kChannels; ++c)
    for (int role = 0; role < 2; ++role)
      for (const Candidate& cand : candidates[c])
        if (!best[c][role] || cand.cost[role] < best[c][role]->cost[role]) best[c][role] = &cand;
  std::array<double, kChannels> more_gap = {std::numeric_limits<double>::max(),
                                            std::numeric_limits<double>::max()};
  for (int c = 0; c < kChannels; ++c)
    for (const Candidate& cand : candidates[c]) more_gap[c] = std::min(more_gap[c], cand.cost[2]);
  const double straight = best[0][0]->cost[0] + best[1][1]->cost[1];
  const double crossed = best[0][1]->cost[1] + best[1][0]->cost[0];
  if (std::min(straight, crossed) > kStartMarkGain * (more_gap[0] + more_gap[1]))
    return Lock::kRejected;
  swapped = crossed < straight;
  inverted = false;
  double start_mark_position = 0;
  for (int role = 0; role < 2; ++role) {
    const int c = swapped ? 1 - role : role;
    const Candidate& cand = *best[c][role];
    Track& t = track[role];
    t.source = c;
    t.scale = cand.scale;
    t.dc = cand.dc;
    t.step = frames_per_cycle;
    t.position = cand.position + frames_per_cycle;  // the channel info follows
    t.gap_run = 0;
    t.prev_class = kQamStartMarkClass;
    const QamWindow& gap = tpl.window[kQamGapClass][kQamGapClass];
    float state = gap[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * tpl.gap_state;
    t.state = tpl.window[kQamGapClass][kQamStartMarkClass][kQamCycleFrames - 1] +
              tpl.carry[kQamCycleFrames - 1] * state;
    if (cand.scale < 0) inverted = true;
    start_mark_position += cand.position / 2;
  }

  // The opening gap as the clean file has it, less the cycles that came before the recording.
  const double line_start = start_mark_position - kQamOpeningGapCycles * frames_per_cycle;
  // A cycle counts as recorded when more than half of it is.
  skip_values =
      static_cast<std::int64_t>(std::max(0.0, std::ceil(-line_start / frames_per_cycle - 0.5)));
  skip_values = std::min<std::int64_t>(skip_values, kQamOpeningGapCycles);
  tone_start = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(line_start)));
  model = QamLineModel{};
  for (int k = 0; k < kQamOpeningGapCycles; ++k) emit(QamCycleKind::kGap, 0, 0);
  emit(QamCycleKind::kStartMark, 0, 0);
  part = BlockPart::kChannelInfo;
  header_seen = false;
  stage = Stage::kLocked;
  return Lock::kLocked;
}

// The timing error of a steady gap window turns its carrier component: a start later by d
// frames by -pi d / 4.
void QamReceiver::State::follow_timing(Track& t, const QamWindow& u) const {
  static const Complex expected = [] {
    const QamTemplates& tpl = qam_templates();
    Complex z;
    for (int i = 0; i < kQamCycleFrames; ++i)
      z += static_cast<double>(tpl.window[kQamGapClass][kQamGapClass][i] +
                               tpl.carry[i] * tpl.gap_state) *
           std::polar(1.0, -std::numbers::pi * i / 4);
    return z;
  }();
  Complex z;
  for (int i = 0; i < kQamCycleFrames; ++i)
    z += static_cast<double>(u[i]) * std::polar(1.0, -std::numbers::pi * i / 4);
  const double late = -std::arg(z * std::conj(expected)) * 4 / std::numbers::pi;
  t.position += kTimingGain * late;
  t.gap_correction += kTimingGain * late;
}

void QamReceiver::State::emit(QamCycleKind kind, int left, int right) {
  std::uint8_t value = 0;
  if (!model.push(kind, left, right, &value)) return;
  if (skip_values > 0)
    --skip_values;
  else
    values.push_back(value);
}

void QamReceiver::State::release_block() {
  for (const QamDataCycle& cycle : block)
    emit(QamCycleKind::kData, cycle[0].symbol, cycle[1].symbol);
  block.clear();
}

void QamReceiver::State::end_transmission() {
  release_block();
  std::uint8_t value = 0;
  if (model.flush(&value)) {
    if (skip_values > 0)
      --skip_values;
    else
      values.push_back(value);
  }
  stage = Stage::kDone;
}

// A fill block of zero bytes last is followed by the encoder program's padding.
void QamReceiver::State::end_values(bool padded) {
  end_transmission();
  if (padded) {
    stage = Stage::kPadding;
    padding_left = kPaddingCycles;
  }
}

void QamReceiver::State::end_here(double position) {
  ended = true;
  end_frame = std::max<std::int64_t>(0, std::llround(position));
}

// After the signal was lost in a gap: the transmission ends once it stayed away long enough.
void QamReceiver::State::watch_quiet() {
  const double gap_energy = [] {
    const QamTemplates& tpl = qam_templates();
    const QamWindow& w = tpl.window[kQamGapClass][kQamGapClass];
    double e = 0;
    for (int i = 0; i < kQamCycleFrames; ++i) {
      const double v = w[i] + tpl.carry[i] * tpl.gap_state;
      e += v * v;
    }
    return e;
  }();
  while (!ended && (quiet_block + 1) * kQamCycleFrames <= frames) {
    const std::int64_t first = quiet_block * kQamCycleFrames;
    double e = 0;
    for (int l = 0; l < kChannels; ++l) {
      const Track& t = track[l];
      for (int i = 0; i < kQamCycleFrames; ++i) {
        const double v = (sample(t.source, first + i) - t.dc) * t.scale;
        e += v * v;
      }
    }
    ++quiet_block;
    if (e < kQuietShare * kChannels * gap_energy) {
      if (tone[0].filled > 0) tone = {};
      steady_blocks = 0;
      if (quiet_block * kQamCycleFrames - quiet_from > kLostFrames) {
        ended = true;
        end_frame = quiet_from;
      }
      continue;
    }
    quiet_from = quiet_block * kQamCycleFrames;
    // The signal is back. A gap tone longer than any inside a transmission is the next
    // one's opening gap: this one ended before it.
    bool steady = true;
    for (int c = 0; c < kChannels; ++c) {
      tone[c].add(block_stats(c, quiet_block - 1));
      steady = steady && tone[c].steady_tone();
    }
    steady_blocks = steady ? steady_blocks + 1 : 0;
    if (steady_blocks == kNextGapBlocks) {
      ended = true;
      end_frame = std::max<std::int64_t>(
          0, (quiet_block - steady_blocks - 2 * kToneBlocks) * kQamCycleFrames);
    }
  }
}

void QamReceiver::State::decode_cycles() {
  const QamTemplates& tpl = qam_templates();
  const std::int64_t end = available_end();
  while (stage == Stage::kLocked) {
    double reach = 0;
    for (const Track& t : track) reach = std::max(reach, t.position);
    if (static_cast<std::int64_t>(reach) + 2 * kQamCycleFrames + kTaps > end) return;
    if (finished && static_cast<std::int64_t>(std::min(track[0].position, track[1].position)) >
                        frames + kQamCycleFrames) {
      end_transmission();
      return;
    }
    std::array<QamWindow, kChannels> u;
    for (int l = 0; l < kChannels; ++l) window(track[l], track[l].position, u[l]);

    // Cost of each class on each channel, among those the block structure allows.
    auto cost = [&](int l, int cls) {
      return distance(u[l], tpl.window[track[l].prev_class][cls], tpl.carry, track[l].state);
    };
    std::array<int, kChannels> cls{};
    QamCycleKind kind = QamCycleKind::kData;
    float best_cost = 0;
    switch (part) {
      case BlockPart::kGap: {
        const float gap = cost(0, kQamGapClass) + cost(1, kQamGapClass);
        const float mark = cost(0, kQamStartMarkClass) + cost(1, kQamStartMarkClass);
        const float silence = energy(u[0]) + energy(u[1]);
        if (silence < gap && silence < mark) {
          const bool padded = zero_fill_last && gap_cycles >= kQamClosingGapCycles;
          end_values(padded);
          if (!padded) {
            const double at = std::min(track[0].position, track[1].position);
            quiet_from = std::max<std::int64_t>(0, std::llround(at));
            quiet_block = quiet_from / kQamCycleFrames;
          }
          return;
        }
        if (mark < gap) {
          kind = QamCycleKind::kStartMark;
          cls = {kQamStartMarkClass, kQamStartMarkClass};
          part = BlockPart::kChannelInfo;
          best_cost = mark;
        } else {
          kind = QamCycleKind::kGap;
          cls = {kQamGapClass, kQamGapClass};
          best_cost = gap;
          ++gap_cycles;
        }
        break;
      }
      case BlockPart::kChannelInfo:
        kind = QamCycleKind::kChannelInfo;
        cls = {kQamChannelInfoLeftSymbol, kQamChannelInfoRightSymbol};
        best_cost = cost(0, cls[0]) + cost(1, cls[1]);
        part = BlockPart::kFirstData;
        break;
      case BlockPart::kFirstData: {
        // A data frame or, for an image block, a fill frame.
        const int data_l = kDataMarker & kQamSymbolMask;
        const int data_r = (kDataMarker >> kQamSymbolBits) & kQamSymbolMask;
        const int fill_l = kFillMarker & kQamSymbolMask;
        const int fill_r = (kFillMarker >> kQamSymbolBits) & kQamSymbolMask;
        const float data = cost(0, data_l) + cost(1, data_r);
        const float fill =
            header_seen ? cost(0, fill_l) + cost(1, fill_r) : std::numeric_limits<float>::max();
        zero_fill = fill < data;
        block_cycle = 1;
        block.clear();
        block_is_header = !header_seen;
        if (!zero_fill)
          block.push_back(
              {QamDecision{static_cast<std::uint8_t>(data_l), static_cast<std::uint8_t>(data_l), 0},
               QamDecision{static_cast<std::uint8_t>(data_r), static_cast<std::uint8_t>(data_r),
                           0}});
        if (fill < data) {
          cls = {fill_l, fill_r};
          data_left = kQamFillBlockDataCycles - 1;
          best_cost = fill;
        } else {
          cls = {data_l, data_r};
          data_left = (header_seen ? kQamDataBlockDataCycles : kQamHeaderDataCycles) - 1;
          best_cost = data;
        }
        header_seen = true;
        part = data_left > 0 ? BlockPart::kData : BlockPart::kGap;
        gap_cycles = 0;
        break;
      }
      case BlockPart::kData: {
        // A cycle's last sample lies in the next window: where the choice is close, each
        // candidate is also judged by how well the best next cycle then fits.
        QamDataCycle decided{};
        for (int l = 0; l < kChannels; ++l) {
          Track& t = track[l];
          std::array<float, kQamShapedClasses> own{};
          for (int s = 0; s < kQamShapedClasses; ++s) own[s] = cost(l, s);
          const float lowest = *std::min_element(own.begin(), own.end());
          const float sure = kSureMargin * t.noise;
          std::array<float, kQamShapedClasses> total = own;
          if (std::count_if(own.begin(), own.end(), [&](float d) { return d - lowest <= sure; }) >
              1) {
            QamWindow next;
            window(t, t.position + t.step, next);
            const int next_first = data_left == 1 ? kQamGapClass : 0;
            const int next_end = data_left == 1 ? kQamGapClass + 1 : kQamShapedClasses;
            for (int s = 0; s < kQamShapedClasses; ++s) {
              if (own[s] - lowest > sure) {
                total[s] = std::numeric_limits<float>::max();
                continue;
              }
              const float after = tpl.window[t.prev_class][s][kQamCycleFrames - 1] +
                                  tpl.carry[kQamCycleFrames - 1] * t.state;
              float fit = std::numeric_limits<float>::max();
              for (int n = next_first; n < next_end; ++n)
                fit = std::min(fit, distance(next, tpl.window[s][n], tpl.carry, after));
              total[s] += fit;
            }
          }
          float best = std::numeric_limits<float>::max();
          float second = best;
          int runner_up = 0;
          for (int s = 0; s < kQamShapedClasses; ++s) {
            if (total[s] < best) {
              second = best;
              runner_up = cls[l];
              best = total[s];
              cls[l] = s;
            } else if (total[s] < second) {
              second = total[s];
              runner_up = s;
            }
          }
          best_cost += own[cls[l]];
          t.noise += kNoiseAverage * (own[cls[l]] - t.noise);
          decided[l] = {static_cast<std::uint8_t>(cls[l]), static_cast<std::uint8_t>(runner_up),
                        second - best};
        }
        if (!block.empty()) block.push_back(decided);
        if (zero_fill) zero_fill = cls == kZeroFillCycles[block_cycle];
        ++block_cycle;
        if (--data_left == 0) {
          part = BlockPart::kGap;
          zero_fill_last = zero_fill;
          if (!block.empty()) {
            const QamBlockCheck check = check_qam_block(block, block_is_header);
            if (check == QamBlockCheck::kRepaired) ++blocks_repaired;
            if (check == QamBlockCheck::kFailed) ++blocks_failed;
          }
        }
        break;
      }
    }
    signal_power += energy(u[0]) + energy(u[1]);
    residual_power += best_cost;
    for (int l = 0; l < kChannels; ++l) {
      Track& t = track[l];
      const QamWindow& shape = tpl.window[t.prev_class][cls[l]];
      t.state = shape[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * t.state;
      t.prev_class = cls[l];
      t.gap_run = kind == QamCycleKind::kGap ? t.gap_run + 1 : 0;
      if (t.gap_run > kSettleGapCycles) follow_timing(t, u[l]);
      if (kind == QamCycleKind::kStartMark) {
        if (t.cycles_since > 0)
          t.step += kRateGain * t.gap_correction / static_cast<double>(t.cycles_since);
        t.gap_correction = 0;
        t.cycles_since = 0;
      }
      ++t.cycles_since;
      t.position += t.step;
    }
    last_frame = static_cast<std::int64_t>(std::max(track[0].position, track[1].position)) - 1;
    if (block.empty())
      emit(kind, cls[0], cls[1]);
    else if (part == BlockPart::kGap)
      release_block();
    // The closing gap follows the last image block: a gap as long is the next transmission's.
    if (kind == QamCycleKind::kGap && header_seen && !block_is_header &&
        gap_cycles == kQamClosingGapCycles) {
      end_values(zero_fill_last);
      if (!zero_fill_last) end_here(std::min(track[0].position, track[1].position));
      return;
    }
  }
}

void QamReceiver::State::decode_padding() {
  const std::int64_t end = available_end();
  while (stage == Stage::kPadding) {
    const double reach = std::max(track[0].position, track[1].position);
    if (static_cast<std::int64_t>(reach) + kQamCycleFrames + kTaps > end) return;
    const double at = std::min(track[0].position, track[1].position);
    bool held = padding_left > 0;
    for (int l = 0; l < kChannels; ++l) {
      QamWindow u;
      window(track[l], track[l].position, u);
      double mean = 0;
      for (float v : u) mean += v / kQamCycleFrames;
      const double level = model.last_output(l);
      if (std::fabs(mean - level) > kPaddingTolerance * std::fabs(level)) held = false;
      track[l].position += track[l].step;
    }
    if (!held) {
      stage = Stage::kDone;
      end_here(at);
      return;
    }
    values.push_back(model.repeated_last_frame_value());
    last_frame = static_cast<std::int64_t>(reach) + kQamCycleFrames - 1;
    --padding_left;
  }
}

void QamReceiver::State::trim() {
  std::int64_t keep = frames - kKeepFrames;
  if (stage == Stage::kSearch || stage == Stage::kGap)
    keep = std::min(keep, next_block * kQamCycleFrames - kKeepFrames);
  if (stage == Stage::kLocked || stage == Stage::kPadding)
    keep =
        std::min(keep, static_cast<std::int64_t>(std::min(track[0].position, track[1].position)) -
                           kKeepFrames);
  const std::int64_t drop = keep - base;
  if (drop < 4 * kKeepFrames) return;  // move memory only now and then
  for (std::vector<float>& r : raw)
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(drop));
  base += drop;
}

void QamReceiver::State::process() {
  search_blocks();
  if (stage == Stage::kLocked) decode_cycles();
  if (stage == Stage::kPadding) decode_padding();
  if (stage == Stage::kDone && quiet_from >= 0) watch_quiet();
  // The level is measured only up to the end: the frames after it came in the same piece.
  const std::int64_t upto = ended ? std::min(end_frame, frames) : frames;
  for (; peak_done < upto; ++peak_done)
    for (const std::vector<float>& r : raw)
      peak = std::max(
          peak, std::fabs(static_cast<double>(r[static_cast<std::size_t>(peak_done - base)])) /
                    kFullScale);
  trim();
}

QamReceiver::QamReceiver() : state_(std::make_unique<State>()) {}
QamReceiver::~QamReceiver() = default;

void QamReceiver::feed(const float* frames, std::size_t frame_count) {
  State& s = *state_;
  if (s.finished || s.ended) return;
  for (std::size_t i = 0; i < frame_count; ++i)
    for (int c = 0; c < kChannels; ++c) {
      s.raw[c].push_back(frames[2 * i + static_cast<std::size_t>(c)] *
                         static_cast<float>(kFullScale));
    }
  s.frames += static_cast<std::int64_t>(frame_count);
  s.process();
}

void QamReceiver::finish() {
  State& s = *state_;
  if (s.finished || s.ended) return;
  s.finished = true;
  s.process();
  if (s.stage == Stage::kLocked) s.end_transmission();
  s.stage = Stage::kDone;
}

const std::vector<std::uint8_t>& QamReceiver::values() const { return state_->values; }

bool QamReceiver::ended() const { return state_->ended; }

std::int64_t QamReceiver::end_frame() const {
  const State& s = *state_;
  return s.ended ? s.end_frame : s.frames;
}

Heard QamReceiver::heard() const {
  const State& s = *state_;
  Heard h;
  h.kind = LineKind::kQam;
  h.first_frame = s.tone_start;
  h.last_frame = s.stage == Stage::kSearch ? 0 : std::min(s.last_frame, s.frames);
  h.level_dbfs = s.peak > 0 ? 20 * std::log10(s.peak) : -200;
  h.snr_db = s.residual_power > 0 ? 10 * std::log10(s.signal_power / s.residual_power) : 99;
  h.clock_ppm = s.stage == Stage::kSearch || s.stage == Stage::kGap
                    ? 0
                    : ((s.track[0].step + s.track[1].step) / (2 * kQamCycleFrames) - 1) * 1e6;
  h.inverted = s.inverted;
  h.swapped = s.swapped;
  return h;
}

}  // namespace tavik::listen
