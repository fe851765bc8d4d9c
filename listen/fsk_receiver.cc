// FSK receiver. The half-waves are found on the audio itself and handed to the decoder's
// demodulator as their ideal lengths, so it builds the very stream it builds from a clean
// signal.
//
// Front end, per sample: a DC blocker, a sum over three samples (it keeps a third of white
// noise's power and, being symmetric, moves every crossing by the same delay), a peak envelope
// (instant attack, slow release) and a short mean of the magnitude that says whether the line
// signal is there at all. The crossing detector runs kLookahead samples behind the input, so the
// envelope already knows the first cycle of a signal when the detector reaches it, and the presence
// test can look a little ahead of each crossing.
//
// A crossing is armed by passing the opposite threshold (hysteresis at a fraction of the
// envelope) and timed at the zero crossing before it, interpolated between samples. The time
// between two crossings is a half-wave, about 5 samples (half a 1 bit) or 10 (half a 0 bit)
// times the measured clock. A pulse too short for either is noise that split a half-wave: it
// and the pulse after it join the half-wave before. One as long as three that dipped below
// zero inside is a cycle whose crossings were lost, taken apart again. A run of signal counts
// once sixteen half-waves in a row lie near the two lengths, which noise does not do.
//
// The crossings find the runs of signal, the clock and the polarity; the bits come from a
// segmentation of the samples themselves into whole cycles (see kSegmentRing), which a codec's
// ringing or a lost crossing does not lead astray. A bit is a positive half-wave and the
// negative one after it, so the polarity must be known before the first bit is fed. A long
// half-wave after a short one starts a 0 bit, and one before a short one ends it: from the
// first long half-wave after a run of short ones, each such change of length votes for a
// sign, until one sign leads by enough votes (noise that joins two short half-waves into one
// long one casts a vote for each sign). Until then both polarities are segmented and their
// cycles held, bounded. Each cycle is handed over as two ideal halves.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include "decoder/fsk_demod.h"
#include "listen/fsk_frames.h"
#include "listen/fsk_repair.h"
#include "listen/receiver.h"
#include "listen/stream_output.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"

