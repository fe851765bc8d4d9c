#include "listen/qam_repair.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "encoder/encoder_context.h"
#include "signal/checksums.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"

namespace tavik::listen {

namespace {

// Runners-up tried together: every subset of this many.
constexpr int kDataCandidates = 14;
// A data block also tries every set of n alternatives among the kReach[n] least sure.
constexpr std::array<std::size_t, 7> kReach = {0, 256, 256, 128, 64, 40, 24};
// The second search, made only where no repair is sure and whose repairs are all unsure,
// reaches further.
constexpr std::array<std::size_t, 7> kUnsureReach = {0, 512, 512, 192, 128, 48, 40};
// The ECC is a parity of the bits' byte and bit positions: of its 24 bits only 12 are not
// already implied by the others and the CRC, so a wrong set of alternatives passes both
// checks once in 2^27 (the header's CRC alone: once in 2^16). Far more sets than that are
// tried, so a set that holds counts as sure only when few sets are less sure than it: every
// one of them might have held by chance instead. 128 of them make a false repair less than
// once in a million failed data blocks. Behind more, the set is still the likeliest content
// the block can have, so it is taken, but unsure: the block does not count as recovered.
// (The header has checks of its own: see below.)
constexpr std::size_t kDataSetsBefore = 128;
// But only while its odds of being the block's content stay at 99 % or more; else the block
// is left as it came. Those odds fall with the count of sets before it, and faster where the
// noise came in a burst than where it is even over the block (a codec's, a line's). Behind at
// most 2 048 sets: MP3 256k 196 right of 196, bursts of noise over a few cycles 3 187 of 3 192
// (behind 1 024 to 2 048: 99.2 %; 2 048 to 4 096: 98.8 %). Behind 2 048 to 200 000 sets, where
// the noise was even (no stretch of the block more than 16 times as noisy as its middling
// one): MP3 256k 69 of 69, bursts over MP3 256k 397 of 397, white noise 256 of 256; where it
// came in a burst, 3 233 of 3 460. Behind more, MP3 256k 5 of 8 and bursts over it 116 of 158.
constexpr std::size_t kUnsureSetsBefore = 2048;
constexpr std::size_t kEvenUnsureSetsBefore = 200000;
constexpr float kMostUneven = 16;
constexpr int kMostAlternatives = 6;
// A margin is weighed against the mean misfit of the cycles this near it.
constexpr int kLocalCycles = 16;

struct Layout {
  int bytes;    // marker, content, ECC, CRC
  int content;  // bytes the checks cover
  bool ecc;
};
constexpr Layout kHeaderLayout = {kQamHeaderFrameBytes, kHeaderBytes, false};
constexpr Layout kDataLayout = {kQamDataFrameBytes, kBlockBytes, true};

std::vector<std::uint8_t> bytes_of(const std::vector<QamDataCycle>& cycles, const Layout& layout) {
  // Six bits a cycle, left symbol first, least significant bit first.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.bytes));
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  for (std::size_t k = 0; out < bytes.size() && k < cycles.size(); ++k) {
    const QamDataCycle& cycle = cycles[k];
    bits |= static_cast<std::uint32_t>((cycle[0].symbol & kQamSymbolMask) |
                                       (cycle[1].symbol & kQamSymbolMask) << kQamSymbolBits)
            << held;
    for (held += kQamBitsPerCycle; held >= 8 && out < bytes.size(); held -= 8, bits >>= 8)
      bytes[out++] = static_cast<std::uint8_t>(bits);
  }
  return bytes;
}

// What the checks miss, CRC in bits 0-15 and ECC in bits 16-39; 0 when the block holds.
std::uint64_t syndrome(const std::vector<std::uint8_t>& bytes, const Layout& layout) {
  const std::uint8_t* content = bytes.data() + kMarkerBytes;
  const std::uint8_t* after = content + layout.content;
  std::uint64_t s = MurlFunc_CRC16_nrm(content, layout.content);
  const std::uint8_t* crc = after + (layout.ecc ? kQamEccBytes : 0);
  s ^= std::uint64_t{crc[0]} | std::uint64_t{crc[1]} << 8;
  if (layout.ecc) {
    const std::uint32_t ecc = MurlFunc_CalculateEcc(content, layout.content) & 0xFFFFFF;
    const std::uint32_t sent = after[0] | after[1] << 8 | after[2] << 16;
    s |= std::uint64_t{ecc ^ sent} << 16;
  }
  if (bytes[0] != kDataMarker) s |= std::uint64_t{1} << 40;
  return s;
}

// Clears the bits after the block's last one: they go out as zeros.
void clear_fill_bits(std::vector<QamDataCycle>& cycles, const Layout& layout) {
  const int used = 8 * layout.bytes - kQamBitsPerCycle * static_cast<int>(cycles.size() - 1);
  QamDataCycle& last = cycles.back();
  for (int at = used; at < kQamBitsPerCycle; ++at) {
    QamDecision& d = last[at / kQamSymbolBits];
    d.symbol = static_cast<std::uint8_t>(d.symbol & ~(1 << (at % kQamSymbolBits)));
    d.runner_up = static_cast<std::uint8_t>(d.runner_up & ~(1 << (at % kQamSymbolBits)));
    d.third = static_cast<std::uint8_t>(d.third & ~(1 << (at % kQamSymbolBits)));
    d.fourth = static_cast<std::uint8_t>(d.fourth & ~(1 << (at % kQamSymbolBits)));
  }
}

// How each single bit of a frame changes the syndrome: both checks are linear in the bits;
// a marker bit only flags the marker.
std::vector<std::uint64_t> make_bit_deltas(const Layout& layout) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.bytes));
  const std::uint64_t zero = syndrome(bytes, layout);
  std::vector<std::uint64_t> deltas(8 * bytes.size());
  for (std::size_t b = 0; b < deltas.size(); ++b) {
    if (b < 8 * kMarkerBytes) {
      deltas[b] = std::uint64_t{1} << 40;
      continue;
    }
    bytes[b / 8] ^= static_cast<std::uint8_t>(1 << (b % 8));
    deltas[b] = syndrome(bytes, layout) ^ zero;
    bytes[b / 8] ^= static_cast<std::uint8_t>(1 << (b % 8));
  }
  return deltas;
}

