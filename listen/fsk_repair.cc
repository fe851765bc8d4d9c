#include "listen/fsk_repair.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <queue>
#include <span>

#include "encoder/encoder_context.h"
#include "listen/fsk_frames.h"
#include "signal/checksums.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"

namespace tavik::listen {

namespace {

using Index = std::ptrdiff_t;
using Bytes = std::vector<std::uint8_t>;

// A block frame after its marker: payload, trailer, sum.
constexpr int kBlockTail = kBlockBytes + kTrailerBytes + kFskSumBytes;
constexpr int kBlocksPerKilobyte = kCrcUnitBytes / kBlockBytes;

// A wrong block passes its sum once in 2^8 and the CRC of its kilobyte once in 2^16 (its
// trailer adds 24 bits more where the bits moved, which is not counted). Only the kSets
// surest sets of alternatives are tried, for one failed block or, combined, for all failed
// blocks of a kilobyte; the first that holds is taken. Each wrong one holds once in 2^24,
// so 16 of them make a false repair less than once in a million kilobytes tried:
// 16 / 2^24 = 9.5e-7.
constexpr std::size_t kSets = 16;
// The header has its sum and the fields whose value is known or bounded to tell a right
// repair from a wrong one. Of its 32 bytes, 23 are known (the magic, the high half of the
// device id, the fixed byte, the reserved bytes): only an alternative inside one of those is
// tried, the surest alone, and the header taken when every field checks. A wrong one leaves
// a known byte wrong and fails; a right one passes with a wrong header only where the header
// keeps errors in the other bytes that cancel in the sum: at least two more errors, which
// cancel once in 256.
constexpr std::size_t kHeaderSets = 1;

std::uint8_t at(const Bytes& v, Index i) { return v[static_cast<std::size_t>(i)]; }

// The markers of the frames in the stream: a start byte after an idle run, then a marker, as
// the splitter finds them; and, where the line puts the next frame after a header or block
// frame but noise broke the idle run before it, a start byte and a marker there after two
// idle bytes, as the demodulator syncs on them.
std::vector<Index> frame_markers(const Bytes& v) {
  std::vector<Index> markers;
  constexpr Index kSlack = 2;
  for (Index i = kIdleRunMin; i + 1 < std::ssize(v); ++i) {
    if (fsk_start_at(v, i) == 0) continue;
    if (fsk_idle_run_at(v, i - kIdleRunMin)) {
      markers.push_back(i + 1);
      continue;
    }
    if (markers.empty() || at(v, i - 1) != kFskIdle || at(v, i - 2) != kFskIdle) continue;
    const Index last = markers.back();
    const bool header = markers.size() == 1;
    const Index expected =
        last + (header                       ? kFskHeaderFrameBytes + kFskHeaderIdleBytes
                : at(v, last) == kFillMarker ? kFillFrameBytes + kFskBlockIdleBytes
                                             : kFskDataFrameBytes + kFskBlockIdleBytes);
    if (std::abs(i - expected) <= kSlack) markers.push_back(i + 1);
  }
  return markers;
}

// Whether the bytes after a block frame's marker hold as a block: trailer and sum.
bool block_holds(const std::uint8_t* tail) {
  for (int k = 0; k < kTrailerBytes; ++k)
    if (tail[kBlockBytes + k] != kTrailerByte) return false;
  return sum8(tail, kBlockBytes) == tail[kBlockTail - 1];
}

// One way of putting the decisions of a block right, and what it gives.
struct Set {
  float cost = 0;
  std::int64_t first = 0;  // the frame's first bit after its marker
  std::vector<FskAlternative> edits;
  bool holds = false;  // its frame's own checks hold
  Bytes tail;          // the frame's bytes after its marker
};

struct FailedBlock {
  Index marker = 0;
  int sequence = 0;  // the frame's number
  std::vector<Set> sets;
};

class FrameRepair {
 public:
  FrameRepair(const Bytes& values, const Bytes& heard, const FskDecisions& d)
      : values_(values), heard_(heard), d_(d) {}