namespace tavik::listen {

namespace {

constexpr int kRing = 64;  // power of two
constexpr int kLookahead = 32;
constexpr int kPresenceAhead = 8;  // the presence test reads the mean this far past a crossing
static_assert(kPresenceAhead < kLookahead && kLookahead < kRing);

constexpr float kDcPole = 0.999f;             // corner near 7 Hz, far below 2205 Hz
constexpr float kEnvelopeRelease = 0.99985f;  // about -20 dB in 0.35 s
constexpr float kMeanWeight = 0.125f;
constexpr float kHysteresis = 0.15f;  // of the envelope
constexpr float kPresence = 0.15f;    // mean magnitude against the envelope
constexpr float kSilence = 1e-9f;     // no crossings in digital silence
constexpr float kNoDip = 1e9f;

constexpr std::uint32_t kShort = 5;  // ideal half-wave lengths, in samples at 44 100 Hz
constexpr std::uint32_t kLong = 10;
constexpr double kSplit = 7.5;      // short below, long from here, in clocked samples
constexpr double kGlitch = 2.5;     // below: a pulse of noise
constexpr double kMerged = 12.5;    // from here: a cycle inside lost its crossings
constexpr double kTooLong = 32.5;   // above: no line signal between the crossings
constexpr double kTolerance = 1.5;  // samples off an ideal length that still confirm a run
constexpr int kConfirm = 16;
constexpr double kClockWeight = 1.0 / 64;
constexpr double kClockLow = 0.9;  // the clock is followed within this range
constexpr double kClockHigh = 1.1;

// Short half-waves that must come before the long one that settles the polarity: the lead-in
// and every idle run are this long, a stray long half-wave in noise rarely is.
constexpr int kPolarityRun = 16;
// The lead of one sign's votes that settles it: the header frame's first bytes give as many.
constexpr int kPolarityLead = 16;
// Half-waves held while the polarity is open; a signal without any 0 bit goes on with the
// first half-wave taken as positive.
constexpr std::size_t kPendingLimit = std::size_t{1} << 16;

// The end of a transmission. Its line closes with an idle run after the CRC table frame, of
// which the demodulator gives one byte less than was sent: the last bit's second half-wave
// ends at no crossing. A later one (the next transmission played right after) would finish
// it, so the transmission ends one idle byte after its last value. Without any signal for
// kLostSamples it ends where the signal was last: a drop-out of up to a second inside a
// transmission is bridged.
constexpr int kClosingIdleValues = kFskLeadOutIdleBytes - 1;
constexpr double kIdleByteSamples = 8 * kFskBit1Samples;
constexpr std::int64_t kLostSamples = 48510;  // 1.1 s
// No transmission the encoder writes holds more values than the largest image's frames, idle
// runs and lead-in twice over. Past that nothing is repaired and what the repair would hold
// is let go: a line signal that never ends must not hold a byte for every bit it carried.
constexpr std::int64_t kMostRepairValues =
    2 * (kFskLeadInIdleBytes + kFskHeaderLineBytes + kFskHeaderIdleBytes +
         static_cast<std::int64_t>(kFskMaxImageBytes / kBlockBytes) *
             (kFskDataLineBytes + kFskBlockIdleBytes) +
         kFskFrameStartBytes + 2 * kFskCrcTableEntries + kFskBlockOverheadBytes +
         kFskLeadOutIdleBytes);

// No idle run inside a transmission is this long; a lead-in is longer.
constexpr int kLongestIdleValues = kFskLeadOutIdleBytes + 100;
static_assert(kLongestIdleValues < kFskLeadInIdleBytes);
// The CRC table frame may itself end in idle-looking bytes (its sum, the high byte of its
// last entry); its sum tells how many, up to this.
constexpr int kMaxIdleTail = 3;
// The end is looked for between pieces of this many samples, so few samples past it are
// measured into what was heard.
constexpr std::size_t kEndPiece = 512;
// A crossing time lies this far past the first sample of the half-wave it starts: the
// three-sample sum centres a sample late, and a half-wave's last sample is a low one, so the
// zero falls three quarters of a sample before the next one.
constexpr double kCrossingDelay = 0.25;

// The bits themselves come from a segmentation of the samples into whole cycles: a Viterbi
// search over cycle boundaries, each cycle scored by its correlation with the ideal square
// cycle of its length. Lengths a sample off the clocked ideal follow the clock and cost a
// little; the decisions are taken kSegmentLag samples behind, where the survivors agree.
constexpr int kSegmentRing = 1024;  // power of two, room for the lag and a traceback
constexpr int kSegmentLag = 700;
constexpr int kSegmentEvery = 128;  // samples between two tracebacks, a power of two
static_assert(kSegmentLag + 2 * kSegmentEvery + 32 < kSegmentRing);
constexpr std::array<int, 6> kCycleLengths = {9, 10, 11, 19, 20, 21};
constexpr double kOffLengthCost = 0.5;  // per sample off the ideal, against the envelope
// Through lossy codecs the samples next to a crossing tell the two bits apart best: the first
// and last of each half-wave count this much.
constexpr double kEdgeWeight = 1.75;
constexpr int kShortestCycle = 9;
constexpr int kLongestCycle = 21;
constexpr double kCostClockStep = 2e-4;
constexpr int kBitSplit = 15;     // cycles from this length are 0 bits
constexpr int kLeastBridge = 5;   // samples
constexpr double kJoinGap = 400;  // samples between two runs taken as one
constexpr double kRunSlack = 3;   // samples a cycle may stick out of its run of signal
// Alternatives whose margin is at least this, against the envelope, are not kept for the
// repair: far surer than any the repair tries at the noise it can put right.
constexpr float kSure = 2.5f;

// A cycle the segmentation decided, with the run of signal it lies in.
struct Cycle {
  std::int64_t start;
  std::uint32_t run;
  std::uint8_t length;
  // For the repair: how much worse the best other reading of its samples scored, alone
  // (a 0 bit as two 1 bits) and with the cycle before it (merged, or the two bits the other
  // way round), against the envelope; kSure when there is none.
  FskEdit pair_edit = FskEdit::kMerge;
  float alone = kSure;
  float pair = kSure;
};

// A run of signal the crossings confirmed, in samples; ids count from 1.
struct Run {
  double start;
  double end;
  std::uint32_t id;
};

// The search for one polarity: the best score of a path of cycles that ends at each sample,
// and the length of that path's last cycle.
struct Segmenter {
  // Each entry stands twice, kSegmentRing apart, so the last entries always lie in one piece.
  std::array<double, 2 * kSegmentRing> score{};
  std::array<std::uint8_t, kSegmentRing> back{};
  std::int64_t decided = 0;      // end of the last cycle handed on
  std::vector<Cycle> held;       // decided while the polarity is open
  std::int64_t last_start = -1;  // of the last cycle handed on
  int last_length = 0;
};

struct HalfWave {
  double start = 0;
  double length = 0;
  float low = 0;  // lowest magnitude inside, on its own side of zero, against the envelope
  bool positive = false;
  bool run_start = false;
};

// The lengths within half a sample of the clocked ideal cost nothing, the others by how far
// they are off.
std::array<double, kCycleLengths.size()> length_costs(double clock) {
  std::array<double, kCycleLengths.size()> costs{};
  for (std::size_t i = 0; i < kCycleLengths.size(); ++i) {
    const double ideal = kCycleLengths[i] >= kBitSplit ? 2 * kLong : 2 * kShort;
    costs[i] = kOffLengthCost * std::max(0.0, std::fabs(kCycleLengths[i] - ideal * clock) - 0.5);
  }
  return costs;
}

}  // namespace

struct FskReceiver::State {
  StreamOutput output;
  FskDemodulator demod{output.data(), output.capacity()};
  std::vector<std::uint8_t> values;
  std::vector<FskLoss> losses;  // where a run of signal broke off; bytes: samples till finish
  double last_end = 0;          // of the last half-wave taken

  // Front end.
  float dc_in = 0;
  float dc_out = 0;
  float smooth1 = 0;
  float smooth2 = 0;
  float envelope = 0;
  float mean = 0;
  std::array<float, kRing> ring{};
  std::array<float, kRing> ring_mean{};
  std::array<float, kRing> ring_unsmoothed{};  // level and noise are taken before smoothing
  std::int64_t taken = 0;                      // samples fed

  // Crossing detector, at sample taken - kLookahead.
  std::int64_t at = 0;
  float previous = 0;
  bool positive = false;
  bool armed = false;  // a first crossing was seen
  double zero = 0;     // time of the last zero crossing towards the other sign
  bool in_run = false;
  double last_crossing = 0;
  bool run_start = false;

  // Half-wave assembly.
  HalfWave held;
  bool holding = false;
  bool merging = false;  // a glitch was joined: the next pulse joins too
  double clock = 1;
  bool accepted = false;
  std::array<HalfWave, kConfirm> candidates{};
  int candidate_count = 0;

  // Polarity.
  bool polarity_known = false;
  bool line_positive = true;  // the recording's sign of the line's positive half-waves
  int short_run = 0;
  int votes = 0;        // for the recording's positive sign, less those against
  bool voting = false;  // from the first long half-wave after a run of short ones
  bool last_long = false;
  bool last_positive = false;
  std::size_t pending = 0;  // half-waves heard while the polarity is open
  bool first_positive = true;

  // Segmentation into cycles: [0] takes the recording's positive half-waves as the line's,
  // [1] the negative ones; once the polarity is known only the line's one runs.
  // Running sums of the samples after the DC blocker, each entry twice as the scores. The
  // weighted sum of a half-wave [a, b) is opening[b] - closing[a]; both[n] is their sum.
  double running = 0;
  std::array<double, 2 * kSegmentRing> closing{};  // the sum to n less the weighted x[n]
  std::array<double, 2 * kSegmentRing> opening{};  // the sum to n plus the weighted x[n - 1]
  std::array<double, 2 * kSegmentRing> both{};
  std::array<Segmenter, 2> segmenters;
  std::array<double, kCycleLengths.size()> length_cost = length_costs(1);  // per envelope
  double cost_clock = 1;
  std::deque<Run> runs;
  std::uint32_t run_count = 0;
  std::uint32_t fed_run = 0;