const std::vector<std::uint64_t>& bit_deltas(bool header) {
  static const std::vector<std::uint64_t> data = make_bit_deltas(kDataLayout);
  static const std::vector<std::uint64_t> head = make_bit_deltas(kHeaderLayout);
  return header ? head : data;
}

// A codec's noise comes and goes within a block: each margin counts against the misfit of the
// decisions around it (when the decisions tell their misfit). One weight per cycle.
std::vector<float> local_weights(const std::vector<QamDataCycle>& cycles) {
  std::vector<double> sums(cycles.size() + 1);
  for (std::size_t k = 0; k < cycles.size(); ++k)
    sums[k + 1] = sums[k] + cycles[k][0].misfit + cycles[k][1].misfit;
  std::vector<float> weights(cycles.size());
  for (std::size_t k = 0; k < cycles.size(); ++k) {
    const std::size_t lo = k > kLocalCycles ? k - kLocalCycles : 0;
    const std::size_t hi = std::min(cycles.size(), k + kLocalCycles + 1);
    const double local = (sums[hi] - sums[lo]) / static_cast<double>(2 * (hi - lo));
    weights[k] = local > 0 ? static_cast<float>(1 / local) : 1.0f;
  }
  return weights;
}

// Whether a decision's runner-up, and the symbol after it, are alternatives to it: other
// symbols, weighed.
bool has_runner_up(const QamDecision& d) { return d.runner_up != d.symbol; }
bool has_third(const QamDecision& d) {
  return d.third != d.symbol && d.third != d.runner_up &&
         d.third_margin < std::numeric_limits<float>::infinity();
}
bool has_fourth(const QamDecision& d) {
  return d.fourth != d.symbol && d.fourth != d.runner_up && d.fourth != d.third &&
         d.fourth_margin < std::numeric_limits<float>::infinity();
}

// An alternative to one decision: the symbol, and how much less likely it makes the block.
struct Candidate {
  std::size_t cycle;
  int channel;
  std::uint8_t symbol;
  bool runner_up;
  float margin;
  std::uint64_t delta = 0;  // how it changes the syndrome
};

// The sets of candidates (sorted by margin), one at most for each decision, whose margins add
// up to less than a set of cost below (less by a little: summed in another order, that set
// must not count itself); counted up to most + 1.
std::size_t sets_cheaper_than(const std::vector<Candidate>& candidates, float below,
                              std::size_t most) {
  std::size_t found = 0;
  std::vector<std::size_t> chosen;
  const auto walk = [&](const auto& self, std::size_t from, float left) -> void {
    for (std::size_t j = from; j < candidates.size() && found <= most; ++j) {
      const Candidate& k = candidates[j];
      if (k.margin >= left) return;  // sorted: the rest cost more
      if (std::any_of(chosen.begin(), chosen.end(), [&](std::size_t i) {
            return candidates[i].cycle == k.cycle && candidates[i].channel == k.channel;
          }))
        continue;
      ++found;
      chosen.push_back(j);
      self(self, j + 1, left - k.margin);
      chosen.pop_back();
    }
  };
  walk(walk, 0, below * 0.9999f);
  return found;
}