  // The `most` surest sets for the frame whose marker is at marker, with the bytes after it
  // they give, surest first.
  std::vector<Set> sets_for(Index marker, int bytes, std::size_t most) const {
    const Index heard_at = as_heard(marker, bytes);
    if (heard_at < 0) return {};
    const auto& end_bit = d_.value_end_bit;
    const std::int64_t first = end_bit[static_cast<std::size_t>(heard_at)] + 1;
    const std::int64_t last = first + 8 * bytes;  // past the frame's last bit
    if (first <= 0 || last > std::ssize(d_.bits)) return {};
    // The alternatives inside the frame, the least sure first.
    std::vector<FskAlternative> mine;
    const auto from =
        std::lower_bound(d_.weak.begin(), d_.weak.end(), first,
                         [](const FskAlternative& a, std::int64_t bit) { return a.bit < bit; });
    for (auto it = from; it != d_.weak.end() && it->bit < last; ++it)
      if (it->edit == FskEdit::kSplit || it->bit - 1 >= first) mine.push_back(*it);
    const std::size_t n = std::min(most, mine.size());
    std::partial_sort(
        mine.begin(), mine.begin() + static_cast<Index>(n), mine.end(),
        [](const FskAlternative& a, const FskAlternative& b) { return a.margin < b.margin; });
    mine.resize(n);
    if (n == 0) return {};

    // The sets in rising order of their summed margins: each set taken out of the queue
    // makes the next two, by adding the next alternative or putting it in the last one's
    // place.
    struct Open {
      float cost;
      std::vector<std::size_t> picks;
      bool operator>(const Open& o) const { return cost > o.cost; }
    };
    std::priority_queue<Open, std::vector<Open>, std::greater<>> open;
    open.push({mine[0].margin, {0}});
    std::vector<Set> sets;
    while (!open.empty() && sets.size() < most) {
      Open o = open.top();
      open.pop();
      const std::size_t last_pick = o.picks.back();
      if (last_pick + 1 < n) {
        Open grown = o;
        grown.picks.push_back(last_pick + 1);
        grown.cost += mine[last_pick + 1].margin;
        open.push(std::move(grown));
        Open moved = o;
        moved.picks.back() = last_pick + 1;
        moved.cost += mine[last_pick + 1].margin - mine[last_pick].margin;
        open.push(std::move(moved));
      }
      Set s;
      s.cost = o.cost;
      s.first = first;
      for (std::size_t p : o.picks) s.edits.push_back(mine[p]);
      s.tail = apply(first, bytes, s.edits);
      sets.push_back(std::move(s));
    }
    return sets;
  }

 private:
  // The bytes after the marker with the edits made; empty when two edits touch one bit or
  // the decisions end too soon.
  Bytes apply(std::int64_t first, int bytes, std::vector<FskAlternative> edits) const {
    std::sort(edits.begin(), edits.end(),
              [](const FskAlternative& a, const FskAlternative& b) { return a.bit < b.bit; });
    const auto start_of = [](const FskAlternative& a) {
      return a.edit == FskEdit::kSplit ? a.bit : a.bit - 1;
    };
    for (std::size_t k = 1; k < edits.size(); ++k)
      if (start_of(edits[k]) <= edits[k - 1].bit) return {};
    Bytes out(static_cast<std::size_t>(bytes), 0);
    const int wanted = 8 * bytes;
    int put = 0;
    const auto emit = [&](std::uint8_t bit) {
      if (put < wanted) out[static_cast<std::size_t>(put / 8)] |= bit << (put % 8);
      ++put;
    };
    std::size_t next = 0;
    const auto& bits = d_.bits;
    for (std::int64_t b = first; put < wanted; ++b) {
      if (b + 1 >= std::ssize(bits)) return {};  // a pair edit reads the bit after
      if (next < edits.size() && start_of(edits[next]) == b) {
        const FskAlternative& e = edits[next++];
        const auto bit = [&](std::int64_t k) { return bits[static_cast<std::size_t>(k)]; };
        switch (e.edit) {
          case FskEdit::kSplit:
            emit(1);
            emit(1);
            break;
          case FskEdit::kMerge:
            emit(0);
            ++b;
            break;
          case FskEdit::kSwap:
            emit(bit(b + 1));
            emit(bit(b));
            ++b;
            break;
        }
        continue;
      }
      emit(bits[static_cast<std::size_t>(b)]);
    }
    return out;
  }

  // Where the frame whose marker is at marker stands in the values as heard: in the same
  // place, or moved by what a loss's frames added or took before it; -1 when it was rebuilt
  // (the bits decided are not its own).
  Index as_heard(Index marker, int bytes) const {
    const Index moved = std::ssize(values_) - std::ssize(heard_);
    for (const Index at : {marker, marker - moved}) {
      if (at < 0 || at + bytes >= std::ssize(heard_) ||
          at + bytes >= std::ssize(d_.value_end_bit) || marker + bytes >= std::ssize(values_))
        continue;
      if (std::equal(values_.begin() + marker, values_.begin() + marker + bytes + 1,
                     heard_.begin() + at))
        return at;
    }
    return -1;
  }