  // For the repair, once the transmission is over.
  Repair repair = Repair::kOn;
  FskDecisions decisions;
  std::int64_t last_fed_stop = -1;  // the first sample after the last cycle fed
  std::vector<RepairedBlock> repaired;

  // What was heard.
  bool heard_any = false;
  double first_time = 0;
  std::int64_t last_present = 0;
  // The cycles handed on lie end to end: their lengths against the ideal ones give the clock,
  // which a codec's shifted crossings leave alone.
  std::int64_t cycle_samples = 0;
  std::int64_t cycle_ideal = 0;
  float inverse_envelope = 0;
  int since_crossing = 0;
  float interior_low = 0;  // of the half-wave so far, away from its ends, against the envelope
  double plateau_count = 0;
  double plateau_level = 0;  // magnitudes, for the level
  double plateau_sum = 0;    // magnitudes against the envelope, for the noise
  double plateau_squares = 0;
  bool finished = false;

  // The end of the transmission, from the bytes as they come: frames start with the start
  // byte after at least kIdleRunMin idle bytes, as the splitter has it.
  std::int32_t emitted = 0;    // bytes the demodulator gave
  double emitted_time = 0;     // when the newest one came whole
  std::int32_t looked_at = 0;  // bytes taken into the frame state; the newest may still change
  int idle_run = 0;            // idle bytes since the last other one
  int ones_run = 0;            // 1 bits fed since the last 0 bit
  bool start_byte = false;     // the last byte was a start byte after a long idle run
  int frames_seen = 0;
  std::uint8_t marker = 0;  // of the latest frame
  int frame_bytes = 0;      // after its marker, to its last byte that is not idle
  unsigned frame_sum = 0;   // of those bytes
  unsigned sum_before_last = 0;
  std::uint32_t last_four = 0;   // its last four bytes to the last other one, the newest lowest
  bool frame_open = false;       // its idle run is not yet long enough to close it
  std::int64_t blocks_good = 0;  // block frames closed whose sum holds, and fails
  std::int64_t blocks_bad = 0;
  std::array<double, 4> byte_times{};  // when the last few bytes came whole, by index
  std::int32_t last_other = -1;        // the latest byte that is not idle
  double last_other_time = 0;
  double last_zero_time = 0;        // where the latest 0 bit ended
  int closing_tail = 0;             // of the latest frame, once its idle run is long enough
  std::int32_t closing_value = -1;  // where the closing run of the latest frame came whole
  double closing_time = 0;
  std::int32_t resumed_value = 0;  // bytes before the signal last came back after a loss
  double resumed_time = 0;
  Heard heard_at_resume;
  double end_before_loss = 0;  // where the last cycle before the latest loss ended
  double last_fed_end = 0;     // of the last cycle fed
  bool ended = false;
  std::int64_t end_sample = 0;
  bool closed = false;  // ended on the bytes: what was heard is taken there
  bool cut_short = false;  // cut off before the CRC table came whole, once settled
  Heard heard_at_close;
  ReportPage picture;  // the half-wave lengths