// ---- The header block ----

// Every header of a QAM signal has these bits alike: the marker, the magic, the bits that the
// kind's device ids share, the fixed byte, the top bits of the size (no QAM signal carries an
// image of 2^30 bytes: its WAV data is counted in 32 bits and a fill block takes 328 frames)
// and the reserved zeros. By frame byte: marker, header, CRC.
constexpr std::uint64_t kQamMostFrames =
    (kMaxWavBytes - kWavHeaderBytes) / (channel_count_of(LineKind::kQam) * kBytesPerSample);
constexpr std::uint64_t kQamFramesBesideBlocks =
    std::uint64_t{kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles +
                  kQamClosingGapCycles - kQamBlockGapCycles} *
    kQamCycleFrames;
constexpr std::uint64_t kQamMostImageBytes =
    (kQamMostFrames - kQamFramesBesideBlocks) /
    (std::uint64_t{kQamFillBlockCycles + kQamBlockGapCycles} * kQamCycleFrames) * kBlockBytes;
static_assert(kQamMostImageBytes < std::uint64_t{1} << 30);

struct KnownBits {
  std::array<std::uint8_t, kQamHeaderFrameBytes> mask{};
  std::array<std::uint8_t, kQamHeaderFrameBytes> value{};
};

// versioned: the size is 0 (a version was set); else the version is 0.0 (the size is set).
constexpr KnownBits make_known_bits(bool versioned) {
  KnownBits k;
  const auto set = [&](int at, std::uint8_t mask, std::uint8_t value) {
    k.mask[static_cast<std::size_t>(kMarkerBytes + at)] = mask;
    k.value[static_cast<std::size_t>(kMarkerBytes + at)] = value & mask;
  };
  k.mask[0] = 0xFF;
  k.value[0] = kDataMarker;
  for (int i = 0; i < static_cast<int>(kMagic.size()); ++i)
    set(kHeaderMagicAt + i, 0xFF, static_cast<std::uint8_t>(kMagic[static_cast<std::size_t>(i)]));
  for (int b = 0; b < 4; ++b) {
    std::uint8_t all = 0xFF, any = 0;
    for (const DeviceEntry& d : kDeviceTable)
      if (d.modulation == LineKind::kQam) {
        all &= static_cast<std::uint8_t>(d.device_id >> (8 * b));
        any |= static_cast<std::uint8_t>(d.device_id >> (8 * b));
      }
    set(kHeaderDeviceIdAt + b, static_cast<std::uint8_t>(~(all ^ any)), all);
  }
  set(kHeaderFixedAt, 0xFF, kHeaderFixedByte);
  const std::uint32_t size_top = ~((std::uint32_t{1} << std::bit_width(kQamMostImageBytes)) - 1);
  for (int b = 0; b < 4; ++b)
    set(kHeaderSizeAt + b, static_cast<std::uint8_t>(size_top >> (8 * b)), 0);
  for (int b = 0; b < 4; ++b) set(kHeaderReservedAt + b, 0xFF, 0);
  if (versioned)
    for (int b = 0; b < 4; ++b) set(kHeaderSizeAt + b, 0xFF, 0);
  else
    for (int at : {kHeaderVersionMajorAt, kHeaderVersionMinorAt}) set(at, 0xFF, 0);
  return k;
}
constexpr std::array<KnownBits, 2> kKnownBits = {make_known_bits(false), make_known_bits(true)};

std::uint32_t field32(const std::vector<std::uint8_t>& frame, int at) {
  return get_le32(frame.data() + kMarkerBytes + at);
}

// What a true header holds beside its CRC: the known bits, a device id of the kind, and either
// a version with a size of 0 or no version with the size of an image the encoder takes.
bool header_fields_hold(const std::vector<std::uint8_t>& frame) {
  const auto has = [&](const KnownBits& known) {
    for (std::size_t i = 0; i < known.mask.size(); ++i)
      if ((frame[i] & known.mask[i]) != known.value[i]) return false;
    return true;
  };
  if (!has(kKnownBits[0]) && !has(kKnownBits[1])) return false;
  const std::uint32_t id = field32(frame, kHeaderDeviceIdAt);
  if (!is_device_of_kind(id, LineKind::kQam)) return false;
  const std::uint32_t size = field32(frame, kHeaderSizeAt);
  return size == 0 || (size >= kMinImageBytes && size <= kQamMostImageBytes);
}

