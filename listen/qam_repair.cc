#include "listen/qam_repair.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "signal/checksums.h"
#include "signal/line_format.h"

namespace tavik::listen {

namespace {

// Runners-up tried together: every subset of this many. The header has only its CRC-16 to
// tell a right repair from a wrong one, so it tries far fewer.
constexpr int kDataCandidates = 14;
constexpr int kHeaderCandidates = 5;
// A data block also tries every set of n alternatives among the kReach[n] least sure.
constexpr std::array<std::size_t, 7> kReach = {0, 256, 256, 128, 56, 24, 20};
// The ECC is a parity of the bits' byte and bit positions: of its 24 bits only 12 are not
// already implied by the others and the CRC, so a wrong set of alternatives passes both
// checks once in 2^27 (the header's CRC alone: once in 2^16). Far more sets than that are
// tried, so a set that holds is taken only when few sets are less sure than it: every one of
// them might have held by chance instead. 128 of them make a false repair less than once in
// a million failed data blocks; the header's set must be the least sure of all.
constexpr std::size_t kDataSetsBefore = 128;
constexpr std::size_t kHeaderSetsBefore = 0;
constexpr int kMostAlternatives = 6;
constexpr std::size_t kWideCandidates = kReach[1];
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

}  // namespace

QamBlockResult check_qam_block(std::vector<QamDataCycle>& cycles, bool header, bool repair) {
  const Layout& layout = header ? kHeaderLayout : kDataLayout;
  if (static_cast<int>(cycles.size()) * kQamBitsPerCycle < 8 * layout.bytes) return {};
  clear_fill_bits(cycles, layout);
  std::vector<std::uint8_t> bytes = bytes_of(cycles, layout);
  const std::uint64_t base = syndrome(bytes, layout);
  if (base == 0) return {QamBlockCheck::kHeld};
  if (!repair) return {};

  // A codec's noise comes and goes within a block: each margin counts against the misfit of
  // the decisions around it (when the decisions tell their misfit).
  std::vector<double> sums(cycles.size() + 1);
  for (std::size_t k = 0; k < cycles.size(); ++k)
    sums[k + 1] = sums[k] + cycles[k][0].misfit + cycles[k][1].misfit;
  const auto weight = [&](std::size_t k) {
    const std::size_t lo = k > kLocalCycles ? k - kLocalCycles : 0;
    const std::size_t hi = std::min(cycles.size(), k + kLocalCycles + 1);
    const double local = (sums[hi] - sums[lo]) / static_cast<double>(2 * (hi - lo));
    return local > 0 ? static_cast<float>(1 / local) : 1.0f;
  };

  // The least sure alternatives: each decision's runner-up and the symbol after it.
  struct Candidate {
    std::size_t cycle;
    int channel;
    std::uint8_t symbol;
    bool runner_up;
    float margin;
    std::uint64_t delta = 0;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < cycles.size(); ++k)
    for (int c = 0; c < 2; ++c) {
      const QamDecision& d = cycles[k][c];
      const float w = weight(k);
      if (d.runner_up != d.symbol) candidates.push_back({k, c, d.runner_up, true, w * d.margin});
      if (!header && d.third != d.symbol && d.third != d.runner_up &&
          d.third_margin < std::numeric_limits<float>::infinity())
        candidates.push_back({k, c, d.third, false, w * d.third_margin});
    }
  const std::size_t wanted = header ? kHeaderCandidates : kWideCandidates;
  const std::size_t count = std::min(wanted, candidates.size());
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
  const std::vector<std::uint64_t>& deltas = bit_deltas(header);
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

  // The sets of alternatives, one at most for each decision, whose margins add up to less
  // than below; counted up to most + 1.
  const auto sets_cheaper_than = [&](float below, std::size_t most) {
    std::size_t found = 0;
    std::vector<std::size_t> chosen;
    const auto walk = [&](const auto& self, std::size_t from, float left) -> void {
      for (std::size_t j = from; j < count && found <= most; ++j) {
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
    walk(walk, 0, below);
    return found;
  };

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
  const auto all = static_cast<std::size_t>(header ? kHeaderCandidates : kDataCandidates);
  for (std::size_t j = 0; j < count && gray.size() < all; ++j)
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
  if (!header) {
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
    const std::array<std::size_t, 4> listed = {0, kReach[1], kReach[4], kReach[6]};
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
      const std::size_t reach = std::min(kReach[static_cast<std::size_t>(size)], count);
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

  if (best.empty()) return {};
  const std::size_t most_before = header ? kHeaderSetsBefore : kDataSetsBefore;
  // Below its own cost by a little: summed in another order, it must not count itself.
  if (sets_cheaper_than(best_cost * 0.9999f, most_before) > most_before) return {};
  for (std::size_t j : best) put(j, true);
  if (syndrome(bytes_of(cycles, layout), layout) != 0) {
    for (std::size_t j : best) put(j, false);
    return {};
  }
  QamBlockResult result{QamBlockCheck::kRepaired};
  for (std::size_t j : best) {
    cycles[candidates[j].cycle][static_cast<std::size_t>(candidates[j].channel)].runner_up =
        decided[j];
    each_turned_bit(j, [&](std::size_t) { ++result.changed_bits; });
  }
  return result;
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