  [[nodiscard]] Heard heard() const;
  void take(float x);
  void drain();
  // Makes the values final, once: the frames a loss reached are rebuilt in them.
  void settle();
  void look_for_end();
  void close_at(std::int32_t value_count, double sample);
  void take_byte(std::uint8_t v);
  void count_block();
  [[nodiscard]] int idle_tail() const;
  void detect(float mean_ahead);
  void crossing(double time, bool present, bool now_positive, float low);
  void end_run();
  void segment(double length, bool seg_positive, float low);
  void emit(const HalfWave& h);
  void take_merged(const HalfWave& h);
  void take_half_wave(const HalfWave& h);
  void deliver(bool is_long, bool positive, bool run_start);
  void settle_polarity(bool positive_sign);
  void extend_runs(const HalfWave& h);
  void segment_step(float x);
  void decide(std::int64_t horizon);
  void hand_on(int which, std::int64_t start, int length);
  [[nodiscard]] double score(int which, std::int64_t end, int length) const;
  void weigh(int which, Cycle& c) const;
  void feed_cycle(const Cycle& c);
  void put_bit(std::uint32_t half, double end);
  // Once settled, the values are final.
  void publish() {
    if (finished) return;
    output.copy_out(demod.byte_count(ended ? emitted : output.capacity()), values);
  }
};

inline void FskReceiver::State::take(float x) {
  const float d = x - dc_in + kDcPole * dc_out;
  dc_in = x;
  dc_out = d;
  const float y = d + smooth1 + smooth2;
  smooth2 = smooth1;
  smooth1 = d;
  const float magnitude = std::fabs(y);
  envelope = std::max(magnitude, envelope * kEnvelopeRelease);
  mean += (magnitude - mean) * kMeanWeight;
  const auto slot = static_cast<std::size_t>(taken & (kRing - 1));
  ring[slot] = y;
  ring_unsmoothed[slot] = d;
  ring_mean[slot] = mean;
  segment_step(d);
  ++taken;
  if (taken > kLookahead)
    detect(ring_mean[static_cast<std::size_t>((at + kPresenceAhead) & (kRing - 1))]);
}

inline void FskReceiver::State::detect(float mean_ahead) {
  const float v = ring[static_cast<std::size_t>(at & (kRing - 1))];
  const float h = kHysteresis * envelope + kSilence;
  const bool present = mean_ahead > kPresence * envelope;
  bool crossed = false;
  if (positive) {
    if (v < 0 && previous >= 0) zero = static_cast<double>(at - 1) + previous / (previous - v);
    if (v < -h) {
      positive = false;
      crossed = true;
    }
  } else {
    if ((v > 0 && previous <= 0) || (!armed && v < 0 && previous >= 0))
      zero = static_cast<double>(at - 1) + previous / (previous - v);
    if (v > h) {
      positive = true;
      crossed = true;
    } else if (!armed && v < -h) {
      // The very first half-wave counts whatever its sign: an inverted recording that starts
      // on the signal's first sample keeps its first bit.
      crossed = true;
    }
  }
  if (crossed) {
    armed = true;
    crossing(zero, present, positive, interior_low);
    inverse_envelope = 1.0f / (envelope + kSilence);
    since_crossing = 0;
    interior_low = kNoDip;
  } else if (in_run) {
    if (since_crossing >= 3) {
      const float w = ring[static_cast<std::size_t>((at - 2) & (kRing - 1))] * inverse_envelope;
      interior_low = std::min(interior_low, positive ? w : -w);
    }
    // Plateau samples, neither the first nor the last of their half-wave: their mean is the
    // level, their spread against it the noise.
    if (since_crossing >= 2 && present) {
      // The sum centres on the sample before its newest one.
      const double magnitude =
          std::fabs(ring_unsmoothed[static_cast<std::size_t>((at - 2) & (kRing - 1))]);
      const double u = magnitude * inverse_envelope;
      plateau_count += 1;
      plateau_level += magnitude;
      plateau_sum += u;
      plateau_squares += u * u;
    }
    if (accepted && present) last_present = at + kPresenceAhead;
  }
  ++since_crossing;
  previous = v;
  ++at;
}

void FskReceiver::State::crossing(double time, bool present, bool now_positive, float low) {
  if (!present) {
    end_run();
    return;
  }
  if (!in_run) {
    in_run = true;
    run_start = true;
    last_crossing = time;
    return;
  }
  const double length = time - last_crossing;
  last_crossing = time;
  // The half-wave that just ended had the sign before the crossing.
  segment(length, !now_positive, low);
}

void FskReceiver::State::end_run() {
  if (holding) emit(held);
  holding = false;
  merging = false;
  in_run = false;
}

void FskReceiver::State::segment(double length, bool seg_positive, float low) {
  if (merging) {
    held.length += length;
    held.low = std::min(held.low, low);
    merging = false;
    return;
  }
  if (length < kGlitch * clock) {
    if (holding) {
      held.length += length;
      merging = true;
    }
    return;
  }
  if (holding) emit(held);
  if (length > kTooLong * clock) {
    // A gap in the signal: what follows starts afresh.
    holding = false;
    run_start = true;
    return;
  }
  held = HalfWave{last_crossing - length, length, low, seg_positive, run_start};
  holding = true;
  run_start = false;
}

void FskReceiver::State::emit(const HalfWave& h) {
  if (h.length > kTooLong * clock) return;  // joined pulses that make no half-wave
  if (h.run_start) {
    accepted = false;
    candidate_count = 0;
  }
  if (!accepted) {
    // Noise between transmissions makes crossings too: a run counts from the first of
    // kConfirm half-waves that all lie near one of the two lengths.
    const double ideal = h.length >= kSplit * clock ? kLong : kShort;
    if (std::fabs(h.length - ideal * clock) > kTolerance) {
      candidate_count = 0;
      return;
    }
    candidates[candidate_count] = h;
    candidates[candidate_count].run_start = candidate_count == 0;
    if (++candidate_count < kConfirm) return;
    accepted = true;
    for (const HalfWave& c : candidates) take_half_wave(c);
    return;
  }
  // Ringing (a lossy codec at a low rate) can move a 0 bit's middle crossing by three
  // samples, as long as three short half-waves. Lost crossings leave a dip below zero
  // inside; a half-wave that stays on its side is one.
  if (h.length >= kMerged * clock && h.low <= 0) {
    take_merged(h);
    return;
  }
  take_half_wave(h);
}

void FskReceiver::State::take_merged(const HalfWave& h) {
  // A cycle too weak to reach the thresholds (a lossy codec weakens a 1-bit cycle next to
  // 0 bits) leaves three half-waves as one. The two halves of a bit are alike and a bit
  // starts on a positive half-wave, so the sign and the length, in short half-waves, tell
  // the three apart; taken apart, the bits stay in step.
  const long units = std::clamp(std::lround(h.length / (kShort * clock)), 3L, 6L);
  const bool starts_bit = h.positive == line_positive;
  std::array<std::uint32_t, 3> parts{};
  if (units == 3) {
    parts = {kShort, kShort, kShort};
  } else if (units == 6) {
    parts = {kLong, kLong, kLong};
  } else if (!polarity_known) {
    return;
  } else if (units == 4) {
    parts = starts_bit ? std::array{kShort, kShort, kLong} : std::array{kLong, kShort, kShort};
  } else {
    parts = starts_bit ? std::array{kLong, kLong, kShort} : std::array{kShort, kLong, kLong};
  }
  const double scale = h.length / static_cast<double>(parts[0] + parts[1] + parts[2]);
  double start = h.start;
  bool sign = h.positive;
  bool first = h.run_start;
  for (const std::uint32_t part : parts) {
    const double length = part * scale;
    take_half_wave(HalfWave{start, length, h.low, sign, first});
    start += length;
    sign = !sign;
    first = false;
  }
}

void FskReceiver::State::take_half_wave(const HalfWave& h) {
  const bool is_long = h.length >= kSplit * clock;
  clock += (h.length * (is_long ? 1.0 / kLong : 1.0 / kShort) - clock) * kClockWeight;
  clock = std::clamp(clock, kClockLow, kClockHigh);
  if (!heard_any) {
    heard_any = true;
    first_time = h.start;
  }
  picture.add_half_wave(h.length);
  last_end = h.start + h.length;
  extend_runs(h);
  deliver(is_long, h.positive, h.run_start);
}

void FskReceiver::State::deliver(bool is_long, bool positive, bool run_start) {
  if (polarity_known) return;
  if (pending++ == 0) first_positive = positive;
  if (run_start) {
    short_run = 0;
    votes = 0;
    voting = false;
  } else if (voting || (is_long && short_run >= kPolarityRun)) {
    voting = true;
    if (is_long != last_long) {
      // Short then long: the long one is the line's positive half; long then short: the long
      // one was its negative half.
      const bool says_positive = is_long ? positive : !last_positive;
      votes += says_positive ? 1 : -1;
    }
  }
  short_run = is_long ? 0 : short_run + 1;
  last_long = is_long;
  last_positive = positive;
  if (std::abs(votes) == kPolarityLead) {
    settle_polarity(votes > 0);
  } else if (pending >= kPendingLimit) {
    settle_polarity(first_positive);
  }
}

void FskReceiver::State::settle_polarity(bool positive_sign) {
  polarity_known = true;
  line_positive = positive_sign;
  for (const Cycle& c : segmenters[line_positive ? 0 : 1].held) feed_cycle(c);
  for (Segmenter& g : segmenters) g.held = {};
}

void FskReceiver::State::extend_runs(const HalfWave& h) {
  // The crossings are timed on the three-sample sum, a sample later than the segmentation's
  // samples.
  const double start = h.start - 1;
  // A run that starts right where the last one ended (a codec can leave a cycle the crossings
  // cannot follow) goes on as the same one: the segmentation kept its cycles in step.
  if (h.run_start && !runs.empty() && start - runs.back().end < kJoinGap) {
    runs.back().end = start + h.length;
  } else if (h.run_start || runs.empty()) {
    runs.push_back(Run{start, start + h.length, ++run_count});
  } else {
    runs.back().end = start + h.length;
  }
  // The costs move little with the clock; worked out again only when it has moved.
  if (std::fabs(clock - cost_clock) > kCostClockStep) {
    cost_clock = clock;
    length_cost = length_costs(clock);
  }
}

inline void FskReceiver::State::segment_step(float x) {
  constexpr std::int64_t kMask = kSegmentRing - 1;
  constexpr double kExtra = kEdgeWeight - 1;
  const std::int64_t end = taken + 1;
  const auto slot = static_cast<std::size_t>(end & kMask);
  const auto before = static_cast<std::size_t>(taken & kMask);
  // The sums up to the end and up to one sample before it; x is the sample between.
  const double sum_before = running;
  running += x;
  const double opening_end = running + kExtra * x;
  const double closing_before = sum_before - kExtra * x;
  const double both_before = opening[before + kSegmentRing] + closing_before;
  opening[slot] = opening[slot + kSegmentRing] = opening_end;
  closing[before] = closing[before + kSegmentRing] = closing_before;
  both[before] = both[before + kSegmentRing] = both_before;
  // [-n] is n samples before the end, whatever the ring's turn.
  const double* o = opening.data() + slot + kSegmentRing;
  const double* c = closing.data() + slot + kSegmentRing;
  const double* m = both.data() + slot + kSegmentRing;
  // A cycle's correlation with the square cycle of its length: its first half less its
  // second, the middle sample of an odd length counting for neither; the first and last
  // sample of each half count kEdgeWeight.
  std::array<double, kCycleLengths.size()> correlation{};
  for (std::size_t i = 0; i < kCycleLengths.size(); ++i) {
    const int length = kCycleLengths[i];
    const int half = length / 2;
    const double halves = length % 2 == 0 ? m[-half] : o[-half - 1] + c[-half];
    correlation[i] = halves - c[-length] - opening_end;
  }
  std::array<double, kCycleLengths.size()> cost{};
  for (std::size_t i = 0; i < kCycleLengths.size(); ++i) cost[i] = length_cost[i] * envelope;
  const auto step = [&](Segmenter& g, auto sign) {
    const double* v_at = g.score.data() + slot + kSegmentRing;
    // Without branches: which length wins changes from sample to sample.
    double best = -std::numeric_limits<double>::infinity();
    int best_length = 0;
    for (std::size_t i = 0; i < kCycleLengths.size(); ++i) {
      const int length = kCycleLengths[i];
      const double v = v_at[-length] + sign * correlation[i] - cost[i];
      const bool better = v > best;
      best_length = better ? length : best_length;
      best = better ? v : best;
    }
    g.score[slot] = best;
    g.score[slot + kSegmentRing] = best;
    g.back[slot] = static_cast<std::uint8_t>(best_length);
  };
  if (!polarity_known || line_positive) step(segmenters[0], 1.0);
  if (!polarity_known || !line_positive) step(segmenters[1], -1.0);
  if ((end & (kSegmentEvery - 1)) == 0) decide(end - kSegmentLag);
}

void FskReceiver::State::decide(std::int64_t horizon) {
  constexpr std::int64_t kMask = kSegmentRing - 1;
  const std::int64_t end = taken + 1;
  const int first = polarity_known ? (line_positive ? 0 : 1) : 0;
  const int last = polarity_known ? first : 1;
  std::int64_t decided = std::numeric_limits<std::int64_t>::max();
  for (int k = first; k <= last; ++k) {
    Segmenter& g = segmenters[static_cast<std::size_t>(k)];
    // The path from the best of the last samples a cycle long; its cycles up to the horizon
    // are taken, older ones agree with what was taken before.
    std::int64_t at_best = end;
    for (std::int64_t q = end - 1; q > end - kLongestCycle; --q)
      if (g.score[static_cast<std::size_t>(q & kMask)] >
          g.score[static_cast<std::size_t>(at_best & kMask)])
        at_best = q;
    std::array<std::int64_t, kSegmentRing / kShortestCycle + 2>
        chain;  // only what is written is read
    std::size_t n = 0;
    const std::int64_t floor = std::max(g.decided, end - kSegmentRing + kLongestCycle + 1);
    std::int64_t cur = at_best;
    while (cur > floor && n < chain.size()) {
      chain[n++] = cur;
      cur -= g.back[static_cast<std::size_t>(cur & kMask)];
    }
    for (std::size_t i = n; i-- > 0;) {
      if (chain[i] > horizon) break;
      std::int64_t start = i + 1 == n ? cur : chain[i + 1];
      // Where two paths a sample or two apart score alike, the best one can change sides: a
      // cycle that began before the decided end keeps its end and starts there, unless too
      // little of it is left to be one.
      if (start < g.decided) {
        start = g.decided;
        if (chain[i] - start < kLeastBridge) {
          g.decided = chain[i];
          continue;
        }
      }
      hand_on(k, start, static_cast<int>(chain[i] - start));
      g.last_start = start;
      g.last_length = static_cast<int>(chain[i] - start);
      g.decided = chain[i];
    }
    decided = std::min(decided, g.decided);
  }
  while (runs.size() > 1 && runs.front().end + kRunSlack < static_cast<double>(decided))
    runs.pop_front();
}

// The path score a cycle of length ending at end adds, as the segmentation counts it.
double FskReceiver::State::score(int which, std::int64_t end, int length) const {
  constexpr std::int64_t kMask = kSegmentRing - 1;
  const auto i = static_cast<std::size_t>(
      std::find(kCycleLengths.begin(), kCycleLengths.end(), length) - kCycleLengths.begin());
  if (i == kCycleLengths.size()) return -std::numeric_limits<double>::infinity();
  const auto slot = [&](std::int64_t n) { return static_cast<std::size_t>((end - n) & kMask); };
  const int half = length / 2;
  const double halves =
      length % 2 == 0 ? both[slot(half)] : opening[slot(half + 1)] + closing[slot(half)];
  const double correlation = halves - closing[slot(length)] - opening[slot(0)];
  return (which == 0 ? 1 : -1) * correlation - length_cost[i] * envelope;
}

// Scores the other readings of the cycle's samples, and of the last cycle's and its: their
// samples are still in the rings.
void FskReceiver::State::weigh(int which, Cycle& c) const {
  const Segmenter& g = segmenters[static_cast<std::size_t>(which)];
  const std::int64_t end = c.start + c.length;
  const double own = score(which, end, c.length);
  if (!std::isfinite(own)) return;
  const auto against = [&](double margin) {
    return static_cast<float>(std::clamp(margin / (envelope + kSilence), 0.0, double{kSure}));
  };
  const auto best_two = [&](std::int64_t from, int total, int first_low, int first_high) {
    double best = -std::numeric_limits<double>::infinity();
    for (int a = first_low; a <= first_high; ++a)
      best = std::max(best, score(which, from + a, a) + score(which, from + total, total - a));
    return best;
  };
  const bool is_long = c.length >= kBitSplit;
  if (is_long) c.alone = against(own - best_two(c.start, c.length, 9, 11));
  if (g.last_start < 0 || g.last_start + g.last_length != c.start) return;
  const bool last_long = g.last_length >= kBitSplit;
  const int total = g.last_length + c.length;
  const double both_own = score(which, c.start, g.last_length) + own;
  if (!is_long && !last_long) {
    c.pair_edit = FskEdit::kMerge;
    c.pair = against(both_own - score(which, end, total));
  } else if (is_long != last_long) {
    c.pair_edit = FskEdit::kSwap;
    // The long one first where the short one was, or the other way round.
    c.pair = against(both_own - (last_long ? best_two(g.last_start, total, 9, 11)
                                           : best_two(g.last_start, total, 19, 21)));
  }
}

void FskReceiver::State::hand_on(int which, std::int64_t start, int length) {
  // Only cycles inside a run of signal count; noise between runs makes cycles too.
  const auto s = static_cast<double>(start);
  for (const Run& r : runs) {
    if (s < r.start - kRunSlack) return;
    if (s + length > r.end + kRunSlack) continue;
    Cycle c{start, r.id, static_cast<std::uint8_t>(length)};
    weigh(which, c);
    if (polarity_known) {
      feed_cycle(c);
    } else {
      segmenters[static_cast<std::size_t>(which)].held.push_back(c);
    }
    return;
  }
}

void FskReceiver::State::feed_cycle(const Cycle& c) {
  // Timed as the crossings are, which the end of the transmission is measured by: a cycle
  // starts on its first sample, a crossing kCrossingDelay past it.
  const double start = static_cast<double>(c.start) + kCrossingDelay;
  const double end = start + c.length;
  // The other reading of a pair is of two cycles end to end.
  const bool adjacent = c.run == fed_run && c.start == last_fed_stop;
  last_fed_stop = c.start + c.length;
  if (c.run != fed_run) {
    resumed_value = emitted;
    resumed_time = start;
    heard_at_resume = heard();
    end_before_loss = last_fed_end;
    // A length that forms no bit clears a half-finished one; the bits may have slipped.
    demod.half_wave(0);
    demod.forget_sync();
    const std::int64_t at = demod.byte_count(output.capacity());
    const double gap = fed_run != 0 ? start - last_fed_end : 0;
    if (losses.empty() || losses.back().at != at) losses.push_back({at, gap});
    fed_run = c.run;
  }
  last_fed_end = end;
  const bool is_long = c.length >= kBitSplit;
  cycle_samples += c.length;
  cycle_ideal += is_long ? 2 * kLong : 2 * kShort;
  if (ended) return;
  if (repair == Repair::kOn && emitted >= kMostRepairValues) {
    repair = Repair::kOff;
    decisions = {};
  }
  if (repair == Repair::kOn) {
    const auto bit = static_cast<std::int32_t>(decisions.bits.size());
    if (c.alone < kSure) decisions.weak.push_back({bit, c.alone, FskEdit::kSplit});
    if (c.pair < kSure && adjacent && bit > 0) decisions.weak.push_back({bit, c.pair, c.pair_edit});
    decisions.bits.push_back(is_long ? 0 : 1);
  }
  put_bit(is_long ? kLong : kShort, end);
}

void FskReceiver::State::put_bit(std::uint32_t half, double end) {
  if (ended) return;
  demod.half_wave(half);
  demod.half_wave(half);
  if (half == kLong) last_zero_time = end;
  // A fault that took or added a few samples without a loss slips the bits just as well. Only
  // after a fill frame: a run of 0xFF inside a data frame must not move its bytes, and the
  // frame after a data frame comes too late for the demodulator to refuse it.
  ones_run = half == kLong ? 0 : ones_run + 1;
  if (ones_run == kIdleRunMin * 8 && marker == kFillMarker) demod.forget_sync();
  const std::int32_t n = demod.byte_count(output.capacity());
  if (n == emitted) return;
  if (repair == Repair::kOn) {
    decisions.value_end_bit.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = emitted; i < n; ++i)
      decisions.value_end_bit[static_cast<std::size_t>(i)] =
          static_cast<std::int32_t>(decisions.bits.size()) - 1;
  }
  for (std::int32_t i = emitted; i < n; ++i)
    byte_times[static_cast<std::size_t>(i) % byte_times.size()] = end;
  emitted = n;
  emitted_time = end;
  look_for_end();
}