// The known bits of the frame that a decision carries, and their values (bits after the
// frame's last one are zero fill).
struct DecisionBits {
  int mask = 0;
  int value = 0;
};
DecisionBits known_bits_of(const KnownBits& known, std::size_t cycle, int channel) {
  DecisionBits k;
  for (int i = 0; i < kQamSymbolBits; ++i) {
    const std::size_t bit = kQamBitsPerCycle * cycle +
                            kQamSymbolBits * static_cast<std::size_t>(channel) +
                            static_cast<std::size_t>(i);
    if (bit >= 8 * known.mask.size()) {
      k.mask |= 1 << i;
      continue;
    }
    if ((known.mask[bit / 8] >> (bit % 8) & 1) == 0) continue;
    k.mask |= 1 << i;
    k.value |= (known.value[bit / 8] >> (bit % 8) & 1) << i;
  }
  return k;
}

// The header's known bits are set outright, in two readings: with a size and version 0.0, or
// with a version and size 0. Then the free bits left (block number, the device id's varying
// bits, the size or the version, the CRC) are searched with the CRC and the rules on the
// fields.
//
// Why this keeps false repairs below one in a million headers: in the right reading, setting
// the known bits takes nothing wrong, since a true header has them; a wrong header then
// differs from the true one only in the free bits, carried by 25 of the 94 decisions (20 with
// a version). A wrong set of alternatives, or the other reading, passes the CRC once in 2^16
// (the rules on the device id and the size catch more; none of that is counted), so a set is
// taken only when at most kHeaderSetsBefore = 3 sets of both readings are less sure than it:
// 4 * 2^-16 = 6.1e-5 false repairs for a header that fails. That stays below 1e-6 of the
// headers while fewer than 1.6 % of them fail. At 16 dB, where the noise sweep still brings
// back 99 % of the images, 21 of its 2 000 headers fail unrepaired: 1.05 %, 6.4e-7 false
// repairs per header. (At 15 dB 4.4 % fail, 2.7e-6, and 2 % of the images are lost anyway.)
constexpr std::size_t kHeaderAlternatives = 24;
constexpr int kHeaderMostAlternatives = 4;
constexpr std::size_t kHeaderSetsBefore = 3;

// Sets the known bits in work, each decision that carries some of them taking the likeliest
// of its symbols that has them, and lists the other symbols that have them as candidates.
// Returns what the symbols taken cost.
float set_known_bits(std::vector<QamDataCycle>& work, const KnownBits& bits,
                     const std::vector<float>& weights, std::vector<Candidate>& candidates) {
  // Past the alternatives: a decision none of whose symbols fits.
  constexpr float kNoneFits = 1e6f;
  float total = 0;
  for (std::size_t k = 0; k < work.size(); ++k)
    for (int c = 0; c < 2; ++c) {
      QamDecision& d = work[k][static_cast<std::size_t>(c)];
      const DecisionBits known = known_bits_of(bits, k, c);
      const auto fits = [&](std::uint8_t symbol) { return (symbol & known.mask) == known.value; };
      // The decided symbol and the two after it, surest first.
      struct Option {
        std::uint8_t symbol;
        float cost;
      };
      std::array<Option, 3> options{};
      int n = 0;
      options[static_cast<std::size_t>(n++)] = {d.symbol, 0};
      if (has_runner_up(d)) options[static_cast<std::size_t>(n++)] = {d.runner_up, d.margin};
      if (has_third(d)) options[static_cast<std::size_t>(n++)] = {d.third, d.third_margin};
      for (int i = 1; i < n; ++i)  // three at most
        for (int j = i; j > 0 && options[static_cast<std::size_t>(j)].cost <
                                     options[static_cast<std::size_t>(j - 1)].cost;
             --j)
          std::swap(options[static_cast<std::size_t>(j)], options[static_cast<std::size_t>(j - 1)]);
      const Option* chosen = nullptr;
      for (int i = 0; i < n; ++i) {
        const Option& o = options[static_cast<std::size_t>(i)];
        if (!fits(o.symbol)) continue;
        if (chosen == nullptr) {
          chosen = &o;
          continue;
        }
        candidates.push_back(
            {k, c, o.symbol, o.symbol == d.runner_up, weights[k] * (o.cost - chosen->cost)});
      }
      total += chosen != nullptr ? weights[k] * chosen->cost : kNoneFits;
      d.symbol = chosen != nullptr
                     ? chosen->symbol
                     : static_cast<std::uint8_t>((d.symbol & ~known.mask) | known.value);
    }
  return total;
}

