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

  // The least sure decisions whose runner-up differs.
  struct Candidate {
    std::size_t cycle;
    int channel;
    float margin;
    std::uint64_t delta = 0;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < cycles.size(); ++k)
    for (int c = 0; c < 2; ++c)
      if (cycles[k][c].runner_up != cycles[k][c].symbol)
        candidates.push_back({k, c, cycles[k][c].margin});
  const auto wanted = static_cast<std::size_t>(header ? kHeaderCandidates : kDataCandidates);
  const std::size_t count = std::min(wanted, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                    candidates.end(),
                    [](const Candidate& a, const Candidate& b) { return a.margin < b.margin; });
  candidates.resize(count);

  // Both checks are linear in the bits: each runner-up changes the syndrome by its own delta.
  const auto swap_in = [&](const Candidate& k) {
    QamDecision& d = cycles[k.cycle][static_cast<std::size_t>(k.channel)];
    std::swap(d.symbol, d.runner_up);
  };
  for (Candidate& k : candidates) {
    swap_in(k);
    k.delta = syndrome(bytes_of(cycles, layout), layout) ^ base;
    swap_in(k);
  }

  // Every subset, in Gray-code order; the surest subset that clears the syndrome wins.
  std::uint32_t best = 0;
  float best_cost = std::numeric_limits<float>::max();
  std::uint64_t s = base;
  std::uint32_t subset = 0;
  float cost = 0;
  for (std::uint32_t i = 1; i < (std::uint32_t{1} << count); ++i) {
    const int flip = std::countr_zero(i);
    subset ^= std::uint32_t{1} << flip;
    s ^= candidates[static_cast<std::size_t>(flip)].delta;
    cost += (subset >> flip & 1 ? 1 : -1) * candidates[static_cast<std::size_t>(flip)].margin;
    if (s == 0 && cost < best_cost) {
      best_cost = cost;
      best = subset;
    }
  }
  if (best == 0) return QamBlockCheck::kFailed;
  for (std::size_t j = 0; j < count; ++j)
    if (best >> j & 1) swap_in(candidates[j]);
  if (syndrome(bytes_of(cycles, layout), layout) == 0) return QamBlockCheck::kRepaired;
  for (std::size_t j = 0; j < count; ++j)
    if (best >> j & 1) swap_in(candidates[j]);
  return QamBlockCheck::kFailed;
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