void FskReceiver::State::take_byte(std::uint8_t v) {
  if (v == kFskIdle) {
    if (++idle_run == kIdleRunMin && frame_open) count_block();
    return;
  }
  if (start_byte && (v == kDataMarker || v == kFillMarker)) {
    ++frames_seen;
    marker = v;
    frame_bytes = 0;
    frame_sum = 0;
    sum_before_last = 0;
    last_four = 0;
    frame_open = true;
    start_byte = false;
    idle_run = 0;
    return;
  }
  for (int k = 0; k < std::min(idle_run, 4); ++k) last_four = last_four << 8 | kFskIdle;
  last_four = last_four << 8 | v;
  start_byte = v == kFskFrameStart && idle_run >= kIdleRunMin;
  last_other = looked_at;
  last_other_time = byte_times[static_cast<std::size_t>(looked_at) % byte_times.size()];
  // Idle bytes inside a frame are its own.
  frame_sum += static_cast<unsigned>(idle_run) * kFskIdle;
  frame_bytes += idle_run;
  sum_before_last = frame_sum;
  frame_sum += v;
  ++frame_bytes;
  idle_run = 0;
}

// The frame closed where its idle run began. A block frame ends in its trailer and the sum
// of the bytes before it; a sum of 0xFF is an idle byte, and then the trailer ends it. Frames
// that end in neither (the header, the CRC table, a fill frame) are not counted. The
// decoder's reassembly has the last word; this only has to be cheap and close.
void FskReceiver::State::count_block() {
  frame_open = false;
  if (frames_seen < 2 || marker == kFillMarker) return;
  constexpr std::uint32_t kTrailer = 0x555555;
  static_assert(kTrailerByte == 0x55 && kTrailerBytes == 3);
  const unsigned last = (frame_sum - sum_before_last) & 0xFF;
  if ((last_four >> 8 & 0xFFFFFF) == kTrailer) {
    const unsigned payload = sum_before_last - 3 * kTrailerByte;
    ++((payload & 0xFF) == last ? blocks_good : blocks_bad);
  } else if ((last_four & 0xFFFFFF) == kTrailer) {
    const unsigned payload = frame_sum - 3 * kTrailerByte;
    ++((payload & 0xFF) == kFskIdle ? blocks_good : blocks_bad);
  }
}