// The header read one way (with a version or without): its known bits set, the candidates
// left, and the surest set of them whose header holds every check.
struct HeaderReading {
  std::vector<QamDataCycle> work;
  std::vector<Candidate> candidates;
  float known_cost = 0;  // what setting the known bits cost
  bool found = false;
  float cost = std::numeric_limits<float>::max();  // known_cost and the set's margins
  std::vector<std::size_t> best;
};

bool header_holds(const std::vector<QamDataCycle>& cycles) {
  const std::vector<std::uint8_t> frame = bytes_of(cycles, kHeaderLayout);
  return syndrome(frame, kHeaderLayout) == 0 && header_fields_hold(frame);
}

void put_set(HeaderReading& r, const std::vector<std::size_t>& set, bool in,
             std::vector<std::uint8_t>& before) {
  if (in) before.clear();
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Candidate& a = r.candidates[set[i]];
    std::uint8_t& symbol = r.work[a.cycle][static_cast<std::size_t>(a.channel)].symbol;
    if (in) before.push_back(symbol);
    symbol = in ? a.symbol : before[i];
  }
}

HeaderReading read_header(const std::vector<QamDataCycle>& cycles, const KnownBits& bits,
                          const std::vector<float>& weights) {
  HeaderReading r;
  r.work = cycles;
  r.known_cost = set_known_bits(r.work, bits, weights, r.candidates);
  const std::vector<std::uint64_t>& deltas = bit_deltas(true);
  for (Candidate& a : r.candidates) {
    const int change = a.symbol ^ r.work[a.cycle][static_cast<std::size_t>(a.channel)].symbol;
    for (int i = 0; i < kQamSymbolBits; ++i) {
      const std::size_t bit = kQamBitsPerCycle * a.cycle +
                              kQamSymbolBits * static_cast<std::size_t>(a.channel) +
                              static_cast<std::size_t>(i);
      if ((change >> i & 1) != 0 && bit < deltas.size()) a.delta ^= deltas[bit];
    }
  }
  std::sort(r.candidates.begin(), r.candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.margin < b.margin; });

  // The known bits alone may be all it took.
  const std::uint64_t base = syndrome(bytes_of(r.work, kHeaderLayout), kHeaderLayout);
  if (base == 0 && header_holds(r.work)) {
    r.found = true;
    r.cost = r.known_cost;
    return r;
  }
  const std::size_t reach = std::min(kHeaderAlternatives, r.candidates.size());
  std::vector<std::size_t> set;
  std::vector<std::uint8_t> before;
  const auto walk = [&](const auto& self, std::size_t from, std::uint64_t s, float cost) -> void {
    for (std::size_t j = from; j < reach; ++j) {
      const Candidate& a = r.candidates[j];
      if (r.known_cost + cost + a.margin >= r.cost) return;  // sorted: the rest cost more
      if (std::any_of(set.begin(), set.end(), [&](std::size_t i) {
            return r.candidates[i].cycle == a.cycle && r.candidates[i].channel == a.channel;
          }))
        continue;
      set.push_back(j);
      if ((s ^ a.delta) == 0) {
        put_set(r, set, true, before);
        if (header_holds(r.work)) {
          r.found = true;
          r.best = set;
          r.cost = r.known_cost + cost + a.margin;
        }
        put_set(r, set, false, before);
      }
      if (std::ssize(set) < kHeaderMostAlternatives)
        self(self, j + 1, s ^ a.delta, cost + a.margin);
      set.pop_back();
    }
  };
  walk(walk, 0, base, 0);
  return r;
}

QamBlockResult repair_header(std::vector<QamDataCycle>& cycles) {
  const std::vector<float> weights = local_weights(cycles);
  // A size with version 0.0, or a version with a size of 0: both are read, the surer taken.
  std::array<HeaderReading, 2> readings = {read_header(cycles, kKnownBits[0], weights),
                                           read_header(cycles, kKnownBits[1], weights)};
  HeaderReading& r = readings[readings[1].cost < readings[0].cost ? 1 : 0];
  if (!r.found) return {};
  // Every set of either reading that is surer than the one taken might have held by chance
  // instead, the other reading's known bits alone among them.
  std::size_t surer = 0;
  for (const HeaderReading& q : readings) {
    const float left = r.cost - q.known_cost;
    if (left <= 0) continue;
    if (&q != &r) ++surer;
    surer += sets_cheaper_than(q.candidates, left, kHeaderSetsBefore);
  }
  if (surer > kHeaderSetsBefore) return {};
  std::vector<std::uint8_t> before;
  put_set(r, r.best, true, before);
  if (!header_holds(r.work)) return {};

  QamBlockResult result{QamBlockCheck::kRepaired};
  for (std::size_t k = 0; k < r.work.size(); ++k)
    for (std::size_t c = 0; c < 2; ++c) {
      QamDecision& d = r.work[k][c];
      const int change = d.symbol ^ cycles[k][c].symbol;
      if (change == 0) continue;
      d.runner_up = cycles[k][c].symbol;
      for (int i = 0; i < kQamSymbolBits; ++i) {
        const std::size_t bit =
            kQamBitsPerCycle * k + kQamSymbolBits * c + static_cast<std::size_t>(i);
        if ((change >> i & 1) != 0 && bit < 8 * std::size_t{kQamHeaderFrameBytes})
          ++result.changed_bits;
      }
    }
  cycles = std::move(r.work);
  return result;
}