  const Bytes& values_;
  const Bytes& heard_;  // the values as the decisions gave them
  const FskDecisions& d_;
};

// The combinations of one set for each failed block, in rising order of their summed
// margins, the kSets surest of them.
std::vector<std::vector<std::size_t>> surest_combinations(const std::vector<FailedBlock>& failed) {
  std::vector<std::pair<float, std::vector<std::size_t>>> all;
  std::vector<std::size_t> pick(failed.size(), 0);
  while (true) {
    float cost = 0;
    for (std::size_t b = 0; b < failed.size(); ++b) cost += failed[b].sets[pick[b]].cost;
    all.push_back({cost, pick});
    std::size_t b = 0;
    for (; b < failed.size(); ++b) {
      if (++pick[b] < failed[b].sets.size()) break;
      pick[b] = 0;
    }
    if (b == failed.size()) break;
  }
  const std::size_t n = std::min(kSets, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<Index>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(std::move(all[k].second));
  return out;
}

// Whether the header frame at marker holds: its magic and its sum.
bool header_holds(const Bytes& v, Index marker) {
  if (marker + kFskHeaderFrameBytes > std::ssize(v)) return false;
  const std::uint8_t* h = v.data() + marker + kMarkerBytes;
  return std::memcmp(h + kHeaderMagicAt, kMagic.data(), kMagic.size()) == 0 &&
         sum8(h, kHeaderBytes) == h[kHeaderBytes];
}

// Noise can make a byte of an idle run that is not idle, and a block frame that heard a bit
// too many ends a byte into its idle run. Before the header such a byte makes a frame of its
// own; right after a frame it keeps the frame from closing at its length, and the split runs
// it on into the frames after it. Between frames, in a run no longer than the line's own,
// such bytes are made idle again, after a block frame that fails too (it stays bad and is
// reported, but the frames after it keep their own); no frame changes.
// keep_fsk_frame_places, which runs after this, cleans idle runs too but does not make this
// redundant: it closes a frame only where idle follows at its length, sees a start only after
// a whole idle run and closes the header on the first idle run after its magic. Left to it, a
// stray byte right after a good block, or one that leaves two idle bytes before the next
// start, has a good block rebuilt as a failed one, and one early in the header's idle run is
// taken into the header, which is then not read.
void clean_idle_runs(Bytes& v, const std::vector<Index>& markers) {
  const auto clear = [&](Index from, Index to) {
    for (Index i = std::max<Index>(from, 0); i < to; ++i) v[static_cast<std::size_t>(i)] = kFskIdle;
  };
  if (!header_holds(v, markers[0])) return;
  clear(0, markers[0] - kFskFrameStartBytes);
  for (std::size_t k = 0; k + 1 < markers.size(); ++k) {
    const Index m = markers[k];
    Index end = 0;   // one past the frame
    Index most = 0;  // the line's idle run after it
    if (k == 0) {
      end = m + kFskHeaderFrameBytes;
      most = kFskHeaderIdleBytes;
    } else if (at(v, m) == kFillMarker) {
      if (at(v, m + 2) != static_cast<std::uint8_t>(~at(v, m + 1))) continue;
      end = m + kFillFrameBytes;
      most = kFskBlockIdleBytes;
    } else {
      end = m + kFskDataFrameBytes;
      most = kFskBlockIdleBytes;
    }
    // The demodulator's bytes lie on the next frame's grid only from its start byte: a byte
    // more or less before it.
    const Index start_byte = markers[k + 1] - kFskFrameStartBytes;
    if (start_byte - end >= kIdleRunMin && start_byte - end <= most + 1) clear(end, start_byte);
  }
}

// Whether the bytes after the header frame's marker hold as a header of a transmission
// with this many blocks.
bool header_checks(const std::uint8_t* h, Index blocks) {
  const auto le32 = [&](int at) { return get_le32(h + at); };
  const std::uint32_t id = le32(kHeaderDeviceIdAt);
  const bool known_id = is_device_of_kind(id, LineKind::kFsk);
  // The size, when no version is set, is that of the blocks heard.
  const std::uint32_t size = le32(kHeaderSizeAt);
  const auto most = static_cast<std::uint32_t>(blocks * kBlockBytes);
  const bool size_fits = size == 0 || (size <= most && size + kBlockBytes > most);
  return std::memcmp(h + kHeaderMagicAt, kMagic.data(), kMagic.size()) == 0 && known_id &&
         h[kHeaderFixedAt] == kHeaderFixedByte && le32(kHeaderReservedAt) == 0 && size_fits &&
         sum8(h, kHeaderBytes) == h[kHeaderBytes];
}

// Whether a header byte's value is known whatever the transmission.
constexpr bool known_header_byte(int at) {
  return (at >= kHeaderMagicAt && at < kHeaderMagicAt + static_cast<int>(kMagic.size())) ||
         at == kHeaderDeviceIdAt + 2 || at == kHeaderDeviceIdAt + 3 || at == kHeaderFixedAt ||
         (at >= kHeaderReservedAt && at < kHeaderBytes);
}
static_assert(kDeviceTable[4].device_id >> 16 == 0xFF00 &&
              kDeviceTable[7].device_id >> 16 == 0xFF00);

// The header frame, when its checks fail.
void repair_header(Bytes& values, const std::vector<Index>& markers, const FrameRepair& repair,
                   std::vector<RepairedBlock>& repaired) {
  const Index blocks = std::ssize(markers) - 2;
  const Index header = markers.front();
  if (header + kFskHeaderFrameBytes < std::ssize(values) &&
      !header_checks(values.data() + header + kMarkerBytes, blocks)) {
    const std::vector<Set> sets = repair.sets_for(header, kHeaderBytes + kFskSumBytes, kHeaderSets);
    if (sets.empty()) return;
    const std::int64_t first = sets[0].first;
    if (sets[0].tail.size() == kHeaderBytes + kFskSumBytes &&
        std::all_of(sets[0].edits.begin(), sets[0].edits.end(),
                    [&](const FskAlternative& a) {
                      const std::int64_t from = a.edit == FskEdit::kSplit ? a.bit : a.bit - 1;
                      return known_header_byte(static_cast<int>((from - first) / 8)) &&
                             known_header_byte(static_cast<int>((a.bit - first) / 8));
                    }) &&
        header_checks(sets[0].tail.data(), blocks)) {
      std::memcpy(values.data() + header + kMarkerBytes, sets[0].tail.data(), sets[0].tail.size());
      repaired.push_back({0, 2 * static_cast<int>(sets[0].edits.size()),
                          static_cast<std::int32_t>(header - kFskFrameStartBytes)});
    }
  }
}

// The block frames whose checks fail, kilobyte by kilobyte against the CRC table.
void repair_blocks(Bytes& values, const std::vector<Index>& markers, const FrameRepair& repair,
                   std::vector<RepairedBlock>& repaired) {
  const Index blocks = std::ssize(markers) - 2;
  const Index entries = (blocks + kBlocksPerKilobyte - 1) / kBlocksPerKilobyte;
  const Index table = markers.back();
  std::vector<std::uint16_t> crcs(static_cast<std::size_t>(entries));
  if (at(values, table) == kDataMarker) {
    const Index bytes = kCrcEntryBytes * entries;
    if (table + bytes + kFskSumBytes >= std::ssize(values)) return;
    const std::uint8_t* p = values.data() + table + kMarkerBytes;
    if (sum8(p, static_cast<int>(bytes)) != p[bytes]) return;
    for (Index k = 0; k < entries; ++k)
      crcs[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(p[2 * k] | p[2 * k + 1] << 8);
  } else {
    // A table of 128 equal entry bytes comes as a fill frame.
    if (table + 2 >= std::ssize(values) ||
        at(values, table + 1) != static_cast<std::uint8_t>(~at(values, table + 2)) ||
        entries * kCrcEntryBytes != kBlockBytes)
      return;
    const std::uint8_t v = at(values, table + 1);
    std::fill(crcs.begin(), crcs.end(), static_cast<std::uint16_t>(v | v << 8));
  }

  // Marker to marker, a whole block frame and its idle run: a shorter last block leaves its
  // kilobyte without a CRC to check it by.
  const auto whole_block = [&](Index b) {
    const Index m = markers[static_cast<std::size_t>(b + 1)];
    const Index next = markers[static_cast<std::size_t>(b + 2)];
    return at(values, m) == kFillMarker || next - m >= kFskDataFrameBytes + kFskBlockIdleBytes;
  };
  for (Index kb = 0; kb < entries; ++kb) {
    const Index b0 = kb * kBlocksPerKilobyte;
    if (b0 + kBlocksPerKilobyte > blocks) break;
    std::array<std::uint8_t, kCrcUnitBytes> kilobyte{};
    std::vector<FailedBlock> failed;
    bool usable = true;
    for (Index b = b0; b < b0 + kBlocksPerKilobyte && usable; ++b) {
      const Index m = markers[static_cast<std::size_t>(b + 1)];
      std::uint8_t* into = kilobyte.data() + (b - b0) * kBlockBytes;
      if (!whole_block(b)) {
        usable = false;
      } else if (at(values, m) == kFillMarker) {
        const std::uint8_t v = at(values, m + 1);
        usable = at(values, m + 2) == static_cast<std::uint8_t>(~v);
        std::memset(into, v, kBlockBytes);
      } else if (m + kBlockTail < std::ssize(values) && block_holds(values.data() + m + 1)) {
        std::memcpy(into, values.data() + m + 1, kBlockBytes);
      } else {
        FailedBlock f{m, static_cast<int>(b + 1), repair.sets_for(m, kBlockTail, kSets)};
        for (Set& s : f.sets) s.holds = s.tail.size() == kBlockTail && block_holds(s.tail.data());
        usable = !f.sets.empty();
        failed.push_back(std::move(f));
      }
    }
    if (!usable || failed.empty()) continue;
    for (const std::vector<std::size_t>& combination : surest_combinations(failed)) {
      bool holds = true;
      for (std::size_t k = 0; k < failed.size() && holds; ++k) {
        const Set& s = failed[k].sets[combination[k]];
        holds = s.holds;
        if (holds)
          std::memcpy(kilobyte.data() + (failed[k].sequence - 1 - b0) * kBlockBytes, s.tail.data(),
                      kBlockBytes);
      }
      if (!holds ||
          MurlFunc_CRC16_rev(kilobyte.data(), kCrcUnitBytes) != crcs[static_cast<std::size_t>(kb)])
        continue;
      for (std::size_t k = 0; k < failed.size(); ++k) {
        const Set& s = failed[k].sets[combination[k]];
        std::uint8_t* frame = values.data() + failed[k].marker + kMarkerBytes;
        std::memcpy(frame, s.tail.data(), kBlockTail);
        // A bit too many left the frame a byte longer, into its idle run.
        const Index after = failed[k].marker + kMarkerBytes + kBlockTail;
        if (after < std::ssize(values)) values[static_cast<std::size_t>(after)] = kFskIdle;
        // Each alternative turns two bits, or turns one and adds or takes away one.
        const int bits = 2 * static_cast<int>(s.edits.size());
        repaired.push_back({static_cast<std::int16_t>(failed[k].sequence), bits,
                            static_cast<std::int32_t>(failed[k].marker - kFskFrameStartBytes)});
      }
      break;
    }
  }
}

}  // namespace

std::vector<RepairedBlock> repair_fsk_frames(Bytes& values, const Bytes& heard,
                                             const FskDecisions& decisions) {
  std::vector<RepairedBlock> repaired;
  const std::vector<Index> markers = frame_markers(values);
  // The header, the blocks, the CRC table.
  if (markers.size() < 3) return repaired;
  const FrameRepair repair(values, heard, decisions);
  repair_header(values, markers, repair, repaired);
  repair_blocks(values, markers, repair, repaired);
  std::sort(repaired.begin(), repaired.end(),
            [](const RepairedBlock& a, const RepairedBlock& b) { return a.sequence < b.sequence; });
  clean_idle_runs(values, markers);
  return repaired;
}

void number_as_split(std::vector<RepairedBlock>& repaired, const FrameLog& log) {
  auto frame = log.frames.begin();
  std::erase_if(repaired, [&](RepairedBlock& r) {
    if (r.frame_start < 0) return false;
    while (frame != log.frames.end() && frame->first_value < r.frame_start) ++frame;
    if (frame == log.frames.end() || frame->first_value != r.frame_start) return true;
    // Its own frame only: a header or block the split ran on into what came after.
    const int line_bytes = r.sequence == 0 ? kFskHeaderLineBytes : kFskDataLineBytes;
    if (frame->end_value - frame->first_value != line_bytes) return true;
    r.sequence = frame->sequence;
    return false;
  });
}

}  // namespace tavik::listen