// How many of the idle bytes after the latest frame's last other byte are still its own; -1
// when the frame cannot be the last of a transmission.
int FskReceiver::State::idle_tail() const {
  if (marker == kFillMarker) return std::max(0, kFillFrameBytes - kMarkerBytes - frame_bytes);
  // The CRC table frame: entries of two bytes and the sum of them.
  const unsigned last = (frame_sum - sum_before_last) & 0xFF;
  if (frame_bytes % 2 == 1 && (sum_before_last & 0xFF) == last) return 0;
  for (int tail = 1; tail <= kMaxIdleTail; ++tail) {
    const unsigned payload = frame_sum + static_cast<unsigned>(tail - 1) * kFskIdle;
    if ((frame_bytes + tail) % 2 == 1 && (payload & 0xFF) == kFskIdle) return tail;
  }
  return -1;  // no CRC table frame: a block frame, or one cut off
}

void FskReceiver::State::look_for_end() {
  const std::uint8_t* bytes = output.data();
  // A frame start rewrites the byte before its marker, so the newest byte is not taken yet.
  for (; looked_at + 1 < emitted; ++looked_at) take_byte(bytes[looked_at]);
  if (frames_seen == 0 || bytes[emitted - 1] != kFskIdle) return;
  const int run = idle_run + 1;
  // The byte under way at a loss holds bits from both sides of it.
  const bool lost_in_run = resumed_value >= last_other;
  if (run == kClosingIdleValues) closing_tail = idle_tail();
  if (run >= kClosingIdleValues && closing_tail >= 0 && run == kClosingIdleValues + closing_tail) {
    // The header frame is followed by an idle run as long as the closing one.
    if (frames_seen >= 2 && !lost_in_run) {
      close_at(emitted, emitted_time + kIdleByteSamples * clock - kCrossingDelay);
      return;
    }
    closing_value = emitted;
    closing_time = emitted_time;
  }
  // An idle run longer than any inside a transmission is the next one's lead-in: this one
  // ended where the signal was lost before it, where its closing run was whole, or else (cut
  // off and the next played right after) where the run began.
  if (run != kLongestIdleValues) return;
  if (lost_in_run) {
    close_at(resumed_value, resumed_time - kCrossingDelay - 1);
    // What came after the loss is the next transmission's.
    heard_at_close = heard_at_resume;
    heard_at_close.last_frame = std::max<std::int64_t>(
        heard_at_close.first_frame, std::llround(end_before_loss - kCrossingDelay) - 1);
  } else if (closing_value > last_other) {
    close_at(closing_value, closing_time + kIdleByteSamples * clock - kCrossingDelay);
  } else {
    // Its last 0 bit may lie in a byte it did not finish; the 1 bits after it cannot be told
    // from the lead-in's.
    close_at(last_other + 1, std::max(last_other_time, last_zero_time) - kCrossingDelay);
  }
}