// ---- Image data blocks ----

// Whether a block's wrong decisions may be few enough for a set to hold them: not when many
// decisions have a runner-up within the misfit around them. Through MP3 256k a block with wrong
// decisions has at most 15 such; through Vorbis q5, where every block is lost, 83 to 226. The
// second search is not made beyond this, for it would cost as much as the first again on
// every block of a recording that brings none back.
bool within_reach(const std::vector<QamDataCycle>& cycles, const std::vector<float>& weights) {
  constexpr int kMostClose = 32;
  int close = 0;
  for (std::size_t k = 0; k < cycles.size(); ++k)
    for (const QamDecision& d : cycles[k])
      if (has_runner_up(d) && weights[k] * d.margin < 1) ++close;
  return close <= kMostClose;
}

// Whether the noise was even over the block: no stretch of it (as local_weights weighs them)
// far noisier than the middling one.
bool is_even(const std::vector<float>& weights) {
  if (weights.empty()) return true;
  std::vector<float> sorted = weights;
  auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const float lightest = *std::min_element(weights.begin(), weights.end());
  return *middle <= kMostUneven * lightest;
}

// The surest set of alternatives that makes the block hold, put in place. The second search
// (second) takes the decisions' fourth symbols as alternatives too and reaches further; what
// it finds is unsure. weights: local_weights of the cycles; even: is_even of them. failed is
// what a block left as it was gives.
QamBlockResult repair_data(std::vector<QamDataCycle>& cycles, const std::vector<float>& weights,
                           const Layout& layout, std::uint64_t base, bool second, bool even,
                           const QamBlockResult& failed) {
  const std::array<std::size_t, 7>& reach_of = second ? kUnsureReach : kReach;
  // The least sure alternatives: each decision's runner-up and the symbol after it (in the
  // second search, and the one after that).
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < cycles.size(); ++k)
    for (int c = 0; c < 2; ++c) {
      const QamDecision& d = cycles[k][c];
      const float w = weights[k];
      if (has_runner_up(d)) candidates.push_back({k, c, d.runner_up, true, w * d.margin});
      if (has_third(d)) candidates.push_back({k, c, d.third, false, w * d.third_margin});
      if (second && has_fourth(d))
        candidates.push_back({k, c, d.fourth, false, w * d.fourth_margin});
    }
  const std::size_t count = std::min(reach_of[1], candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                    candidates.end(),
                    [](const Candidate& a, const Candidate& b) { return a.margin < b.margin; });
  candidates.resize(count);

  // Each alternative changes the syndrome by its own delta.
  std::vector<std::uint8_t> decided(count);
  for (std::size_t j = 0; j < count; ++j)
    decided[j] =
        cycles[candidates[j].cycle][static_cast<std::size_t>(candidates[j].channel)].symbol;
  const auto put = [&](std::size_t j, bool in) {
    const Candidate& k = candidates[j];
    cycles[k.cycle][static_cast<std::size_t>(k.channel)].symbol = in ? k.symbol : decided[j];
  };
  const std::vector<std::uint64_t>& deltas = bit_deltas(false);
  // The frame bits alternative j turns; those after the frame's last bit are zero fill.
  const auto each_turned_bit = [&](std::size_t j, const auto& use) {
    const Candidate& k = candidates[j];
    const int change = k.symbol ^ decided[j];
    for (int i = 0; i < kQamSymbolBits; ++i) {
      const std::size_t bit = kQamBitsPerCycle * k.cycle +
                              kQamSymbolBits * static_cast<std::size_t>(k.channel) +
                              static_cast<std::size_t>(i);
      if ((change >> i & 1) != 0 && bit < deltas.size()) use(bit);
    }
  };
  for (std::size_t j = 0; j < count; ++j)
    each_turned_bit(j, [&](std::size_t bit) { candidates[j].delta ^= deltas[bit]; });

  // The surest set of runners-up that clears the syndrome wins.
  using Set = std::array<std::size_t, kMostAlternatives>;
  std::vector<std::size_t> best;
  float best_cost = std::numeric_limits<float>::max();
  const auto offer = [&](const Set& set, int size) {
    float cost = 0;
    for (int a = 0; a < size; ++a) {
      const Candidate& j = candidates[set[static_cast<std::size_t>(a)]];
      for (int b = 0; b < a; ++b) {
        const Candidate& i = candidates[set[static_cast<std::size_t>(b)]];
        if (i.cycle == j.cycle && i.channel == j.channel) return;  // two for one decision
      }
      cost += j.margin;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best.assign(set.begin(), set.begin() + size);
    }
  };

  // Every subset of the least sure runners-up, in Gray-code order.
  std::vector<std::size_t> gray;
  for (std::size_t j = 0; j < count && gray.size() < kDataCandidates; ++j)
    if (candidates[j].runner_up) gray.push_back(j);
  std::uint64_t s = base;
  std::uint32_t subset = 0;
  float cost = 0;
  for (std::uint32_t i = 1; i < (std::uint32_t{1} << gray.size()); ++i) {
    const int flip = std::countr_zero(i);
    const Candidate& k = candidates[gray[static_cast<std::size_t>(flip)]];
    subset ^= std::uint32_t{1} << flip;
    s ^= k.delta;
    cost += (subset >> flip & 1 ? 1 : -1) * k.margin;
    if (s == 0 && cost < best_cost) {
      best_cost = cost;
      best.clear();
      for (std::size_t j = 0; j < gray.size(); ++j)
        if (subset >> j & 1) best.push_back(gray[j]);
    }
  }

  // Few alternatives among many: a set of n is split into the first few, enumerated, and the
  // rest, looked up by their delta among the sets of one to three.
  {
    struct Entry {
      std::uint64_t delta;
      std::array<std::size_t, 3> at;  // rising
    };
    // Every set of size among the first reach, in rising order, with its delta.
    const auto each_set = [&](int size, std::size_t reach, const auto& use) {
      reach = std::min(reach, count);
      std::array<std::size_t, 3> at{};
      const auto next = [&](const auto& self, int depth, std::size_t from,
                            std::uint64_t delta) -> void {
        if (depth == size) {
          use(at, delta);
          return;
        }
        for (std::size_t j = from; j < reach; ++j) {
          at[static_cast<std::size_t>(depth)] = j;
          self(self, depth + 1, j + 1, delta ^ candidates[j].delta);
        }
      };
      next(next, 0, 0, 0);
    };
    // The sets of one to three, bucketed by the low bits of their deltas.
    constexpr int kBucketBits = 12;
    constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
    const auto bucket = [](std::uint64_t delta) { return delta & (kBuckets - 1); };
    struct Buckets {
      std::vector<Entry> entries;
      std::vector<std::size_t> start = std::vector<std::size_t>(kBuckets + 1);
    };
    std::array<Buckets, 4> sets;
    const std::array<std::size_t, 4> listed = {0, reach_of[1], reach_of[4], reach_of[6]};
    for (int size = 1; size <= 3; ++size) {
      Buckets& b = sets[static_cast<std::size_t>(size)];
      std::vector<Entry> all;
      each_set(size, listed[static_cast<std::size_t>(size)],
               [&](const std::array<std::size_t, 3>& at, std::uint64_t delta) {
                 all.push_back({delta, at});
                 ++b.start[bucket(delta) + 1];
               });
      for (std::size_t i = 0; i < kBuckets; ++i) b.start[i + 1] += b.start[i];
      b.entries.resize(all.size());
      std::vector<std::size_t> fill(b.start.begin(), b.start.end() - 1);
      for (const Entry& e : all) b.entries[fill[bucket(e.delta)]++] = e;
    }
    for (int size = 1; size <= kMostAlternatives; ++size) {
      const int rest = size <= 3 ? 1 : size / 2;  // looked up: 1, 1, 1, 2, 2, 3
      const int first = size - rest;
      const std::size_t reach = std::min(reach_of[static_cast<std::size_t>(size)], count);
      const Buckets& b = sets[static_cast<std::size_t>(rest)];
      each_set(first, reach, [&](const std::array<std::size_t, 3>& at, std::uint64_t delta) {
        const std::uint64_t want = base ^ delta;
        const std::size_t after = first ? at[static_cast<std::size_t>(first - 1)] + 1 : 0;
        for (std::size_t i = b.start[bucket(want)]; i < b.start[bucket(want) + 1]; ++i) {
          const Entry* it = &b.entries[i];
          if (it->delta != want || it->at[0] < after ||
              it->at[static_cast<std::size_t>(rest - 1)] >= reach)
            continue;
          Set set{};
          for (int j = 0; j < first; ++j)
            set[static_cast<std::size_t>(j)] = at[static_cast<std::size_t>(j)];
          for (int j = 0; j < rest; ++j)
            set[static_cast<std::size_t>(first + j)] = it->at[static_cast<std::size_t>(j)];
          offer(set, size);
        }
      });
    }
  }

  if (best.empty()) return failed;
  std::size_t before = sets_cheaper_than(candidates, best_cost, kUnsureSetsBefore);
  if (before > kUnsureSetsBefore && even)
    before = sets_cheaper_than(candidates, best_cost, kEvenUnsureSetsBefore);
  if (before > (even ? kEvenUnsureSetsBefore : kUnsureSetsBefore)) return failed;
  const bool sure = !second && before <= kDataSetsBefore;
  for (std::size_t j : best) put(j, true);
  if (syndrome(bytes_of(cycles, layout), layout) != 0) {
    for (std::size_t j : best) put(j, false);
    return failed;
  }
  QamBlockResult result{sure ? QamBlockCheck::kRepaired : QamBlockCheck::kRepairedUnsure};
  for (std::size_t j : best) {
    cycles[candidates[j].cycle][static_cast<std::size_t>(candidates[j].channel)].runner_up =
        decided[j];
    each_turned_bit(j, [&](std::size_t) { ++result.changed_bits; });
  }
  return result;
}

}  // namespace

