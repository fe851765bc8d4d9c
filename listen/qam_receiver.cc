// QAM receiver. It finds the opening gap's steady tone on each channel, which gives the cycle
// grid to a fraction of a sample (up to half a cycle and the polarity), the gain, the DC and
// the clock offset; the first start mark and channel-info cycle settle the polarity, the grid
// and the channel order. From there each cycle is decided against the synthesis templates,
// given the classes already decided, and the line's block structure says which kinds of cycle
// can come next; the timing is followed on every gap between blocks. A block whose CRC (and
// ECC) fails is repaired from the runners-up of its least sure decisions. The decided cycles
// are synthesised again exactly and demodulated by decode_qam, so the values are the clean
// signal's. A loss of the signal inside the transmission costs only the blocks it touches:
// the block timing goes on by dead reckoning, and where the block lengths put a block's start
// the grid and gain are found again on its gap and start mark; the blocks between come out
// as blocks that fail the decoder's checks, so that every later block keeps its place.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>

#include "listen/qam_equaliser.h"
#include "listen/qam_model.h"
#include "listen/qam_repair.h"
#include "listen/receiver.h"

namespace tavik::listen {

namespace {

using Complex = std::complex<double>;

constexpr int kChannels = 2;
// Readings of a header that fails its check, each through an equaliser fitted on the last.
constexpr int kHeaderRetries = 3;
constexpr double kFullScale = 32768.0;

// Tone search: this many consecutive 8-frame blocks must carry a steady tone at the carrier.
constexpr int kToneBlocks = 64;
constexpr double kToneCoherence = 0.9;  // |sum X|^2 / (n sum |X|^2)
constexpr double kTonePurity = 0.9;     // share of a block's energy at the carrier
// A gap block whose carrier component moves this far (squared, relative) from the running
// mean is where the gap ends.
constexpr double kGapDeviation = 0.3;
// A gap block whose carrier turned this far at about the tone's level (within this factor)
// shows frames lost or played twice.
constexpr double kTurnAngle = std::numbers::pi / 4;
constexpr double kTurnLevel = 0.7;
// A gap block whose energy falls below this share of the tone's is no tone (exact silence, a
// DC step): the gap heard so far says nothing of the signal after it, and the search begins
// again.
constexpr double kSilentShare = 1e-4;
// A gap whose tone is this far below the line's level (80 dB) gives no gain to lock on.
constexpr double kLeastGain = 1e-4;
// A start mark is taken only when it explains the samples this much better than more gap.
constexpr double kStartMarkGain = 0.5;
// The start mark of one channel may come this many frames after the other's: a recorder or an
// editor may delay one channel (20 ms at 44 100 Hz). Each channel keeps its own grid from there.
constexpr int kChannelLagFrames = 882;
// Grid positions tried around the gap's end, a half cycle apart.
constexpr int kEdgeCandidates = 7;
// A channel lags when more gap leaves less than this share of what it leaves on the other,
// whose start mark it meets (noise 15 dB below the signal leaves about 0.02).
constexpr double kLagGapShare = 0.1;
constexpr int kPhaseChunkBlocks = 64;  // blocks per phase point of the clock fit
constexpr std::size_t kMaxPhaseChunks = 512;
// The last chunks of a gap give its gain when their level is this far off the whole gap's.
constexpr std::size_t kGainChunks = 16;
constexpr double kLevelChange = 0.02;
// Timing on the gap cycles between blocks: each steady gap cycle moves the position by this
// share of its timing error; what a whole gap moved it, over the cycles since the last gap,
// corrects the frames per cycle by this share.
constexpr double kTimingGain = 1.0 / 4;
constexpr double kRateGain = 0.25;
// However the gaps moved it, the frames per cycle stay within 1% of the line's (a recorder
// is off by a few hundred ppm): timing that ran backwards or stood still would never reach the
// recording's end.
constexpr double kMostClockOffset = 0.01;
// Gap cycles after a block before the timing is measured on them: the block's tail is gone.
constexpr int kSettleGapCycles = 2;
// A gap of at least this many settled cycles whose level is this far off sets the gain anew.
constexpr int kLevelCycles = 16;
constexpr double kLevelDrift = 0.05;
// Beyond this factor either way in one gap the cycles were no steady gap: the gain stays.
constexpr double kLevelMost = 4;

// Fractional delay: windowed sinc, kTaps taps, kPhases fractions of a sample.
constexpr int kTaps = 16;
constexpr int kTapsBefore = kTaps / 2 - 1;
constexpr int kPhases = 256;

// A data cycle whose best symbol fits this many times the usual misfit better than every
// other is decided at once; else the next window is looked at too.
constexpr float kSureMargin = 30;
constexpr float kNoiseAverage = 1.0f / 64;

// A cycle whose decided classes leave a misfit above this share of their own energy is bad;
// this many bad cycles in a row are a loss of the signal. A loss of more than a second ends
// the transmission: when neither a gap nor a block has come a second and one block later.
constexpr double kBadMisfit = 0.5;
constexpr int kLossCycles = 4;
// After a loss a start mark is looked for this many frames either way of where the timing
// puts a block's start (elsewhere nearly a cycle: the window before a mark may hold some of
// it, and then no gap was heard there), first frame by frame, then in steps of 1/kResyncSteps
// around the best; it is taken when its gap, mark, channel info and first data cycle leave
// less than this share of their energy on each channel.
constexpr int kResyncReach = 12;
constexpr int kFreeReach = kQamCycleFrames - 1;
constexpr int kFarCycles = (kResyncReach + kQamCycleFrames - 1) / kQamCycleFrames;
// Gap cycles a start mark may come early or late: a capture glitch may move it. One off by
// more, up to a buffer of 256 frames, is looked for again as after a loss.
constexpr int kMarkSlack = 2;
constexpr int kMovedCycles = 256 / kQamCycleFrames + kMarkSlack;
// Cycles a short fault (50 ms of frames lost or played twice) may move the grid by.
constexpr int kMostShiftCycles = 2205 / kQamCycleFrames + kMarkSlack;
// Frames back from a loss kept to look for a stretch played twice, and how near its copy
// must come (a share of its energy left).
constexpr std::int64_t kRepeatReach = (kMostShiftCycles + 32) * kQamCycleFrames;
constexpr double kRepeatMatch = 0.01;
constexpr int kResyncSteps = 8;
constexpr double kResyncMisfit = 0.2;
// Data cycles in a row that a gap cycle fits better than every symbol: frames lost inside the
// block brought its end early, and the line's gap is here. Well under a gap's length, so the
// start mark after it is still taken where it is due; where less of the gap is left, a start
// mark that fits better than any symbol after a few such cycles shows it.
constexpr int kGapInBlockCycles = 16;
constexpr int kGapBeforeMarkCycles = 4;
static_assert(kGapInBlockCycles + kMarkSlack < kQamBlockGapCycles);
// Gap cycles after an image block watched for the tone to change at a cut: past them no start
// mark can come. A change of the mean carrier by this share of its size (squared; a fall of
// 6 dB gives 0.25, a turn by 45 degrees 0.59), between two parts that each hold steady
// within the smaller share, is where the next transmission began.
constexpr int kGapWatchCycles = kQamBlockGapCycles + kMovedCycles + 1;
constexpr double kCutJump = 0.2;
constexpr double kCutSpread = 0.1;

// Cycles from one block's start mark to the next one's.
constexpr int kHeaderPitch = kQamHeaderBlockCycles + kQamHeaderGapCycles;
constexpr int kDataPitch = kQamDataBlockCycles + kQamBlockGapCycles;
constexpr int kFillPitch = kQamFillBlockCycles + kQamBlockGapCycles;
constexpr int kOpenPitch = 0;  // a block of either kind
constexpr std::int64_t kLossLimitCycles =
    static_cast<std::int64_t>(kLineRate) / kQamCycleFrames + kDataPitch + kQamCycleFrames;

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

// The last kToneBlocks blocks of one channel. A clock offset turns a steady tone's carrier
// component a little from one block to the next (2 pi times the offset per block, 0.02 at
// 3 000 ppm); the turn is measured from the blocks themselves and taken off before the blocks
// are weighed together, so that a tone off by a few thousand ppm still counts as steady.
struct ToneRing {
  std::array<BlockStats, kToneBlocks> ring{};
  std::array<Complex, kToneBlocks> turns{};  // each block's carrier against the one before
  int filled = 0, next = 0;
  Complex sum_turn;
  double sum_power = 0, sum_energy = 0;
  void add(const BlockStats& b) {
    const Complex turn =
        filled > 0 ? b.carrier * std::conj(ring[(next + kToneBlocks - 1) % kToneBlocks].carrier)
                   : Complex{};
    if (filled == kToneBlocks) {
      const BlockStats& old = ring[next];
      sum_power -= std::norm(old.carrier);
      sum_energy -= old.energy;
      sum_turn -= turns[next];
    } else {
      ++filled;
    }
    ring[next] = b;
    turns[next] = turn;
    next = (next + 1) % kToneBlocks;
    sum_power += std::norm(b.carrier);
    sum_energy += b.energy;
    sum_turn += turn;
  }
  // Turns every block held by r, of unit size: the tone's phase jumped.
  void turn(const Complex& r) {
    for (BlockStats& b : ring) b.carrier *= r;
  }
  // The turn from one block to the next, of unit size.
  [[nodiscard]] Complex step() const {
    // The oldest block's turn from the one before it: that one has left the ring.
    const Complex total = sum_turn - (filled == kToneBlocks ? turns[next] : Complex{});
    return std::abs(total) > 0 ? total / std::abs(total) : Complex{1, 0};
  }
  // The blocks' carrier components, each turned on to the newest block's time, summed.
  [[nodiscard]] Complex turned_sum() const {
    const Complex turn = step();
    Complex sum, rotation{1, 0};
    for (int k = 0; k < filled; ++k) {
      sum += ring[(next + kToneBlocks - 1 - k) % kToneBlocks].carrier * rotation;
      rotation *= turn;
    }
    return sum;
  }
  // The carrier the next block should have, as the ring has it.
  [[nodiscard]] Complex expected() const {
    return turned_sum() / static_cast<double>(std::max(filled, 1)) * step();
  }
  [[nodiscard]] bool steady_tone() const {
    if (filled < kToneBlocks || sum_energy <= 1e-3 * kToneBlocks) return false;
    // A pure tone at the carrier puts |X|^2 = 4 E into a block's component.
    return std::norm(turned_sum()) >= kToneCoherence * kToneBlocks * sum_power &&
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
  double gap_level = 0;           // the level of this gap's settled cycles, summed
  int gap_level_cycles = 0;       // and how many there were
  std::int64_t cycles_since = 0;  // cycles since the frames per cycle were last corrected
};

enum class Stage { kSearch, kGap, kLocked, kLost, kPadding, kDone };
enum class BlockPart { kGap, kChannelInfo, kFirstData, kData };
enum class Lock { kWait, kRejected, kLocked };

// The data cycles of a fill frame, six bits a cycle.
constexpr std::array<std::array<int, 2>, kQamFillBlockDataCycles> fill_cycles(std::uint32_t frame) {
  std::array<std::array<int, 2>, kQamFillBlockDataCycles> cycles{};
  for (int j = 0; j < kQamFillBlockDataCycles; ++j) {
    const std::uint32_t bits = frame >> (kQamBitsPerCycle * j);
    cycles[j] = {static_cast<int>(bits & kQamSymbolMask),
                 static_cast<int>((bits >> kQamSymbolBits) & kQamSymbolMask)};
  }
  return cycles;
}
// A fill block of zero bytes: its marker, 0 and 0xFF.
constexpr auto kZeroFillCycles = fill_cycles(kFillMarker | 0x00u << 8 | 0xFFu << 16);
static_assert(kZeroFillCycles[0][0] == 6 && kZeroFillCycles[0][1] == 1 &&
              kZeroFillCycles[3][0] == 7 && kZeroFillCycles[3][1] == 7);
// A fill block lost to a drop-out: value and complement 0, which the decoder reports.
constexpr auto kUnheardFillCycles = fill_cycles(kFillMarker);

// An image data block lost to a drop-out: zero bytes under a CRC that fails.
const std::vector<QamDataCycle>& unheard_data_cycles() {
  static const std::vector<QamDataCycle> cycles = [] {
    std::vector<QamDataCycle> c(kQamDataBlockDataCycles);
    spoil_qam_block(c);
    return c;
  }();
  return cycles;
}

// Whether some data and fill blocks take exactly span cycles.
bool whole_blocks(std::int64_t span) {
  for (std::int64_t rest = span; rest >= 0; rest -= kDataPitch)
    if (rest % kFillPitch == 0) return true;
  return false;
}

// The data and fill blocks, of the line's block lengths, that take span cycles from one start
// mark to the next; returns how many cycles they miss it by. An exact fit is unique for any
// span of a few seconds. Else the grid has moved by whole cycles, and the nearest fit is
// taken where fill blocks (whole blocks of one byte value) weigh as a few cycles each.
std::int64_t blocks_in(std::int64_t span, std::int64_t* data, std::int64_t* fill) {
  constexpr std::int64_t kFillWeight = 24;
  std::int64_t best = std::numeric_limits<std::int64_t>::max(), miss = 0;
  *data = *fill = 0;
  for (std::int64_t d = 0; d * kDataPitch <= std::max<std::int64_t>(span, 0) + kDataPitch; ++d) {
    const std::int64_t rest = span - d * kDataPitch;
    for (std::int64_t f = std::max<std::int64_t>(0, rest / kFillPitch - 1);
         f <= std::max<std::int64_t>(0, rest / kFillPitch + 1); ++f) {
      const std::int64_t m = std::max(rest - f * kFillPitch, f * kFillPitch - rest);
      const std::int64_t cost = m == 0 ? -1 : m + kFillWeight * f;
      if (cost < best || (cost == best && d + f < *data + *fill)) {
        best = cost;
        miss = m;
        *data = d;
        *fill = f;
      }
    }
  }
  return miss;
}

// Whether two channels carry one signal, as where one channel was copied onto the other (or
// both mixed into one), from their samples over consecutive data cycles. A true header's
// cycles differ on most of them: its marker, magic and ids are not the same on both channels.
// The cycles must change from one to the next, as data cycles do: a receiver that locked
// wrongly may have read its header off a steady gap, which is the same on both channels.
struct ChannelLikeness {
  double apart = 0;     // (left - right)^2
  double opposed = 0;   // (left + right)^2
  double energy = 0;    // left^2 + right^2
  double changing = 0;  // (left - left a cycle before)^2
  int frames = 0;
  std::array<float, kQamCycleFrames> before{};
  void add(float l, float r) {
    apart += double{l - r} * (l - r);
    opposed += double{l + r} * (l + r);
    energy += double{l} * l + double{r} * r;
    float& b = before[static_cast<std::size_t>(frames % kQamCycleFrames)];
    if (frames >= kQamCycleFrames) changing += double{l - b} * (l - b);
    b = l;
    ++frames;
  }
  // Noise 20 dB below the signal on each channel leaves 0.01. A few cycles may all carry
  // zero bits.
  [[nodiscard]] bool alike() const {
    constexpr double kMostShare = 0.05;
    constexpr double kLeastChange = 0.1;
    constexpr int kLeastFrames = 8 * kQamCycleFrames;
    return frames >= kLeastFrames && energy > 0 && std::min(apart, opposed) < kMostShare * energy &&
           changing > kLeastChange * energy / 2;
  }
};

// The smoothing state after gap cycles and a start mark.
float state_after_start_mark() {
  const QamTemplates& tpl = qam_templates();
  const QamWindow& gap = tpl.window[kQamGapClass][kQamGapClass];
  const float state = gap[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * tpl.gap_state;
  return tpl.window[kQamGapClass][kQamStartMarkClass][kQamCycleFrames - 1] +
         tpl.carry[kQamCycleFrames - 1] * state;
}

// A short last block of zero bytes goes out as a fill block, but the encoder program counts
// the frames of a data block for it and repeats its last frame for the difference.
constexpr int kPaddingCycles = kQamDataBlockCycles - kQamFillBlockCycles;
// A padding cycle is taken while both channels stay this close to the repeated frame.
constexpr double kPaddingTolerance = 0.25;

// A lossy codec's noise is neither white nor the same at every sample of a cycle, it differs
// between the channels, and it lies in the carrier's band, so that a cycle's noise is much
// like the cycle's before. Each channel's misfit is whitened by its covariance, learnt from
// the data cycles decided so far, after what the misfit of the cycle before predicts of it is
// taken off, so a decision trusts most what the codec kept. The metric stays the plain
// squared misfit until the first estimate.
class Whitener {
 public:
  Whitener() {
    for (int i = 0; i < kQamCycleFrames; ++i) f_[i][i] = 1;
    transform_templates();
  }
  [[nodiscard]] const QamWindow& shape(int prev, int cur) const { return shape_[prev][cur]; }
  [[nodiscard]] const QamWindow& carry() const { return carry_; }
  // The whitened window, without the prediction: take_prediction takes it off once the
  // misfit of the cycle before is known.
  void apply_alone(const QamWindow& u, QamWindow& out) const { multiply(f_, u, out); }
  void take_prediction(const QamWindow& before, QamWindow& out) const {
    for (int i = 0; i < kQamCycleFrames; ++i) {
      float v = 0;
      for (int j = 0; j < kQamCycleFrames; ++j) v += g_[i][j] * before[j];
      out[i] -= v;
    }
  }
  void learn(const QamWindow& before, const QamWindow& misfit) {
    std::array<double, kSize> x{};
    for (int i = 0; i < kQamCycleFrames; ++i) {
      x[i] = before[i];
      x[kQamCycleFrames + i] = misfit[i];
    }
    for (int i = 0; i < kSize; ++i)
      for (int j = 0; j <= i; ++j) batch_[i][j] += x[i] * x[j];
    ++count_;
  }
  // A new estimate is taken only between blocks, so that every decision of one block is
  // weighed, and its margins ranked for the repair, on one metric.
  void settle() {
    if (count_ >= (estimated_ ? kLearnCycles : kFirstLearnCycles)) update();
  }
  // Whether a misfit is of the noise learnt, and so tells of the next cycle's: a burst of
  // other noise says nothing of it.
  [[nodiscard]] bool usual(const QamWindow& misfit) const {
    double e = 0;
    for (float v : misfit) e += double{v} * v;
    return e <= usual_energy_;
  }

 private:
  // The misfits of the cycle before, then of the cycle.
  static constexpr int kSize = 2 * kQamCycleFrames;
  using Matrix = std::array<std::array<double, kSize>, kSize>;
  using Lower = std::array<std::array<float, kQamCycleFrames>, kQamCycleFrames>;
  static constexpr int kFirstLearnCycles = 256;  // cycles per estimate: the first sooner
  static constexpr int kLearnCycles = 2048;
  static constexpr double kKeep = 0.5;    // share of the older estimate kept at an update
  static constexpr double kFloor = 1;     // variance a 16-bit recording has at the least
  static constexpr double kRidge = 1e-3;  // of the mean variance, on the diagonal
  static constexpr double kUsual = 2;     // times the mean energy of a window's misfit
  // Variance per sample below which the noise is the recording's rounding, not a codec's:
  // there is nothing to predict.
  static constexpr double kCodecNoise = 100;
  // The share of the variance a prediction must take off to be used: a codec's noise gives
  // 7 to 20 per cent, white noise a few tenths of one, and there the prediction would only
  // add the error of its estimate.
  static constexpr double kPredicted = 0.02;

  static void multiply(const Lower& f, const QamWindow& u, QamWindow& out) {
    for (int i = 0; i < kQamCycleFrames; ++i) {
      float v = 0;
      for (int j = 0; j < kQamCycleFrames; ++j) v += f[i][j] * u[j];
      out[i] = v;
    }
  }
  void transform_templates() {
    const QamTemplates& tpl = qam_templates();
    for (int prev = 0; prev < kQamClasses; ++prev)
      for (int cur = 0; cur < kQamClasses; ++cur)
        multiply(f_, tpl.window[prev][cur], shape_[prev][cur]);
    multiply(f_, tpl.carry, carry_);
  }
  // The Cholesky factor of the covariance's block of the cycle before (0) or of the cycle
  // (1), with a ridge.
  [[nodiscard]] Matrix cholesky(int half, double ridge) const {
    const int from = half * kQamCycleFrames;
    Matrix l{};
    for (int i = 0; i < kQamCycleFrames; ++i)
      for (int j = 0; j <= i; ++j) {
        double v = cov_[from + i][from + j] + (i == j ? ridge : 0);
        for (int k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
        l[i][j] = i == j ? std::sqrt(std::max(v, ridge)) : v / l[j][j];
      }
    return l;
  }
  void update() {
    std::array<double, 2> trace{};
    for (int i = 0; i < kSize; ++i) {
      for (int j = 0; j <= i; ++j) {
        const double c = batch_[i][j] / count_;
        cov_[i][j] = estimated_ ? kKeep * cov_[i][j] + (1 - kKeep) * c : c;
        batch_[i][j] = 0;
      }
      trace[i / kQamCycleFrames] += cov_[i][i];
    }
    count_ = 0;
    const bool first = !estimated_;
    estimated_ = true;
    usual_energy_ = kUsual * trace[1];
    // f is the inverse of the cycle's own covariance's Cholesky factor: where the noise is
    // only the recording's rounding, the metric is that of the cycle alone.
    const double ridge = kFloor + kRidge * trace[1] / kQamCycleFrames;
    const Matrix l = cholesky(1, ridge);
    for (int i = 0; i < kQamCycleFrames; ++i) {
      f_[i][i] = static_cast<float>(1 / l[i][i]);
      for (int j = 0; j < i; ++j) {
        double v = 0;
        for (int k = j; k < i; ++k) v -= l[i][k] * f_[k][j];
        f_[i][j] = static_cast<float>(v / l[i][i]);
      }
    }
    // g = f p, p the least-squares prediction of the misfit from the one before:
    // p[i] = C(cycle i, before) C(before)^-1, solved by the Cholesky factor of the latter.
    // Not from the first estimate: its few hundred cycles make a poor prediction.
    g_ = {};
    if (trace[1] > kCodecNoise * kQamCycleFrames && !first) {
      const Matrix b = cholesky(0, kFloor + kRidge * trace[0] / kQamCycleFrames);
      std::array<std::array<double, kQamCycleFrames>, kQamCycleFrames> p{};
      double explained = 0;  // the variance the prediction takes off
      for (int i = 0; i < kQamCycleFrames; ++i) {
        std::array<double, kQamCycleFrames> y{};
        for (int j = 0; j < kQamCycleFrames; ++j) {
          double v = cov_[kQamCycleFrames + i][j];
          for (int k = 0; k < j; ++k) v -= b[j][k] * y[k];
          y[j] = v / b[j][j];
          explained += y[j] * y[j];
        }
        for (int j = kQamCycleFrames - 1; j >= 0; --j) {
          double v = y[j];
          for (int k = j + 1; k < kQamCycleFrames; ++k) v -= b[k][j] * p[i][k];
          p[i][j] = v / b[j][j];
        }
      }
      if (explained >= kPredicted * trace[1])
        for (int i = 0; i < kQamCycleFrames; ++i)
          for (int j = 0; j < kQamCycleFrames; ++j) {
            double v = 0;
            for (int k = 0; k <= i; ++k) v += f_[i][k] * p[k][j];
            g_[i][j] = static_cast<float>(v);
          }
    }
    transform_templates();
  }

  Lower f_{};
  std::array<std::array<float, kQamCycleFrames>, kQamCycleFrames> g_{};
  std::array<std::array<QamWindow, kQamClasses>, kQamClasses> shape_{};
  QamWindow carry_{};
  Matrix batch_{}, cov_{};
  int count_ = 0;
  bool estimated_ = false;
  double usual_energy_ = std::numeric_limits<double>::infinity();
};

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
  bool opening_cut = false;      // the recording started inside the gap before the first block
  BlockPart part = BlockPart::kGap;
  int data_left = 0;
  bool header_seen = false;
  bool zero_fill = false;       // the block so far is a fill block of zero bytes
  bool zero_fill_last = false;  // the last block was one
  int block_cycle = 0;          // data cycles of the block so far
  int gap_in_block = 0;         // data cycles in a row that look like gap cycles
  std::int64_t gap_cycles = 0;  // since the last block
  int padding_left = 0;
  // The data cycles of the header or image data block under way, held until its checks
  // have been tried.
  std::vector<QamDataCycle> block;
  bool block_is_header = false;
  std::array<Whitener, kChannels> metric;  // by logical channel
  std::array<QamEqualiser, kChannels> equaliser;
  // The receiver as the header block's first data cycle found it: a header that fails its
  // check is decided once more through an equaliser fitted on it.
  std::shared_ptr<const State> header_start;
  // Times the header was decided again: each reading's decisions teach the next fit better
  // (a leak from the other channel sets the gap's gain wrong, and the first reading's many
  // errors hide the leak from its fit).
  int header_retries = 0;
  // The misfit of the cycle decided last, zero where it tells nothing of the next one's.
  std::array<QamWindow, kChannels> before_misfit{};
  std::int64_t blocks_repaired = 0, blocks_failed = 0;
  std::int64_t blocks_held = 0;  // image data blocks whose checks held as decided
  ReportPage picture;            // the sample of decided data cycles
  bool repair = true;
  std::vector<RepairedBlock> repaired;
  QamBlockResult header_result{QamBlockCheck::kHeld};  // of the last header block checked
  // How the two channels' samples differ over the header block's data cycles (the same or
  // opposite way, the nearer taken), against their energy; and whether it failed that alike.
  ChannelLikeness header_likeness;
  bool header_alike = false;
  bool header_missed = false;  // the block taken for the header was an image block
  void judge_header(const QamBlockResult& result) {
    header_result = result;
    header_alike = result.check == QamBlockCheck::kFailed && header_likeness.alike();
  }
  // Start marks given out: the frame splitter numbers its frames by them.
  std::int64_t start_marks = 0;
  // Line cycles from the header block's start mark: of the next cycle decided, of the last
  // start mark taken and from there to where the next block starts.
  std::int64_t cycle = 0;
  std::int64_t block_start = 0;
  std::int64_t block_pitch = kHeaderPitch;
  // Loss of the signal.
  int bad_run = 0;                     // bad cycles in a row
  std::int64_t bad_from = 0;           // the first of them
  bool touched = false;                // the block under way has a bad cycle
  std::int64_t held_gap = 0;           // bad gap cycles not yet given out
  std::int64_t emitted_to = 0;         // lost: the cycle the values have reached
  std::int64_t emitted_block_end = 0;  // the cycle after the last block given out
  std::int64_t loss_start = 0;         // where the loss began, or where a gap was last heard
  int gaps_heard = 0;                  // gap cycles heard in a row
  double heard_frame = 0;              // lost: where the signal was last heard as this one's
  double loss_frame = 0;               // lost: where the loss began
  std::int64_t last_frame = 0;
  double signal_power = 0, residual_power = 0;

  // The end: the closing gap came whole, or the signal was lost for long.
  bool ended = false;
  std::int64_t end_frame = 0;      // the first frame that is not the transmission's
  std::int64_t quiet_from = -1;    // after the signal was lost: the first frame of the quiet
  std::int64_t quiet_block = 0;    // the next cycle to look at for the quiet
  std::int64_t steady_blocks = 0;  // in a row with a steady gap tone, since the signal came back
  // The steady tone heard on the timing's windows, on any grid and at any level: its first
  // cycle, and each channel's carrier component in the last window.
  std::int64_t tone_from = 0;
  std::array<Complex, kChannels> tone_carrier{};
  // The carrier components of the gap cycles after the last image block, and the cycle of
  // that gap where a cut let the next transmission in, once found.
  std::array<std::array<Complex, kChannels>, kGapWatchCycles> gap_tone{};
  int gap_tone_heard = 0;
  std::int64_t gap_cut = 0;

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
  // Whether a gap block holds no tone on some channel, against the ring's.
  [[nodiscard]] bool silent_block(const std::array<BlockStats, kChannels>& b) const {
    for (int c = 0; c < kChannels; ++c)
      if (tone[c].filled > 0 && b[c].energy < kSilentShare * tone[c].sum_energy / tone[c].filled)
        return true;
    return false;
  }
  Lock lock_on_start_mark();
  // z: the carrier component of the steady gap window the track is on.
  void follow_timing(Track& t, const Complex& z) const;
  void decode_cycles();
  // Both return or take the cycle the values have reached.
  std::int64_t abandon_block();
  void enter_lost(std::int64_t emitted, bool in_closing_gap_ends = true);
  void decode_lost();
  [[nodiscard]] bool gap_heard(const std::array<QamWindow, kChannels>& u) const;
  void note_tone(const std::array<QamWindow, kChannels>& u);
  [[nodiscard]] bool tone_began_in_block() const;
  [[nodiscard]] std::int64_t tone_change_in_gap() const;
  [[nodiscard]] bool cut_off() const;
  void end_cut_off();
  [[nodiscard]] bool find_start_mark(int reach, bool data_only);
  [[nodiscard]] int played_twice(double at, double lag) const;
  void emit_unheard_blocks(std::int64_t start, std::int64_t data, std::int64_t fill);
  void decode_padding();
  void emit(QamCycleKind kind, int left, int right);
  void end_transmission();
  void end_values(bool padded);
  void end_here(double position);
  // Where a cycle of the line began, back from the timing's position at the current one.
  [[nodiscard]] double frame_of_cycle(std::int64_t c) const {
    return std::min(track[0].position, track[1].position) -
           static_cast<double>(cycle - c) * track[0].step;
  }
  void watch_quiet();
  [[nodiscard]] bool timing_lost();
  void release_block();
  void trim();

  BlockStats block_stats(int c, std::int64_t block) const;
  void window(const Track& t, double position, QamWindow& out) const;
  bool equalised_window(int l, double position, QamEqualiser::Heard& x, QamWindow& out) const;
  void heard_samples(int l, double position, QamEqualiser::Heard& x) const;
  void other_samples(int l, double position, QamEqualiser::Heard& x) const;
  void samples(const Track& t, double start, float* out, int count) const;
  [[nodiscard]] bool retry_header();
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
  samples(t, position - 1, out.data(), kQamCycleFrames);
}

// The window at position on logical channel l through its equaliser; returns whether x holds
// what the equaliser looked at (while it is the identity only the window is read).
bool QamReceiver::State::equalised_window(int l, double position, QamEqualiser::Heard& x,
                                          QamWindow& out) const {
  if (equaliser[l].identity()) {
    window(track[l], position, out);
    return false;
  }
  heard_samples(l, position, x);
  if (equaliser[l].crossed()) {
    QamEqualiser::Heard other;
    other_samples(l, position, other);
    equaliser[l].apply(x, other, out);
  } else {
    equaliser[l].apply(x, out);
  }
  return true;
}

void QamReceiver::State::heard_samples(int l, double position, QamEqualiser::Heard& x) const {
  samples(track[l], position - 1 - QamEqualiser::kTapsBefore, x.data(), QamEqualiser::kSpan);
}

// The other channel's samples over the frames heard_samples reads for channel l: a leak
// between the channels is heard at the same instant.
void QamReceiver::State::other_samples(int l, double position, QamEqualiser::Heard& x) const {
  samples(track[1 - l], position - 1 - QamEqualiser::kTapsBefore, x.data(), QamEqualiser::kSpan);
}

// count samples from recording frame start on, brought to line units.
void QamReceiver::State::samples(const Track& t, double start, float* out, int count) const {
  if (!std::isfinite(start)) {  // no frame of the recording
    std::fill(out, out + count, 0.0F);
    return;
  }
  auto whole = static_cast<std::int64_t>(std::floor(start));
  int phase = static_cast<int>(std::lround((start - static_cast<double>(whole)) * kPhases));
  if (phase == kPhases) {
    phase = 0;
    ++whole;
  }
  const std::int64_t lo = whole - base - (phase ? kTapsBefore : 0);
  const std::int64_t hi = whole - base + count + (phase ? kTaps - kTapsBefore : 0);
  const auto scale = static_cast<float>(t.scale);
  const auto dc = static_cast<float>(t.dc);
  const std::vector<float>& r = t.source ? raw[1] : raw[0];
  if (lo >= 0 && hi <= static_cast<std::int64_t>(r.size())) {
    const float* p = r.data() + (whole - base);
    if (phase == 0) {
      for (int i = 0; i < count; ++i) out[i] = (p[i] - dc) * scale;
    } else {
      const auto& h = interpolator().taps[phase];
      for (int i = 0; i < count; ++i) {
        float v = 0;
        for (int k = 0; k < kTaps; ++k) v += p[i - kTapsBefore + k] * h[k];
        out[i] = (v - dc) * scale;
      }
    }
    return;
  }
  // Near the ends of the recording: what lies outside it is silence.
  for (int i = 0; i < count; ++i) {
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

// A decided data cycle on the constellation: the carrier component of the symbol in a run of
// its own, and what the cycle left over added to it, so that each symbol's points spread only
// by the noise and not by the symbols next to it.
ReportCycle report_cycle(int symbol, const QamWindow& misfit) {
  static const auto ideal = [] {
    const QamTemplates& tpl = qam_templates();
    std::array<Complex, kQamShapedClasses> points{};
    for (int s = 0; s < kQamShapedClasses; ++s) {
      const QamWindow& w = tpl.window[s][s];
      // The smoothing state of a steady run of the symbol: it settles within a few cycles.
      float state = 0;
      for (int k = 0; k < 16; ++k)
        state = w[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * state;
      for (int i = 0; i < kQamCycleFrames; ++i)
        points[s] += static_cast<double>(w[i] + tpl.carry[i] * state) *
                     std::polar(1.0, -std::numbers::pi * i / 4);
    }
    return points;
  }();
  static const auto turn = [] {
    std::array<Complex, kQamCycleFrames> t{};
    for (int i = 0; i < kQamCycleFrames; ++i) t[i] = std::polar(1.0, -std::numbers::pi * i / 4);
    return t;
  }();
  Complex z = ideal[static_cast<std::size_t>(symbol)];
  const Complex point = z;
  for (int i = 0; i < kQamCycleFrames; ++i) z += static_cast<double>(misfit[i]) * turn[i];
  return ReportCycle{static_cast<float>(z.real()), static_cast<float>(z.imag()),
                     static_cast<float>(point.real()), static_cast<float>(point.imag())};
}

// The carrier component of a window around its mean, and its energy around the mean.
Complex carrier_of(const QamWindow& u, double* spread) {
  // The carrier's turns by a sample are multiples of 45 degrees, and they sum to nothing, so
  // the mean leaves the component alone; written out, as it runs on every cycle.
  static_assert(kQamCycleFrames == 8);
  const double c = std::numbers::sqrt2 / 2;
  const double a = double{u[1]} - u[5], b = double{u[3]} - u[7];
  const Complex z(u[0] - double{u[4]} + c * (a - b), double{u[6]} - u[2] - c * (a + b));
  double sum = 0, squares = 0;
  for (float v : u) {
    sum += v;
    squares += double{v} * v;
  }
  *spread = squares - sum * sum / kQamCycleFrames;
  return z;
}

float expected_energy(const QamWindow& shape, const QamWindow& carry, float state) {
  float e = 0;
  for (int i = 0; i < kQamCycleFrames; ++i) {
    const float v = shape[i] + carry[i] * state;
    e += v * v;
  }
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
      const Complex mean = tone[c].expected();
      if (std::norm(b[c].carrier - mean) > kGapDeviation * std::norm(mean)) deviates = true;
    }
    if (deviates) {
      gap_end_block = next_block;
      const Lock lock = lock_on_start_mark();
      if (lock == Lock::kWait) return;
      if (lock == Lock::kRejected) {
        ++next_block;
        if (silent_block(b)) {
          stage = Stage::kSearch;
          tone = {};
          continue;
        }
        // A disturbance in the gap, or its level still changing (a fade-in): go on, and the
        // ring follows, so that the tone it holds stays the one now heard. Where the tone
        // turned at about its level, frames were lost or played twice: the ring turns with
        // it, and the phase before it would bend the clock's fit.
        for (int c = 0; c < kChannels; ++c) {
          const Complex mean = tone[c].expected();
          const double size = std::abs(b[c].carrier) / std::abs(mean);
          if (size > kTurnLevel && size < 1 / kTurnLevel &&
              std::abs(std::arg(b[c].carrier / mean)) > kTurnAngle) {
            tone[c].turn(std::polar(1.0, std::arg(b[c].carrier / mean)));
            for (std::vector<PhaseChunk>& list : chunks) list.clear();
          }
          tone[c].add(b[c]);
        }
      }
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
  // At the end of the recording what is missing is silence.
  if (!finished && static_cast<std::int64_t>(t_end) * kQamCycleFrames + 8 * kQamCycleFrames +
                           kTaps + kChannelLagFrames >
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
  // Each channel's grid, gain and DC, and the candidate m half cycles after its first grid
  // position, fitted as either channel's start mark and as more gap.
  std::array<double, kChannels> first{}, leads{}, gains{}, dcs{};
  // A tone shorter than an opening gap: the recording may have started after the header.
  const bool cut = (gap_end_block - kToneBlocks) * kQamCycleFrames - tone_start <
                   std::int64_t{kQamOpeningGapCycles} * kQamCycleFrames;
  const auto add_candidate = [&](int c, int m) {
    Candidate cand;
    cand.position = first[c] + 4 * m;
    const bool flip = (std::llround((cand.position - leads[c]) / 4) & 1) != 0;
    cand.scale = (flip ? -1 : 1) / gains[c];
    cand.dc = dcs[c];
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
      const auto fit = [&] {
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
        return cost;
      };
      cand.cost[role] = fit();
      // Cut into by the recording, the gap may come before an image block, which may be a
      // fill block.
      if (role < 2 && cut) {
        classes[4] =
            role ? (kFillMarker >> kQamSymbolBits) & kQamSymbolMask : kFillMarker & kQamSymbolMask;
        cand.cost[role] = std::min(cand.cost[role], fit());
      }
    }
    candidates[c].push_back(cand);
  };
  for (int c = 0; c < kChannels; ++c) {
    const std::vector<PhaseChunk>& list = chunks[c];
    if (list.empty()) return Lock::kRejected;
    // Phase, gain and DC from the chunks, each turned back by the drift to the gap's end.
    Complex sum;
    double mean = 0, magnitude = 0, recent_magnitude = 0;
    int blocks = 0, recent_blocks = 0;
    const std::size_t recent = list.size() > kGainChunks ? list.size() - kGainChunks : 0;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const PhaseChunk& k = list[j];
      const double centre = static_cast<double>(k.first_block) + (k.blocks - 1) / 2.0;
      sum += k.carrier * std::polar(1.0, slope * (t_end - centre));
      magnitude += std::abs(k.carrier);
      mean += k.mean;
      blocks += k.blocks;
      if (j >= recent) {
        recent_magnitude += std::abs(k.carrier);
        recent_blocks += k.blocks;
      }
    }
    // Where the level was still changing over the gap (a fade-in), the gain is that of its
    // end.
    double gain = magnitude / blocks / std::abs(tpl.gap_phasor);
    const double recent_gain = recent_magnitude / recent_blocks / std::abs(tpl.gap_phasor);
    if (std::abs(recent_gain - gain) > kLevelChange * gain) gain = recent_gain;
    if (!(gain >= kLeastGain) || !std::isfinite(gain)) return Lock::kRejected;
    const double dc = mean / blocks;
    // A lead of L frames turns the carrier by -pi L / 4.
    double lead = wrap_angle(std::arg(tpl.gap_phasor) - std::arg(sum)) * 4 / std::numbers::pi;
    lead = lead < 0 ? lead + kQamCycleFrames : lead;
    const double edge = t_end * kQamCycleFrames;
    // Grid positions (a half cycle apart, the other half inverted) around the gap's end.
    first[c] = lead + 4 * std::ceil((edge - 12 - lead) / 4);
    leads[c] = lead;
    gains[c] = gain;
    dcs[c] = dc;
    for (int m = 0; m < kEdgeCandidates; ++m) add_candidate(c, m);
  }
  // More gap is weighed where the gap ended, not as far as a channel may lag: there the
  // header gap follows the header block.
  std::array<double, kChannels> more_gap = {std::numeric_limits<double>::max(),
                                            std::numeric_limits<double>::max()};
  for (int c = 0; c < kChannels; ++c)
    for (const Candidate& cand : candidates[c]) more_gap[c] = std::min(more_gap[c], cand.cost[2]);
  // Only a channel still in its gap where the other's ended (more gap fits it far better than
  // the other) may start later, as far as a channel may lag: elsewhere a filtered signal may
  // fit a later place a little better by chance.
  for (int c = 0; c < kChannels; ++c)
    if (more_gap[c] < kLagGapShare * more_gap[1 - c])
      for (int m = kEdgeCandidates; m < kEdgeCandidates + kChannelLagFrames / 4; ++m)
        add_candidate(c, m);
  // The best candidate of each channel for each role, then the cheaper channel order.
  std::array<std::array<const Candidate*, 2>, kChannels> best{};
  for (int c = 0; c < kChannels; ++c)
    for (int role = 0; role < 2; ++role)
      for (const Candidate& cand : candidates[c])
        if (!best[c][role] || cand.cost[role] < best[c][role]->cost[role]) best[c][role] = &cand;
  const double straight = best[0][0]->cost[0] + best[1][1]->cost[1];
  const double crossed = best[0][1]->cost[1] + best[1][0]->cost[0];
  if (std::min(straight, crossed) > kStartMarkGain * (more_gap[0] + more_gap[1]))
    return Lock::kRejected;
  swapped = crossed < straight;
  inverted = false;
  double start_mark_position = 0;
  double first_start_mark = std::numeric_limits<double>::max();  // of a channel that lags none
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
    t.gap_level = 0;
    t.gap_level_cycles = 0;
    t.prev_class = kQamStartMarkClass;
    t.state = state_after_start_mark();
    if (cand.scale < 0) inverted = true;
    start_mark_position += cand.position / 2;
    first_start_mark = std::min(first_start_mark, cand.position);
  }

  // The opening gap as the clean file has it, less the cycles that came before the recording.
  const double line_start = start_mark_position - kQamOpeningGapCycles * frames_per_cycle;
  // A cycle counts as recorded when more than half of it is.
  skip_values =
      static_cast<std::int64_t>(std::max(0.0, std::ceil(-line_start / frames_per_cycle - 0.5)));
  skip_values = std::min<std::int64_t>(skip_values, kQamOpeningGapCycles);
  opening_cut = skip_values > 0;
  // The signal starts with the channel that lags none.
  tone_start = std::max<std::int64_t>(
      0, static_cast<std::int64_t>(
             std::floor(first_start_mark - kQamOpeningGapCycles * frames_per_cycle)));
  model = QamLineModel{};
  for (int k = 0; k < kQamOpeningGapCycles; ++k) emit(QamCycleKind::kGap, 0, 0);
  emit(QamCycleKind::kStartMark, 0, 0);
  part = BlockPart::kChannelInfo;
  header_seen = false;
  block_start = 0;
  block_pitch = kHeaderPitch;
  cycle = 1;
  bad_run = 0;
  touched = false;
  held_gap = 0;
  before_misfit = {};
  stage = Stage::kLocked;
  return Lock::kLocked;
}

// The timing error of a steady gap window turns its carrier component: a start later by d
// frames by -pi d / 4.
void QamReceiver::State::follow_timing(Track& t, const Complex& z) const {
  static const Complex expected = [] {
    const QamTemplates& tpl = qam_templates();
    QamWindow gap;
    for (int i = 0; i < kQamCycleFrames; ++i)
      gap[i] = tpl.window[kQamGapClass][kQamGapClass][i] + tpl.carry[i] * tpl.gap_state;
    double spread = 0;
    return carrier_of(gap, &spread);
  }();
  const double late = -std::arg(z * std::conj(expected)) * 4 / std::numbers::pi;
  t.position += kTimingGain * late;
  t.gap_correction += kTimingGain * late;
  t.gap_level += std::abs(z) / std::abs(expected);
  ++t.gap_level_cycles;
}

void QamReceiver::State::emit(QamCycleKind kind, int left, int right) {
  if (kind == QamCycleKind::kStartMark) ++start_marks;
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
  end_frame = std::isfinite(position) ? std::max<std::int64_t>(0, std::llround(position))
                                      : std::max<std::int64_t>(0, last_frame);
}

// Timing that is no longer a number ends the transmission where it was last heard (and
// returns true): a frame reached from it would hold the reading where it is. Finite samples
// at a gain the lock accepts keep it finite; this guards against a figure that escapes that.
bool QamReceiver::State::timing_lost() {
  for (const Track& t : track)
    if (!std::isfinite(t.position) || !std::isfinite(t.step) || !std::isfinite(t.scale)) {
      end_transmission();
      end_here(static_cast<double>(last_frame));
      return true;
    }
  return false;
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
    if (timing_lost()) return;
    double reach = 0;
    for (const Track& t : track) reach = std::max(reach, t.position);
    if (static_cast<std::int64_t>(reach) + 2 * kQamCycleFrames + kTaps + QamEqualiser::kTapsAfter >
        end)
      return;
    if (finished && static_cast<std::int64_t>(std::min(track[0].position, track[1].position)) >
                        frames + kQamCycleFrames) {
      end_transmission();
      return;
    }
    if (part == BlockPart::kFirstData && !header_seen && header_retries < kHeaderRetries &&
        !header_start)
      header_start = std::make_shared<const State>(*this);
    std::array<QamEqualiser::Heard, kChannels> x;
    std::array<bool, kChannels> x_read{};
    // As heard (equalised), whitened, and whitened without the prediction from the cycle
    // before: a loss is judged on the cycle alone, so that a misfit the prediction got wrong
    // is no loss.
    std::array<QamWindow, kChannels> u, w, alone;
    for (int l = 0; l < kChannels; ++l) {
      x_read[l] = equalised_window(l, track[l].position, x[l], u[l]);
      metric[l].apply_alone(u[l], alone[l]);
      w[l] = alone[l];
      metric[l].take_prediction(before_misfit[l], w[l]);
    }
    note_tone(u);

    // Cost of each class on each channel, among those the block structure allows. Where the
    // transmission may end, the gap is weighed against silence as heard.
    auto plain_cost = [&](int l, int cls) {
      return distance(u[l], tpl.window[track[l].prev_class][cls], tpl.carry, track[l].state);
    };
    auto cost = [&](int l, int cls) {
      return distance(w[l], metric[l].shape(track[l].prev_class, cls), metric[l].carry(),
                      track[l].state);
    };
    auto alone_cost = [&](int left, int right) {
      return distance(alone[0], metric[0].shape(track[0].prev_class, left), metric[0].carry(),
                      track[0].state) +
             distance(alone[1], metric[1].shape(track[1].prev_class, right), metric[1].carry(),
                      track[1].state);
    };
    // What a class puts into the window: a misfit near it is no fit at all. Plain, and
    // whitened as the decisions weigh it.
    auto expected = [&](int l, int cls) {
      return expected_energy(tpl.window[track[l].prev_class][cls], tpl.carry, track[l].state);
    };
    auto whitened_expected = [&](int l, int cls) {
      return expected_energy(metric[l].shape(track[l].prev_class, cls), metric[l].carry(),
                             track[l].state);
    };
    std::array<int, kChannels> cls{};
    const std::array<float, kChannels> noise_before = {track[0].noise, track[1].noise};
    QamCycleKind kind = QamCycleKind::kData;
    switch (part) {
      case BlockPart::kGap: {
        const float gap = plain_cost(0, kQamGapClass) + plain_cost(1, kQamGapClass);
        const float mark = plain_cost(0, kQamStartMarkClass) + plain_cost(1, kQamStartMarkClass);
        const float silence = energy(u[0]) + energy(u[1]);
        // Before the closing gap has come whole, silence is a drop-out; the gap after the
        // header is longer, and no closing gap.
        if (silence < gap && silence < mark && gap_cycles >= kQamClosingGapCycles &&
            block_pitch != kHeaderPitch) {
          const bool padded = zero_fill_last;
          end_values(padded);
          if (!padded) {
            const double at = std::min(track[0].position, track[1].position);
            quiet_from = std::max<std::int64_t>(0, std::llround(at));
            quiet_block = quiet_from / kQamCycleFrames;
          }
          return;
        }
        // A start mark comes only after a whole gap: a grid that jumped inside a gap can look
        // like one.
        const std::int64_t due =
            block_pitch == kHeaderPitch ? kQamHeaderGapCycles : kQamBlockGapCycles;
        const bool mark_fits = mark < gap && mark <= kBadMisfit * (expected(0, kQamStartMarkClass) +
                                                                   expected(1, kQamStartMarkClass));
        const std::int64_t off = std::abs(gap_cycles - due);
        // The gap after the header is long enough to hold a whole short fault. A data block
        // given up so early that no short loss of frames explains it was cut by a stretch
        // played twice, and the mark may be its own again.
        const std::int64_t moved = block_pitch == kHeaderPitch ? kMostShiftCycles : kMovedCycles;
        const bool early =
            block_pitch == kDataPitch && cycle - block_start < kDataPitch - kMostShiftCycles;
        if (mark_fits && header_seen && ((off > kMarkSlack && off <= moved) || early)) {
          // A capture glitch moved the grid by whole cycles: the mark is looked for again
          // from here, as after a loss.
          bad_from = cycle;
          enter_lost(cycle - held_gap, false);
          gaps_heard = 2;
          return;
        }
        if (mark_fits && off <= kMarkSlack) {
          kind = QamCycleKind::kStartMark;
          cls = {kQamStartMarkClass, kQamStartMarkClass};
          part = BlockPart::kChannelInfo;
          block_start = cycle;
          touched = false;
        } else {
          kind = QamCycleKind::kGap;
          cls = {kQamGapClass, kQamGapClass};
          ++gap_cycles;
        }
        break;
      }
      case BlockPart::kChannelInfo:
        kind = QamCycleKind::kChannelInfo;
        cls = {kQamChannelInfoLeftSymbol, kQamChannelInfoRightSymbol};
        part = BlockPart::kFirstData;
        break;
      case BlockPart::kFirstData: {
        // A data frame or, for an image block, a fill frame.
        const int data_l = kDataMarker & kQamSymbolMask;
        const int data_r = (kDataMarker >> kQamSymbolBits) & kQamSymbolMask;
        const int fill_l = kFillMarker & kQamSymbolMask;
        const int fill_r = (kFillMarker >> kQamSymbolBits) & kQamSymbolMask;
        const float data = cost(0, data_l) + cost(1, data_r);
        float fill =
            header_seen ? cost(0, fill_l) + cost(1, fill_r) : std::numeric_limits<float>::max();
        // Unheard, it is taken for a data block, whose CRC tells; where the next block
        // starts is then open.
        // Judged whitened, as every loss is.
        const bool unheard =
            header_seen &&
            std::min(alone_cost(data_l, data_r), alone_cost(fill_l, fill_r)) >
                kBadMisfit * (whitened_expected(0, data_l) + whitened_expected(1, data_r));
        if (unheard) fill = std::numeric_limits<float>::max();
        zero_fill = fill < data;
        block_cycle = 1;
        gap_in_block = 0;
        block.clear();
        block_is_header = !header_seen;
        if (block_is_header) header_likeness = {};
        if (!zero_fill)
          block.push_back(
              {QamDecision{static_cast<std::uint8_t>(data_l), static_cast<std::uint8_t>(data_l), 0},
               QamDecision{static_cast<std::uint8_t>(data_r), static_cast<std::uint8_t>(data_r),
                           0}});
        if (fill < data) {
          cls = {fill_l, fill_r};
          data_left = kQamFillBlockDataCycles - 1;
        } else {
          cls = {data_l, data_r};
          data_left = (header_seen ? kQamDataBlockDataCycles : kQamHeaderDataCycles) - 1;
        }
        block_pitch = !header_seen  ? kHeaderPitch
                      : unheard     ? kOpenPitch
                      : fill < data ? kFillPitch
                                    : kDataPitch;
        header_seen = true;
        part = data_left > 0 ? BlockPart::kData : BlockPart::kGap;
        gap_cycles = 0;
        break;
      }
      case BlockPart::kData: {
        // A cycle's last sample lies in the next window: where the choice is close, each
        // candidate is also judged by how well the best next cycle then fits.
        QamDataCycle decided{};
        float data_fit = 0;
        bool gap_symbols = true;  // the shaped symbol nearest a gap cycle fits best on both
        for (int l = 0; l < kChannels; ++l) {
          Track& t = track[l];
          std::array<float, kQamShapedClasses> own{};
          for (int s = 0; s < kQamShapedClasses; ++s) own[s] = cost(l, s);
          const auto lowest_at = std::min_element(own.begin(), own.end());
          const float lowest = *lowest_at;
          gap_symbols = gap_symbols && lowest_at - own.begin() == kQamGapSymbol;
          data_fit += lowest;
          const float sure = kSureMargin * t.noise;
          std::array<float, kQamShapedClasses> total = own;
          if (std::count_if(own.begin(), own.end(), [&](float d) { return d - lowest <= sure; }) >
              1) {
            QamEqualiser::Heard next_x;
            QamWindow next, next_base;
            (void)equalised_window(l, t.position + t.step, next_x, next);
            metric[l].apply_alone(next, next_base);
            const int next_first = data_left == 1 ? kQamGapClass : 0;
            const int next_end = data_left == 1 ? kQamGapClass + 1 : kQamShapedClasses;
            for (int s = 0; s < kQamShapedClasses; ++s) {
              if (own[s] - lowest > sure) {
                total[s] = std::numeric_limits<float>::max();
                continue;
              }
              const QamWindow& shape = tpl.window[t.prev_class][s];
              const float after =
                  shape[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * t.state;
              // The next window's prediction stands on this candidate's misfit.
              QamWindow misfit, next_w = next_base;
              for (int i = 0; i < kQamCycleFrames; ++i)
                misfit[i] = u[l][i] - shape[i] - tpl.carry[i] * t.state;
              metric[l].take_prediction(misfit, next_w);
              float fit = std::numeric_limits<float>::max();
              for (int n = next_first; n < next_end; ++n)
                fit = std::min(fit,
                               distance(next_w, metric[l].shape(s, n), metric[l].carry(), after));
              total[s] += fit;
            }
          }
          std::array<int, kQamShapedClasses> order{};
          std::iota(order.begin(), order.end(), 0);
          std::partial_sort(order.begin(), order.begin() + 4, order.end(), [&](int a, int b) {
            return total[a] < total[b] || (total[a] == total[b] && a < b);
          });
          cls[l] = order[0];
          t.noise += kNoiseAverage * (own[cls[l]] - t.noise);
          QamDecision& d = decided[l];
          d.symbol = static_cast<std::uint8_t>(order[0]);
          d.runner_up = static_cast<std::uint8_t>(order[1]);
          d.margin = total[order[1]] - total[order[0]];
          d.third = static_cast<std::uint8_t>(order[2]);
          d.third_margin = total[order[2]] - total[order[0]];
          d.fourth = static_cast<std::uint8_t>(order[3]);
          d.fourth_margin = total[order[3]] - total[order[0]];
          d.misfit = own[order[0]];
        }
        const bool after_gap = gap_in_block >= kGapBeforeMarkCycles;
        float gap_fit = std::numeric_limits<float>::max();
        float mark_fit = std::numeric_limits<float>::max();
        if (gap_symbols || after_gap) gap_fit = cost(0, kQamGapClass) + cost(1, kQamGapClass);
        if (after_gap) mark_fit = cost(0, kQamStartMarkClass) + cost(1, kQamStartMarkClass);
        if (!block.empty() && !block_is_header &&
            (gap_in_block == kGapInBlockCycles ||
             (after_gap && mark_fit < std::min(data_fit, gap_fit)))) {
          // The block is lost; the gap goes on from the cycles that showed it, and this cycle
          // is decided again as one after them.
          block.resize(block.size() - static_cast<std::size_t>(gap_in_block));
          abandon_block();
          for (int k = 0; k < gap_in_block; ++k) emit(QamCycleKind::kGap, 0, 0);
          gap_cycles = gap_in_block;
          gap_in_block = 0;
          for (int l = 0; l < kChannels; ++l) track[l].noise = noise_before[l];
          continue;
        }
        gap_in_block = gap_fit < data_fit ? gap_in_block + 1 : 0;
        if (!block.empty()) block.push_back(decided);
        if (block_is_header) {
          const auto at = static_cast<std::int64_t>(std::floor(track[0].position));
          for (std::int64_t i = at; i < at + kQamCycleFrames; ++i)
            header_likeness.add(sample(0, i), sample(1, i));
        }
        if (block.empty() && block_cycle == 1) {
          // A fill frame's marker ends in this cycle's low left bits: a wrong marker would
          // stop the decoder's reassembly there.
          constexpr int kMarkerTail = kFillMarker >> kQamBitsPerCycle;
          constexpr int kTailMask = (1 << (8 - kQamBitsPerCycle)) - 1;
          cls[0] = (cls[0] & ~kTailMask) | kMarkerTail;
        }
        if (zero_fill) zero_fill = cls == kZeroFillCycles[block_cycle];
        ++block_cycle;
        if (--data_left == 0) {
          part = BlockPart::kGap;
          zero_fill_last = zero_fill;
          for (Whitener& m : metric) m.settle();
          bool keep = false;
          if (!block.empty()) {
            // A header that fails as first decided is decided again through an equaliser
            // fitted on it before its runners-up are tried: the second reading needs no repair.
            const bool header_first = block_is_header && static_cast<bool>(header_start);
            QamBlockResult result =
                check_qam_block(block, block_is_header, repair && !header_first);
            if (result.check == QamBlockCheck::kFailed && header_first) {
              if (retry_header()) continue;
              if (repair) result = check_qam_block(block, true, true);
            }
            const QamBlockCheck check = result.check;
            // The equaliser learns only from blocks it can be sure of.
            keep = check == QamBlockCheck::kHeld || check == QamBlockCheck::kRepaired;
            if (check == QamBlockCheck::kHeld && !block_is_header) ++blocks_held;
            if (check == QamBlockCheck::kRepaired || check == QamBlockCheck::kRepairedUnsure) {
              if (check == QamBlockCheck::kRepaired && !block_is_header) ++blocks_repaired;
              repaired.push_back({static_cast<std::int16_t>(start_marks - 1), result.changed_bits,
                                  -1, check == QamBlockCheck::kRepaired});
            }
            if (check == QamBlockCheck::kFailed || check == QamBlockCheck::kRepairedUnsure)
              ++blocks_failed;
            if (block_is_header) judge_header(result);
            if (check == QamBlockCheck::kFailed && touched && !block_is_header)
              spoil_qam_block(block);
          }
          header_start.reset();
          for (int l = 0; l < kChannels; ++l) {
            QamEqualiser& e = equaliser[l];
            if (keep)
              e.keep_block();
            else
              e.drop_block();
            // The misfit the whitener learnt was the old equaliser's: it learns anew.
            if (e.settle()) metric[l] = Whitener{};
          }
        }
        break;
      }
    }
    // The plain misfit of what was decided: on image data it teaches each channel's whitener
    // what the noise looks like.
    std::array<QamWindow, kChannels> misfit;
    float best_cost = 0;
    for (int l = 0; l < kChannels; ++l) {
      const Track& t = track[l];
      const QamWindow& shape = tpl.window[t.prev_class][cls[l]];
      for (int i = 0; i < kQamCycleFrames; ++i)
        misfit[l][i] = u[l][i] - shape[i] - tpl.carry[i] * t.state;
      best_cost += energy(misfit[l]);
    }
    // Judged whitened: noise far from the carrier's band can make a plain misfit as large as
    // a small cycle's energy, which would look like a loss.
    const bool bad = alone_cost(cls[0], cls[1]) >
                     kBadMisfit * (whitened_expected(0, cls[0]) + whitened_expected(1, cls[1]));
    if (bad) {
      if (bad_run++ == 0) bad_from = cycle;
      if (part != BlockPart::kGap || kind != QamCycleKind::kGap) touched = true;
      // The long gap after the header is no closing gap, and one noisy cycle is no loss.
      if (kind == QamCycleKind::kGap && gap_cycles > kQamClosingGapCycles &&
          block_pitch != kHeaderPitch && bad_run >= kLossCycles) {
        end_transmission();
        return;
      }
      for (int l = 0; l < kChannels; ++l) track[l].noise = noise_before[l];
    } else {
      bad_run = 0;
      signal_power += energy(u[0]) + energy(u[1]);
      residual_power += best_cost;
      if (kind == QamCycleKind::kData)
        for (int l = 0; l < kChannels; ++l) picture.add_cycle(report_cycle(cls[l], misfit[l]));
    }
    for (int l = 0; l < kChannels; ++l) {
      Track& t = track[l];
      const QamWindow& shape = tpl.window[t.prev_class][cls[l]];
      if (kind == QamCycleKind::kData && !bad) metric[l].learn(before_misfit[l], misfit[l]);
      if (bad || !metric[l].usual(misfit[l]))
        before_misfit[l] = {};
      else
        before_misfit[l] = misfit[l];
      // A block's cycles teach the equaliser what the line sent; its last one is decided with
      // the check, after the block's cycles were kept or dropped.
      if (kind == QamCycleKind::kStartMark) equaliser[l].drop_block();
      if ((kind == QamCycleKind::kChannelInfo || kind == QamCycleKind::kData) &&
          part != BlockPart::kGap && !bad && equaliser[l].wants_cycle()) {
        if (!x_read[l]) heard_samples(l, t.position, x[l]);
        QamWindow target;
        for (int i = 0; i < kQamCycleFrames; ++i) target[i] = u[l][i] - misfit[l][i];
        QamEqualiser::Heard other;
        other_samples(l, t.position, other);
        equaliser[l].learn(x[l], other, target);
      }
      t.state = shape[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * t.state;
      t.prev_class = cls[l];
      t.gap_run = kind == QamCycleKind::kGap && !bad ? t.gap_run + 1 : 0;
      if (t.gap_run > kSettleGapCycles) follow_timing(t, tone_carrier[l]);  // of u[l]
      if (kind == QamCycleKind::kStartMark) {
        if (t.cycles_since > 0)
          t.step = std::clamp(
              t.step + kRateGain * t.gap_correction / static_cast<double>(t.cycles_since),
              kQamCycleFrames * (1 - kMostClockOffset), kQamCycleFrames * (1 + kMostClockOffset));
        t.gap_correction = 0;
        t.cycles_since = 0;
        // The level moved (a fade, a hand on the volume): the gap before the block says how
        // far; within the noise of its estimate the gain stays as it was.
        if (t.gap_level_cycles >= kLevelCycles) {
          const double level = t.gap_level / t.gap_level_cycles;
          if (std::abs(level - 1) > kLevelDrift && level > 1 / kLevelMost && level < kLevelMost)
            t.scale /= level;
        }
        t.gap_level = 0;
        t.gap_level_cycles = 0;
      }
      ++t.cycles_since;
      t.position += t.step;
    }
    ++cycle;
    if (kind == QamCycleKind::kData && part == BlockPart::kGap) emitted_block_end = cycle;
    if (bad && kind == QamCycleKind::kGap) {
      // Given out once a good cycle follows; dropped with the rest if the signal is lost.
      ++held_gap;
    } else {
      if (!bad)
        last_frame = static_cast<std::int64_t>(std::max(track[0].position, track[1].position)) - 1;
      for (; held_gap > 0; --held_gap) emit(QamCycleKind::kGap, 0, 0);
      if (block.empty())
        emit(kind, cls[0], cls[1]);
      else if (part == BlockPart::kGap)
        release_block();
      if (kind == QamCycleKind::kGap && cut_off()) {
        end_cut_off();
        return;
      }
      // The closing gap follows the last image block: a gap as long is the next
      // transmission's.
      if (kind == QamCycleKind::kGap && header_seen && !block_is_header &&
          gap_cycles >= kQamClosingGapCycles) {
        end_values(zero_fill_last);
        if (!zero_fill_last) end_here(std::min(track[0].position, track[1].position));
        return;
      }
    }
    if (bad_run >= kLossCycles) {
      if (part == BlockPart::kData) {
        enter_lost(abandon_block());
        return;
      }
      // A header that failed after a gap the recording cut, with no whole header gap after
      // it, was an image block: the recording starts inside the transmission. Where the next
      // block starts is open, as after a block not heard.
      if (block_pitch == kHeaderPitch && header_result.check == QamBlockCheck::kFailed &&
          opening_cut && bad_from - emitted_block_end < kQamHeaderGapCycles - kMovedCycles) {
        header_missed = true;
        block_pitch = kOpenPitch;
      }
      enter_lost(cycle - held_gap);
      return;
    }
  }
}

// The header block failed its check as decided: when an equaliser fitted on its own
// decisions explains it clearly better, the receiver goes back to its first data cycle and
// decides it again through that equaliser. Only the input kept since stays as it is.
bool QamReceiver::State::retry_header() {
  if (!header_start) return false;
  std::array<QamEqualiser, kChannels> fitted = equaliser;
  bool changed = false;
  for (QamEqualiser& e : fitted) changed = e.fit_block() || changed;
  if (!changed) return false;
  State again = *header_start;
  again.raw = std::move(raw);
  again.base = base;
  again.frames = frames;
  again.finished = finished;
  again.peak = peak;
  again.peak_done = peak_done;
  again.equaliser = fitted;
  again.header_start.reset();
  again.header_retries = header_retries + 1;
  *this = std::move(again);
  return true;
}

// The signal is lost inside a block: the cycles it still lacks go out unheard, so that the
// block keeps its length and fails its CRC.
std::int64_t QamReceiver::State::abandon_block() {
  for (QamEqualiser& e : equaliser) e.drop_block();
  int length = kQamFillBlockDataCycles;
  if (block.empty()) {
    for (; block_cycle < length; ++block_cycle)
      emit(QamCycleKind::kData, kUnheardFillCycles[block_cycle][0],
           kUnheardFillCycles[block_cycle][1]);
  } else {
    length = block_is_header ? kQamHeaderDataCycles : kQamDataBlockDataCycles;
    const std::vector<QamDataCycle>& unheard = unheard_data_cycles();
    while (std::ssize(block) < length) block.push_back(unheard[block.size()]);
    if (block_is_header) {
      std::vector<QamDataCycle> heard_part = block;
      judge_header(check_qam_block(heard_part, true, false));
    } else {
      spoil_qam_block(block);
    }
    ++blocks_failed;
    release_block();
  }
  part = BlockPart::kGap;
  zero_fill_last = false;
  gap_cycles = 0;
  emitted_block_end = block_start + kQamBlockHeadCycles + length;
  return emitted_block_end;
}

void QamReceiver::State::enter_lost(std::int64_t emitted, bool in_closing_gap_ends) {
  // Past the gap between two image blocks the closing gap has begun: no block follows.
  heard_frame = frame_of_cycle(bad_from);
  loss_frame = heard_frame;
  if (in_closing_gap_ends && header_seen && block_pitch != kHeaderPitch &&
      gap_cycles - held_gap > kQamBlockGapCycles + kMarkSlack) {
    if (tone_began_in_block()) {
      end_cut_off();
      return;
    }
    end_transmission();
    end_here(heard_frame);
    return;
  }
  stage = Stage::kLost;
  loss_start = bad_from;
  emitted_to = emitted;
  held_gap = 0;
  bad_run = 0;
  gaps_heard = 0;
  touched = false;
}

// Whether both channels carry the gap's steady tone at about the gain known, on any grid: the
// carrier's share of the window's energy and its size tell, not its phase.
bool QamReceiver::State::gap_heard(const std::array<QamWindow, kChannels>& u) const {
  const double size = std::abs(qam_templates().gap_phasor);
  for (const QamWindow& w : u) {
    double e = 0;
    const Complex z = carrier_of(w, &e);
    const double ratio = std::abs(z) / size;
    if (std::norm(z) < kTonePurity * 4 * e || ratio < 0.5 || ratio > 2) return false;
  }
  return true;
}

// Follows the run of windows that carry one steady tone on both channels, whatever its grid
// and level: the cycle is pure and its carrier stays where the last one's was.
void QamReceiver::State::note_tone(const std::array<QamWindow, kChannels>& u) {
  bool pure = true, same = true;
  const std::int64_t in_gap = cycle - emitted_block_end;
  if (in_gap == 0) gap_tone_heard = 0;
  if (in_gap == gap_tone_heard && gap_tone_heard < kGapWatchCycles) ++gap_tone_heard;
  for (int l = 0; l < kChannels; ++l) {
    double e = 0;
    const Complex z = carrier_of(u[l], &e);
    pure = pure && e > 0 && std::norm(z) >= kTonePurity * 4 * e;
    same = same && std::norm(z - tone_carrier[l]) <= kGapDeviation * std::norm(tone_carrier[l]);
    tone_carrier[l] = z;
    // As on the grid the gap began with: the timing follows a new tone's grid within cycles.
    // A block given up early ends in cycles still to come: before them there is no gap yet.
    if (in_gap >= 0 && in_gap == gap_tone_heard - 1)
      gap_tone[static_cast<std::size_t>(in_gap)][l] =
          z * std::polar(1.0, -std::numbers::pi * track[l].gap_correction / 4);
  }
  if (!pure)
    tone_from = cycle + 1;
  else if (!same)
    tone_from = cycle;
  if (in_gap == kGapWatchCycles - 1 && gap_tone_heard == kGapWatchCycles)
    gap_cut = tone_change_in_gap();
  else if (in_gap == 0)
    gap_cut = 0;
}

// Where in the gap after an image block, watched whole, the tone changed for good to another
// steady one, on either channel: the first cycle of the new tone (the one before it may hold
// the change), or 0.
std::int64_t QamReceiver::State::tone_change_in_gap() const {
  if (!header_seen || block_is_header || tone_from > emitted_block_end + kQamBlockGapCycles)
    return 0;
  // Sums of the carrier and of its squared size from the gap's first cycle on.
  std::array<std::array<Complex, kGapWatchCycles + 1>, kChannels> sum{};
  std::array<std::array<double, kGapWatchCycles + 1>, kChannels> power{};
  for (int l = 0; l < kChannels; ++l)
    for (int i = 0; i < kGapWatchCycles; ++i) {
      sum[l][i + 1] = sum[l][i] + gap_tone[i][l];
      power[l][i + 1] = power[l][i] + std::norm(gap_tone[i][l]);
    }
  // Mean and spread around it of the cycles from a to b.
  const auto part = [&](int l, int a, int b, double* spread) {
    const double n = b - a;
    const Complex mean = (sum[l][b] - sum[l][a]) / n;
    *spread = (power[l][b] - power[l][a]) / n - std::norm(mean);
    return mean;
  };
  // The split that leaves the least spread within its two parts, both channels together
  // (the mixed cycle before the new tone left out), must show the change.
  int best = 0;
  double least = std::numeric_limits<double>::max();
  for (int k = std::max<int>(kSettleGapCycles + 3, static_cast<int>(tone_from - emitted_block_end));
       k <= kQamBlockGapCycles; ++k) {
    double spread = 0;
    for (int l = 0; l < kChannels; ++l) {
      double before = 0, after = 0;
      part(l, kSettleGapCycles, k - 1, &before);
      part(l, k, kGapWatchCycles, &after);
      spread += before * (k - 1 - kSettleGapCycles) + after * (kGapWatchCycles - k);
    }
    if (spread < least) {
      least = spread;
      best = k;
    }
  }
  if (best == 0) return 0;
  bool changed = false;
  for (int l = 0; l < kChannels; ++l) {
    double spread_before = 0, spread_after = 0;
    const Complex before = part(l, kSettleGapCycles, best - 1, &spread_before);
    const Complex after = part(l, best, kGapWatchCycles, &spread_after);
    if (spread_before > kCutSpread * std::norm(before) ||
        spread_after > kCutSpread * std::norm(after))
      return 0;
    changed = changed || std::norm(after - before) > kCutJump * std::norm(before);
  }
  return changed ? best : 0;
}

// Whether the steady tone heard now began inside the last image block, before its last two
// data cycles: a data block's CRC tail and a fill block's value never let its own gap tone
// join those two.
bool QamReceiver::State::tone_began_in_block() const {
  return header_seen && !block_is_header && tone_from > block_start &&
         tone_from <= emitted_block_end - 2;
}

// The recording of this transmission stopped inside its last image block or the gap after it
// and the next one's opening gap came at once: the tone went on past every place the next
// start mark could come.
bool QamReceiver::State::cut_off() const {
  return (tone_began_in_block() || gap_cut > 0) && cycle - emitted_block_end >= kGapWatchCycles;
}

// Ends where the next one's tone began, a cycle early: the cut falls in the cycle before it,
// and the next transmission's first cycle may not look steady yet.
void QamReceiver::State::end_cut_off() {
  const std::int64_t from = tone_began_in_block() ? tone_from : emitted_block_end + gap_cut;
  end_transmission();
  end_here(frame_of_cycle(from - 2));
  last_frame = std::min(last_frame, end_frame - 1);
}

// Looks for a start mark near the timing's position: two gap cycles, the mark, the channel
// info and the marker of a data or fill block, at a gain of its own on each channel. Found,
// the tracks take its grid and gain.
bool QamReceiver::State::find_start_mark(int reach, bool data_only) {
  constexpr int kSpan = 5;  // cycles fitted; the mark is the third
  using Expected = std::array<QamWindow, kSpan>;
  // By logical channel and kind of block (data, fill).
  static const std::array<std::array<Expected, 2>, kChannels> expected = [] {
    const QamTemplates& tpl = qam_templates();
    std::array<std::array<Expected, 2>, kChannels> e{};
    for (int l = 0; l < kChannels; ++l)
      for (int fill = 0; fill < 2; ++fill) {
        const int marker = (fill ? kFillMarker : kDataMarker) >> (l * kQamSymbolBits);
        const std::array<int, kSpan> classes = {
            kQamGapClass, kQamGapClass, kQamStartMarkClass,
            l ? kQamChannelInfoRightSymbol : kQamChannelInfoLeftSymbol, marker & kQamSymbolMask};
        float state = tpl.gap_state;
        int prev = kQamGapClass;
        for (int j = 0; j < kSpan; ++j) {
          const QamWindow& shape = tpl.window[prev][classes[j]];
          for (int i = 0; i < kQamCycleFrames; ++i)
            e[l][fill][j][i] = shape[i] + tpl.carry[i] * state;
          state = shape[kQamCycleFrames - 1] + tpl.carry[kQamCycleFrames - 1] * state;
          prev = classes[j];
        }
      }
    return e;
  }();

  std::array<double, kChannels> found{}, gain{};
  for (int l = 0; l < kChannels; ++l) {
    const Track& t = track[l];
    // The share of the fit's energy left over, and the gain, at delta frames off the timing.
    auto misfit = [&](double delta, double* g) {
      Expected u;
      for (int j = 0; j < kSpan; ++j) window(t, t.position + (j - 2) * t.step + delta, u[j]);
      double best = std::numeric_limits<double>::max();
      for (int fill = 0; fill < (data_only ? 1 : 2); ++fill) {
        const Expected& e = expected[l][static_cast<std::size_t>(fill)];
        double ue = 0, ee = 0, uu = 0;
        for (int j = 0; j < kSpan; ++j)
          for (int i = 0; i < kQamCycleFrames; ++i) {
            ue += double{u[j][i]} * e[j][i];
            ee += double{e[j][i]} * e[j][i];
            uu += double{u[j][i]} * u[j][i];
          }
        if (ue <= 0) continue;  // no inverted line after a loss
        const double share = (uu - ue * ue / ee) / (ue * ue / ee);
        if (share < best) {
          best = share;
          *g = ue / ee;
        }
      }
      return best;
    };
    double best = std::numeric_limits<double>::max(), at = 0, g = 1;
    auto try_at = [&](double delta) {
      double dg = 1;
      const double m = misfit(delta, &dg);
      if (m < best) {
        best = m;
        at = delta;
        g = dg;
      }
    };
    for (int d = -reach; d <= reach; ++d) try_at(d);
    if (best > 4 * kResyncMisfit) return false;  // no mark near: spare the fine steps
    const double coarse = at;
    for (int k = -kResyncSteps + 1; k < kResyncSteps; ++k)
      try_at(coarse + static_cast<double>(k) / kResyncSteps);
    if (best > kResyncMisfit) return false;
    found[l] = t.position + at;
    gain[l] = g;
  }
  for (int l = 0; l < kChannels; ++l) {
    Track& t = track[l];
    t.position = found[l] + t.step;  // the channel info follows
    t.scale /= gain[l];
    t.prev_class = kQamStartMarkClass;
    t.state = state_after_start_mark();
    t.gap_run = 0;
    t.gap_correction = 0;
    t.cycles_since = 0;
    t.gap_level = 0;
    t.gap_level_cycles = 0;
  }
  return true;
}

// Whether the recording plays the stretch from frame at a second time lag frames on, as a
// capture glitch that repeats a buffer does: 1 yes, 0 no, -1 it cannot tell (a steady gap
// tone repeats every cycle, and the stretch may be gone from the samples kept).
int QamReceiver::State::played_twice(double at, double lag) const {
  constexpr int kProbe = 8 * kQamCycleFrames;
  const auto from = static_cast<std::int64_t>(std::floor(at));
  const auto lag_frames = static_cast<std::int64_t>(std::llround(lag));
  if (lag_frames <= kQamCycleFrames || lag_frames > kRepeatReach - kProbe ||
      from - lag_frames - 2 < base || from + kProbe > frames)
    return -1;
  const auto apart = [&](int c, std::int64_t by) {
    double d = 0;
    for (std::int64_t i = from; i < from + kProbe; ++i) {
      const double v = sample(c, i) - sample(c, i - by);
      d += v * v;
    }
    return d;
  };
  bool twice = true;
  for (const Track& t : track) {
    double power = 0;
    for (std::int64_t i = from; i < from + kProbe; ++i)
      power += sample(t.source, i) * sample(t.source, i);
    // Silence and a steady tone tell nothing.
    if (power < kProbe || apart(t.source, kQamCycleFrames) < kRepeatMatch * power) return -1;
    double least = std::numeric_limits<double>::max();
    for (std::int64_t by = lag_frames - 2; by <= lag_frames + 2; ++by)
      least = std::min(least, apart(t.source, by));
    twice = twice && least < kRepeatMatch * power;
  }
  return twice ? 1 : 0;
}

// The blocks the loss took, from the cycle start on, in the line's order as far as it is known
// (data blocks first): gap cycles up to each one's start, then its head and its unheard data
// cycles. A block of open kind given out as a data block may reach past where the next one
// starts: a gap follows each all the same, so that the decoder tells them apart.
void QamReceiver::State::emit_unheard_blocks(std::int64_t start, std::int64_t data,
                                             std::int64_t fill) {
  blocks_failed += data;
  std::int64_t free_from = emitted_block_end + kQamBlockGapCycles;
  auto gap_to = [&](std::int64_t c) {
    for (c = std::max(c, free_from); emitted_to < c; ++emitted_to) emit(QamCycleKind::kGap, 0, 0);
  };
  for (std::int64_t k = 0; k < data + fill; ++k) {
    gap_to(start);
    emit(QamCycleKind::kStartMark, 0, 0);
    emit(QamCycleKind::kChannelInfo, 0, 0);
    if (k < data) {
      for (const QamDataCycle& c : unheard_data_cycles())
        emit(QamCycleKind::kData, c[0].symbol, c[1].symbol);
      emitted_to += kQamDataBlockCycles;
      start += kDataPitch;
    } else {
      for (const auto& c : kUnheardFillCycles) emit(QamCycleKind::kData, c[0], c[1]);
      emitted_to += kQamFillBlockCycles;
      start += kFillPitch;
    }
    free_from = emitted_to + kQamBlockGapCycles;
  }
  gap_to(start);
}

// Lost: the timing goes on cycle by cycle; wherever a block can start, and after every two
// gap cycles heard (a capture glitch may have moved the grid by whole cycles), a start mark
// is looked for. One found off the block lengths is taken for the nearest block start, and
// only before a data block: a fill block is short enough for a repeated buffer to hold it
// twice, and the copy would push every later block one place on.
void QamReceiver::State::decode_lost() {
  const std::int64_t end = available_end();
  while (stage == Stage::kLost) {
    if (timing_lost()) return;
    const double reach = std::max(track[0].position, track[1].position);
    if (static_cast<std::int64_t>(reach) + 4 * kQamCycleFrames + kResyncReach + kTaps > end) return;
    if ((finished && static_cast<std::int64_t>(std::min(track[0].position, track[1].position)) >
                         frames + kQamCycleFrames)) {
      end_transmission();
      return;
    }
    std::array<QamWindow, kChannels> u;
    for (int l = 0; l < kChannels; ++l) window(track[l], track[l].position, u[l]);
    note_tone(u);
    if (cut_off()) {
      end_cut_off();
      return;
    }
    const bool heard = gap_heard(u);
    if (heard) {
      loss_start = cycle;
      heard_frame = frame_of_cycle(cycle);
    }
    // Lost for long, or a gap tone longer than any inside a transmission, which only the
    // next one's opening gap holds: this one ended where the signal was last heard as its.
    if (cycle - loss_start > kLossLimitCycles) {
      end_transmission();
      end_here(heard_frame);
      return;
    }
    if (gaps_heard >= kNextGapBlocks) {
      end_transmission();
      end_here(frame_of_cycle(cycle - gaps_heard));
      return;
    }
    const std::int64_t span = cycle - block_start - block_pitch;
    std::int64_t data = 0, fill = 0;
    std::int64_t miss = blocks_in(span, &data, &fill);
    // The gap after the header holds no block: a mark a glitch moved is the first block's.
    const bool header_gap = block_pitch == kHeaderPitch && span > 0 && span <= kMostShiftCycles;
    if (header_gap) {
      data = fill = 0;
      miss = span;
    }
    // A block of open kind is one of those counted.
    const bool open = block_pitch == kOpenPitch;
    // Off the block lengths a mark is looked for only where the search at a block start
    // would not reach it.
    bool far = miss != 0;
    for (std::int64_t k = -kFarCycles; k <= kFarCycles && far && !header_gap; ++k)
      far = !whole_blocks(span + k);
    const double reckoned = track[0].position;
    if ((!open || data + fill > 0) && (miss == 0 || (far && gaps_heard >= 2)) &&
        find_start_mark(miss == 0 ? kResyncReach : kFreeReach, miss != 0)) {
      // A mark a short fault moved may lie a data block's length either way from where it
      // came late (frames played twice) or early (frames lost): the recording tells which.
      if (miss != 0 && !open && !header_gap) {
        const double moved = track[0].position - track[0].step - reckoned;
        // The blocks between as the nearest fit has them, a fill or a data block fewer, or
        // none (-1: the mark of the block the loss began in came again): the first whose
        // mark the frames played twice would have made that late.
        struct Fit {
          std::int64_t data, fill;
        };
        const std::array<Fit, 4> fits = {
            {{data, fill}, {data, fill - 1}, {data - 1, fill}, {-1, 0}}};
        const auto late_of = [&](const Fit& f) {
          return f.data < 0 ? span + block_pitch : span - f.data * kDataPitch - f.fill * kFillPitch;
        };
        // Looked for just after the loss began (past the cycles the glitch spoilt) and after
        // the found mark's first data cycle: a copy that began in a gap shows only there.
        const auto twice = [&](std::int64_t late) {
          const double lag = moved + static_cast<double>(late) * track[0].step;
          const int after_loss = played_twice(loss_frame + 2 * kQamCycleFrames, lag);
          const int after_mark = played_twice(track[0].position + 2 * track[0].step, lag);
          return after_loss == 1 || after_mark == 1 ? 1 : std::max(after_loss, after_mark);
        };
        const auto taken = std::find_if(fits.begin(), fits.end(), [&](const Fit& f) {
          const std::int64_t late = late_of(f);
          return (f.data >= 0 || (data <= 1 && fill <= 1)) && f.fill >= 0 && late > 0 &&
                 late <= kMostShiftCycles && twice(late) == 1;
        });
        const std::int64_t late = late_of(fits[0]);
        if (taken != fits.end() && taken->data < 0) {
          // The next mark is looked for on the grid of the one played twice.
          cycle = block_start + 1;
          gaps_heard = 0;
          loss_start = cycle;
          continue;
        }
        if (taken != fits.end()) {
          data = taken->data;
          fill = taken->fill;
        } else if (late > 0 && kDataPitch - late <= kMostShiftCycles && twice(late) == 0) {
          // Late, and nothing played twice: frames were lost, and the mark is a block's.
          ++data;
        }
      }
      cycle = block_start + block_pitch + data * kDataPitch + fill * kFillPitch;
      std::int64_t next = block_start + block_pitch;
      if (open && data > 0) {
        --data;
        next += kDataPitch;
      } else if (open) {
        --fill;
        next += kFillPitch;
      }
      emit_unheard_blocks(next, data, fill);
      emit(QamCycleKind::kStartMark, 0, 0);
      block_start = cycle++;
      part = BlockPart::kChannelInfo;
      before_misfit = {};
      stage = Stage::kLocked;
      return;
    }
    gaps_heard = heard ? gaps_heard + 1 : 0;
    for (Track& t : track) t.position += t.step;
    ++cycle;
  }
}

void QamReceiver::State::decode_padding() {
  const std::int64_t end = available_end();
  while (stage == Stage::kPadding) {
    if (timing_lost()) return;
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
  if (stage == Stage::kLocked || stage == Stage::kLost || stage == Stage::kPadding)
    keep =
        std::min(keep, static_cast<std::int64_t>(std::min(track[0].position, track[1].position)) -
                           kKeepFrames);
  // Lost: what came before the loss tells a stretch played twice from one lost.
  if (stage == Stage::kLost)
    keep = std::min(keep, static_cast<std::int64_t>(loss_frame) - kRepeatReach);
  const std::int64_t drop = keep - base;
  if (drop < 4 * kKeepFrames) return;  // move memory only now and then
  for (std::vector<float>& r : raw)
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(drop));
  base += drop;
}

void QamReceiver::State::process() {
  search_blocks();
  for (;;) {
    if (stage == Stage::kLocked) decode_cycles();
    if (stage != Stage::kLost) break;
    decode_lost();
    if (stage != Stage::kLocked) break;
  }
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

QamReceiver::QamReceiver(Repair repair) : state_(std::make_unique<State>()) {
  state_->repair = repair == Repair::kOn;
}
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
  if (s.stage == Stage::kLocked || s.stage == Stage::kLost) s.end_transmission();
  s.stage = Stage::kDone;
}

const std::vector<std::uint8_t>& QamReceiver::values() const { return state_->values; }

std::span<const RepairedBlock> QamReceiver::repaired() const { return state_->repaired; }

bool QamReceiver::ended() const { return state_->ended; }

std::int64_t QamReceiver::end_frame() const {
  const State& s = *state_;
  return s.ended ? s.end_frame : s.frames;
}

Gauges QamReceiver::gauges() const {
  const State& s = *state_;
  Gauges g;
  g.signal = s.signal_power;
  g.residual = s.residual_power;
  if (s.stage != Stage::kSearch && s.stage != Stage::kGap)
    g.clock_ppm = ((s.track[0].step + s.track[1].step) / (2 * kQamCycleFrames) - 1) * 1e6;
  g.blocks_good = s.blocks_held;
  g.blocks_repaired = s.blocks_repaired;
  g.blocks_bad = s.blocks_failed;
  return g;
}

const ReportPage& QamReceiver::picture() const { return state_->picture; }

Heard QamReceiver::heard() const {
  const State& s = *state_;
  Heard h;
  h.kind = LineKind::kQam;
  h.first_frame = s.tone_start;
  h.last_frame = s.stage == Stage::kSearch ? 0 : std::min(s.last_frame, s.frames);
  h.level_dbfs = s.peak > 0 ? 20 * std::log10(s.peak) : -200;
  // The figures stay numbers whatever the cycles held: with no signal heard the SNR is floored
  // at -99 dB, and timing that was lost gives a clock offset of 0.
  h.snr_db = s.residual_power > 0
                 ? std::max(10 * std::log10(s.signal_power / s.residual_power), -99.0)
                 : 99;
  h.clock_ppm = s.stage == Stage::kSearch || s.stage == Stage::kGap
                    ? 0
                    : ((s.track[0].step + s.track[1].step) / (2 * kQamCycleFrames) - 1) * 1e6;
  if (!std::isfinite(h.clock_ppm)) h.clock_ppm = 0;
  h.inverted = s.inverted;
  h.swapped = s.swapped;
  h.header_failed = s.header_result.check == QamBlockCheck::kFailed;
  h.header_crc_sent = s.header_result.crc_sent;
  h.header_crc_computed = s.header_result.crc_computed;
  h.channels_alike = s.header_alike;
  h.header_missed = s.header_missed;
  return h;
}

}  // namespace tavik::listen