void FskReceiver::State::close_at(std::int32_t value_count, double sample) {
  ended = true;
  emitted = value_count;
  end_sample = std::max<std::int64_t>(0, std::llround(sample));
  // The samples after the end, fed in the same piece, are not this transmission's.
  closed = true;
  heard_at_close = heard();
  heard_at_close.last_frame = std::max(heard_at_close.first_frame, end_sample - 1);
}

FskReceiver::FskReceiver(Repair repair) : state_(std::make_unique<State>()) {
  state_->repair = repair;
}
FskReceiver::~FskReceiver() = default;

void FskReceiver::State::drain() {
  // The last samples behind the detector; past the end the signal counts as gone.
  while (at < taken) {
    const std::int64_t ahead = at + kPresenceAhead;
    detect(ahead < taken ? ring_mean[static_cast<std::size_t>(ahead & (kRing - 1))] : 0);
  }
  end_run();
  decide(taken + 1);
  if (!polarity_known && pending > 0) settle_polarity(first_positive);
  settle();
}

void FskReceiver::State::settle() {
  publish();
  // Losses after the end belong to the next transmission.
  std::erase_if(losses, [&](const FskLoss& loss) {
    return loss.at >= static_cast<std::int64_t>(values.size());
  });
  if (!values.empty()) {
    const double per_byte = (last_end - first_time) / static_cast<double>(values.size());
    for (FskLoss& loss : losses) loss.bytes = per_byte > 0 ? loss.bytes / per_byte : 0;
    // A loss that broke a frame leaves bits no alternative accounts for: the frames rebuilt
    // are not repaired.
    std::vector<std::uint8_t> kept = values;
    keep_fsk_frame_lengths(kept, losses);
    if (repair == Repair::kOn) repaired = repair_fsk_frames(kept, values, decisions);
    values.swap(kept);
    // What the repair left that fits no frame must not take the frames after it along; the
    // repaired frames after a stretch rebuilt move with it.
    const std::vector<FskShift> shifts = keep_fsk_frame_places(values);
    for (RepairedBlock& r : repaired) {
      if (r.frame_start < 0) continue;
      std::int64_t by = 0;
      for (const FskShift& s : shifts)
        if (r.frame_start >= s.from) by += s.by;
      r.frame_start = static_cast<std::int32_t>(r.frame_start + by);
    }
    cut_short = end_fsk_stream_at_cut(values);
    std::erase_if(repaired, [&](const RepairedBlock& r) {
      return r.frame_start >= static_cast<std::int64_t>(values.size());
    });
  }
  decisions = {};
  finished = true;
}

