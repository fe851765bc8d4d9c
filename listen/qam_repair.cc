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
constexpr int kDataCandidates = 18;
constexpr int kHeaderCandidates = 5;
// A data block also tries one or two of this many least sure runners-up, three of the first
// kTripleCandidates and four of the first kQuadCandidates. With the subsets of
// kDataCandidates that makes about 6.3 x 10^5 tries, each of which a wrong block passes by
// chance once in 2^40 (CRC and ECC): a false repair comes less than once in a million
// failed blocks.
constexpr int kWideCandidates = 256;
constexpr int kTripleCandidates = 96;
constexpr int kQuadCandidates = 48;

struct Layout {
  int bytes;    // marker, content, ECC, CRC
  int content;  // bytes the checks cover
  bool ecc;
};
constexpr Layout kHeaderLayout = {kQamHeaderFrameBytes, kHeaderBytes, false};
constexpr Layout kDataLayout = {kQamDataFrameBytes, kBlockBytes, true};

std::vector<std::uint8_t> bytes_of(const std::vector<QamDataCycle>& cycles, const Layout& layout) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.bytes));
  for (int b = 0; b < 8 * layout.bytes; ++b) {
    const QamDataCycle& cycle = cycles[static_cast<std::size_t>(b / kQamBitsPerCycle)];
    const int at = b % kQamBitsPerCycle;
    const int symbol = cycle[at / kQamSymbolBits].symbol;
    if ((symbol >> (at % kQamSymbolBits)) & 1)
      bytes[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1 << (b % 8));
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
  }
}

}  // namespace

QamBlockCheck check_qam_block(std::vector<QamDataCycle>& cycles, bool header) {
  const Layout& layout = header ? kHeaderLayout : kDataLayout;
  if (static_cast<int>(cycles.size()) * kQamBitsPerCycle < 8 * layout.bytes)
    return QamBlockCheck::kFailed;
  clear_fill_bits(cycles, layout);
  std::vector<std::uint8_t> bytes = bytes_of(cycles, layout);
  const std::uint64_t base = syndrome(bytes, layout);
  if (base == 0) return QamBlockCheck::kHeld;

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
      if (d.runner_up != d.symbol) candidates.push_back({k, c, d.runner_up, true, d.margin});
      if (!header && d.third != d.symbol && d.third != d.runner_up &&
          d.third_margin < std::numeric_limits<float>::infinity())
        candidates.push_back({k, c, d.third, false, d.third_margin});
    }
  const auto wanted = static_cast<std::size_t>(header ? kHeaderCandidates : kWideCandidates);
  const std::size_t count = std::min(wanted, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                    candidates.end(),
                    [](const Candidate& a, const Candidate& b) { return a.margin < b.margin; });
  candidates.resize(count);

  // Both checks are linear in the bits: each alternative changes the syndrome by its own delta.
  std::vector<std::uint8_t> decided(count);
  for (std::size_t j = 0; j < count; ++j)
    decided[j] = cycles[candidates[j].cycle][static_cast<std::size_t>(candidates[j].channel)].symbol;
  const auto put = [&](std::size_t j, bool in) {
    const Candidate& k = candidates[j];
    cycles[k.cycle][static_cast<std::size_t>(k.channel)].symbol = in ? k.symbol : decided[j];
  };
  for (std::size_t j = 0; j < count; ++j) {
    put(j, true);
    candidates[j].delta = syndrome(bytes_of(cycles, layout), layout) ^ base;
    put(j, false);
  }

  // The surest set of runners-up that clears the syndrome wins.
  std::vector<std::size_t> best;
  float best_cost = std::numeric_limits<float>::max();
  const auto offer = [&](std::initializer_list<std::size_t> set) {
    float cost = 0;
    for (std::size_t j : set) {
      for (std::size_t i : set)
        if (i < j && candidates[i].cycle == candidates[j].cycle &&
            candidates[i].channel == candidates[j].channel)
          return;  // two alternatives to one decision
      cost += candidates[j].margin;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best.assign(set);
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

  // Few runners-up among many: the deltas of one and of two candidates, sorted, meet the
  // syndrome from the other side.
  if (!header) {
    struct Entry {
      std::uint64_t delta;
      std::size_t first, second;
      bool operator<(const Entry& o) const { return delta < o.delta; }
    };
    std::vector<Entry> singles, pairs;
    for (std::size_t j = 0; j < count; ++j) singles.push_back({candidates[j].delta, j, j});
    const std::size_t quad = std::min(count, static_cast<std::size_t>(kQuadCandidates));
    for (std::size_t i = 0; i < quad; ++i)
      for (std::size_t j = i + 1; j < quad; ++j)
        pairs.push_back({candidates[i].delta ^ candidates[j].delta, i, j});
    std::sort(singles.begin(), singles.end());
    std::sort(pairs.begin(), pairs.end());
    // Each entry of list whose delta is want and whose candidates come from from on.
    const auto matches = [](const std::vector<Entry>& list, std::uint64_t want, std::size_t from,
                            const auto& use) {
      for (auto it = std::lower_bound(list.begin(), list.end(), Entry{want, 0, 0});
           it != list.end() && it->delta == want; ++it)
        if (it->first >= from) use(*it);
    };
    matches(singles, base, 0, [&](const Entry& e) { offer({e.first}); });
    const std::size_t triple = std::min(count, static_cast<std::size_t>(kTripleCandidates));
    for (std::size_t i = 0; i < count; ++i) {
      matches(singles, base ^ candidates[i].delta, i + 1,
              [&](const Entry& e) { offer({i, e.first}); });
      for (std::size_t j = i + 1; j < triple; ++j) {
        const std::uint64_t want = base ^ candidates[i].delta ^ candidates[j].delta;
        matches(singles, want, j + 1, [&](const Entry& e) {
          if (e.first < triple) offer({i, j, e.first});
        });
        if (j < quad)
          matches(pairs, want, j + 1, [&](const Entry& e) { offer({i, j, e.first, e.second}); });
      }
    }
  }

  if (best.empty()) return QamBlockCheck::kFailed;
  for (std::size_t j : best) put(j, true);
  if (syndrome(bytes_of(cycles, layout), layout) != 0) {
    for (std::size_t j : best) put(j, false);
    return QamBlockCheck::kFailed;
  }
  for (std::size_t j : best)
    cycles[candidates[j].cycle][static_cast<std::size_t>(candidates[j].channel)].runner_up =
        decided[j];
  return QamBlockCheck::kRepaired;
}

}  // namespace tavik::listen