QamBlockResult check_qam_block(std::vector<QamDataCycle>& cycles, bool header, bool repair) {
  const Layout& layout = header ? kHeaderLayout : kDataLayout;
  if (static_cast<int>(cycles.size()) * kQamBitsPerCycle < 8 * layout.bytes) return {};
  clear_fill_bits(cycles, layout);
  std::vector<std::uint8_t> bytes = bytes_of(cycles, layout);
  const std::uint64_t base = syndrome(bytes, layout);
  const std::uint8_t* crc = bytes.data() + bytes.size() - kQamCrcBytes;
  QamBlockResult failed;
  failed.crc_sent = static_cast<std::uint16_t>(crc[0] | crc[1] << 8);
  failed.crc_computed = MurlFunc_CRC16_nrm(bytes.data() + kMarkerBytes, layout.content);
  if (base == 0) return {QamBlockCheck::kHeld};
  if (!repair) return failed;

  if (header) {
    const QamBlockResult repaired = repair_header(cycles);
    return repaired.check == QamBlockCheck::kRepaired ? repaired : failed;
  }

  // First as a repair that may count as sure; where none does, once more with each
  // decision's fourth symbol too and further, whose sets only ever count as unsure: the count
  // of sets less sure than a repair stays that of the alternatives it always weighed.
  // The margins' weights depend on the misfits alone, which no repair changes.
  const std::vector<float> weights = local_weights(cycles);
  const bool even = is_even(weights);
  std::vector<QamDataCycle> wider = cycles;
  const QamBlockResult first = repair_data(cycles, weights, layout, base, false, even, failed);
  if (first.check == QamBlockCheck::kRepaired || !within_reach(wider, weights)) return first;
  const QamBlockResult second = repair_data(wider, weights, layout, base, true, even, failed);
  if (second.check == QamBlockCheck::kFailed) return first;
  cycles = std::move(wider);
  return second;
}

void spoil_qam_block(std::vector<QamDataCycle>& cycles) {
  if (static_cast<int>(cycles.size()) * kQamBitsPerCycle < 8 * kDataLayout.bytes) return;
  const auto set_bit = [&](int b, bool one) {
    QamDecision& d = cycles[static_cast<std::size_t>(b / kQamBitsPerCycle)]
                           [static_cast<std::size_t>(b % kQamBitsPerCycle / kQamSymbolBits)];
    const int mask = 1 << (b % kQamSymbolBits);
    d.symbol = static_cast<std::uint8_t>(one ? d.symbol | mask : d.symbol & ~mask);
  };
  for (int b = 0; b < 8 * kMarkerBytes; ++b) set_bit(b, (kDataMarker >> b & 1) != 0);
  const std::vector<std::uint8_t> bytes = bytes_of(cycles, kDataLayout);
  // The CRC's lowest bit.
  constexpr int kCrcBit = 8 * (kMarkerBytes + kBlockBytes + kQamEccBytes);
  if ((syndrome(bytes, kDataLayout) & 0xFFFF) == 0) set_bit(kCrcBit, (bytes[kCrcBit / 8] & 1) == 0);
}

}  // namespace tavik::listen