void FskReceiver::feed(const float* samples, std::size_t count) {
  State& s = *state_;
  if (s.finished || s.ended) return;
  for (std::size_t from = 0; from < count && !s.ended; from += kEndPiece) {
    const float* piece = samples + from;
    const std::size_t n = std::min(kEndPiece, count - from);
    // A damaged float file can hold infinities or NaNs; one would stay in the filters for
    // good. The test runs over the whole piece first, cheaper than a branch per sample.
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i)
      finite &= std::fabs(piece[i]) <= std::numeric_limits<float>::max();
    if (finite) {
      for (std::size_t i = 0; i < n; ++i) s.take(piece[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) s.take(std::isfinite(piece[i]) ? piece[i] : 0);
    }
  }
  if (!s.ended && s.heard_any && s.at - s.last_present > kLostSamples) {
    s.drain();
    if (!s.ended) {
      s.ended = true;
      s.end_sample = s.last_present;
    }
  }
  if (s.ended)
    s.settle();
  else
    s.publish();
}

void FskReceiver::finish() {
  State& s = *state_;
  if (s.finished || s.ended) return;
  s.drain();
  s.end_sample = s.taken;
}

const std::vector<std::uint8_t>& FskReceiver::values() const { return state_->values; }

std::span<const RepairedBlock> FskReceiver::repaired() const { return state_->repaired; }

bool FskReceiver::ended() const { return state_->ended; }

std::int64_t FskReceiver::end_frame() const {
  const State& s = *state_;
  return s.ended || s.finished ? s.end_sample : s.taken;
}

Gauges FskReceiver::gauges() const {
  const State& s = *state_;
  Gauges g;
  g.plateau_count = s.plateau_count;
  g.plateau_sum = s.plateau_sum;
  g.plateau_squares = s.plateau_squares;
  g.lengths_measured = static_cast<double>(s.cycle_samples);
  g.lengths_ideal = static_cast<double>(s.cycle_ideal);
  g.blocks_good = s.blocks_good;
  g.blocks_bad = s.blocks_bad;
  // Once the transmission is over, the blocks repaired are no longer bad.
  for (const RepairedBlock& r : s.repaired) {
    if (r.sequence == 0 || g.blocks_bad == 0) continue;  // the header is no block
    --g.blocks_bad;
    ++g.blocks_repaired;
  }
  return g;
}

const ReportPage& FskReceiver::picture() const { return state_->picture; }

Heard FskReceiver::heard() const {
  Heard h = state_->closed ? state_->heard_at_close : state_->heard();
  h.ends_early = state_->cut_short;
  return h;
}

Heard FskReceiver::State::heard() const {
  const State& s = *this;
  Heard h;
  h.kind = LineKind::kFsk;
  if (!s.heard_any) return h;
  // The first sample past the first half-wave's zero crossing.
  h.first_frame =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(s.first_time)) + 1);
  h.last_frame = std::max(h.first_frame, s.last_present);
  // The plateaus are the signal's peaks; single noise peaks would overstate it.
  h.level_dbfs = s.plateau_level > 0 ? 20 * std::log10(s.plateau_level / s.plateau_count) : -200;
  if (s.plateau_count > 1) {
    const double m = s.plateau_sum / s.plateau_count;
    const double variance = std::max(s.plateau_squares / s.plateau_count - m * m, 0.0);
    // A mean of no level would give -inf.
    h.snr_db =
        variance > 0 ? std::clamp(10 * std::log10(m * m / variance), -99.0, 99.0) : 99.0;
  }
  if (s.cycle_ideal > 0)
    h.clock_ppm =
        (static_cast<double>(s.cycle_samples) / static_cast<double>(s.cycle_ideal) - 1) * 1e6;
  h.inverted = !s.line_positive;
  return h;
}

}  // namespace tavik::listen
