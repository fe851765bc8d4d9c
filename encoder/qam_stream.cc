// QAM block state machine and sample getter.
#include "encoder/qam_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "encoder/qam_smoothing.h"
#include "signal/checksums.h"
#include "signal/line_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik {

namespace {

enum State : std::int32_t {
  kGap = 0,
  kStartMark = 1,
  kChannelInfo = 2,
  kData = 3,
  kClosing = 4,
  kFinished = -1
};

void begin_block(EncoderContext& c) {
  c.state = kStartMark;
  c.byte_index = 0;
  c.counter = c.block_length;
  c.crc = MurlFunc_CRC16_nrm(c.block_buffer.data(), c.block_length);
  c.crc_pending = 1;
  if (c.block_length == kBlockBytes) {
    c.ecc_pending = 1;
    c.ecc = MurlFunc_CalculateEcc(c.block_buffer.data(), kBlockBytes);
  } else {
    c.ecc_pending = 0;
  }
  c.bit_accumulator = kDataMarker;
  c.bit_count = 8 * kMarkerBytes;
}

void next_block_or_close(EncoderContext& c) {
  if (c.position < c.image_size) {
    const std::int32_t left = c.image_size - c.position;
    const std::int32_t n = left < kBlockBytes ? left : kBlockBytes;
    std::memcpy(c.block_buffer.data(), c.image_data + c.position, static_cast<std::size_t>(n));
    std::memset(c.block_buffer.data() + n, 0, static_cast<std::size_t>(kBlockBytes - n));
    c.block_length = kBlockBytes;
    c.counter = c.position == 0 ? c.header_gap : kQamBlockGapCycles;
    c.state = kGap;
    c.position += n;
  } else {
    c.state = kClosing;
    c.counter = kQamClosingGapCycles;
  }
}

// A Synthesis writes each kind of cycle: gap(c, half), start_mark(c, half),
// channel_info(c, half) and data(c, half, index, symbol), the last a shaped cycle of symbol
// on the channel of index (0 left, 1 right).
template <typename Synthesis>
void data_cycle(EncoderContext& c, std::int32_t half, Synthesis& synthesis) {
  bool last = false;
  if (c.byte_index == 0 && c.block_length == kBlockBytes && is_fill_block(c.block_buffer.data())) {
    const std::uint32_t v = c.block_buffer[0];
    c.bit_accumulator = kFillMarker | v << 8 | ((~v) & 0xFF) << 16;
    // One bit short of the frame: three cycles without refill, then the last-cycle rule
    // sends the top 6, so the frame takes exactly its 4 cycles.
    c.bit_count = 8 * kFillFrameBytes - 1;
    c.counter = 0;
    c.byte_index = kBlockBytes;
    c.ecc_pending = 0;
    c.crc_pending = 0;
  } else if (c.bit_count < kQamBitsPerCycle) {
    if (c.counter > 0) {
      c.bit_accumulator |= std::uint32_t{c.block_buffer[c.byte_index]} << c.bit_count;
      ++c.byte_index;
      --c.counter;
      c.bit_count += 8;
    } else if (c.ecc_pending) {
      c.bit_accumulator |= c.ecc << c.bit_count;
      c.bit_count += 8 * kQamEccBytes;
      c.ecc_pending = 0;
    } else if (c.crc_pending) {
      c.bit_accumulator |= (c.crc & 0xFFFF) << c.bit_count;
      c.bit_count += 8 * kQamCrcBytes;
      c.crc_pending = 0;
    } else {
      c.bit_count = kQamBitsPerCycle;
      last = true;
    }
  }
  for (int index = 0; index < 2; ++index) {
    synthesis.data(c, half, index, static_cast<std::int32_t>(c.bit_accumulator & kQamSymbolMask));
    c.bit_count -= kQamSymbolBits;
    c.bit_accumulator >>= kQamSymbolBits;
  }
  if (last) next_block_or_close(c);
}

// Whether the state machine makes another cycle.
bool makes_cycles(const EncoderContext& c) { return c.state >= kGap && c.state <= kClosing; }

template <typename Synthesis>
void next_cycle(EncoderContext& c, Synthesis& synthesis) {
  if (!makes_cycles(c)) return;
  const std::int32_t half = (c.sample_index / kQamCycleFrames) ^ 1;
  switch (c.state) {
    case kGap:
      synthesis.gap(c, half);
      if (--c.counter == 0) begin_block(c);
      break;
    case kStartMark:
      synthesis.start_mark(c, half);
      c.state = kChannelInfo;
      break;
    case kChannelInfo:
      synthesis.channel_info(c, half);
      c.state = kData;
      break;
    case kData:
      data_cycle(c, half, synthesis);
      break;
    case kClosing:
      synthesis.gap(c, half);
      if (--c.counter == 0) c.state = kFinished;
      break;
  }
  c.samples_ready += kQamCycleFrames;
}

// Writes the cycles into the channels' halves.
struct RingSynthesis {
  static void gap(EncoderContext& c, std::int32_t half) { MurlFunc_MakeGap(c.channels, half); }
  static void start_mark(EncoderContext& c, std::int32_t half) {
    MurlFunc_MakeStartMark(c.channels, half);
  }
  static void channel_info(EncoderContext& c, std::int32_t half) {
    MurlFunc_MakeChannelInfo(c.channels, half);
  }
  static void data(EncoderContext& c, std::int32_t half, int index, std::int32_t symbol) {
    MurlFunc_GenerateSingleCycle(c.channels[index], half, symbol, 1);
  }
};

// What a cycle looks like to the channel: shaped cycles of symbols 0 to 7 (data cycles and
// the channel info), gap cycles and start marks.
enum CycleKind : int { kGapCycle = 8, kStartMarkCycle = 9, kCycleKinds = 10 };

constexpr void write_cycle(QamChannelPair& pair, std::int32_t half, int kind) {
  if (kind == kGapCycle) {
    MurlFunc_MakeGap(pair, half);
  } else if (kind == kStartMarkCycle) {
    MurlFunc_MakeStartMark(pair, half);
  } else {
    for (QamChannel& channel : pair) MurlFunc_GenerateSingleCycle(channel, half, kind, 1);
  }
}

// Records the kind of each channel's cycle and leaves the channels alone.
struct KindSynthesis {
  int kind[2] = {-1, -1};
  void gap(EncoderContext&, std::int32_t) { kind[0] = kind[1] = kGapCycle; }
  void start_mark(EncoderContext&, std::int32_t) { kind[0] = kind[1] = kStartMarkCycle; }
  void channel_info(EncoderContext&, std::int32_t) {
    kind[0] = kQamChannelInfoLeftSymbol;
    kind[1] = kQamChannelInfoRightSymbol;
  }
  void data(EncoderContext&, std::int32_t, int index, std::int32_t symbol) {
    kind[index] = symbol & kQamSymbolMask;
  }
};

using Cycle = std::array<std::int16_t, 8>;

// A cycle writes its own 8 samples and may change the one sample before them, and what it
// writes depends only on the kind of the cycle before. So a cycle, as it is finally read,
// is fixed by three kinds: the one before, its own and the one after. These tables hold
// them all, made at compile time by the synthesis itself.
struct CycleTable {
  // written[before][kind]: the cycle just after it is written.
  std::array<std::array<Cycle, kCycleKinds>, kCycleKinds> written{};
  // last[kind][after]: its last sample once the cycle after it is written (the cycle before
  // it plays no part in that).
  std::array<std::array<std::int16_t, kCycleKinds>, kCycleKinds> last{};
  // The phase a cycle leaves in the channel.
  std::array<std::int32_t, kCycleKinds> phase{};
};

constexpr CycleTable make_cycle_table() {
  CycleTable t{};
  for (int first = 0; first < kCycleKinds; ++first) {
    for (int second = 0; second < kCycleKinds; ++second) {
      QamChannelPair pair{};
      write_cycle(pair, 1, first);
      write_cycle(pair, 0, second);
      for (int i = 0; i < 8; ++i) t.written[first][second][i] = pair[0].samples[i];
      t.last[first][second] = pair[0].samples[15];
      t.phase[second] = pair[0].last_phase;
    }
  }
  return t;
}

constexpr CycleTable kCycles = make_cycle_table();

// Data cycles, which follow and precede data cycles (or the channel info, also shaped
// cycles of symbols 0 to 7), read whole, indexed by the three symbols, 3 bits each.
constexpr int kDataKinds = kQamSymbols;
constexpr int data_cycle_index(int before, int kind, int after) {
  return (before << kQamSymbolBits | kind) << kQamSymbolBits | after;
}
using DataCycles = std::array<Cycle, kDataKinds * kDataKinds * kDataKinds>;

constexpr DataCycles make_data_cycles() {
  DataCycles t{};
  for (int before = 0; before < kDataKinds; ++before) {
    for (int kind = 0; kind < kDataKinds; ++kind) {
      for (int after = 0; after < kDataKinds; ++after) {
        Cycle& cycle = t[data_cycle_index(before, kind, after)];
        cycle = kCycles.written[before][kind];
        cycle[7] = kCycles.last[kind][after];
      }
    }
  }
  return t;
}

constexpr DataCycles kDataCycles = make_data_cycles();

// The kind of the cycle a channel holds in half, judged by all that a following cycle reads
// of it: the phase it left and its last sample. -1 when no kind matches (the start).
int kind_in_half(const QamChannel& channel, std::int32_t half) {
  for (int kind = 0; kind < kCycleKinds; ++kind)
    if (kCycles.phase[kind] == channel.last_phase &&
        kCycles.written[0][kind][7] == channel.samples[8 * half + 7])
      return kind;
  return -1;
}

// The frames of a gap cycle between gap cycles, on both channels.
constexpr std::array<std::int16_t, 16> make_gap_frames() {
  std::array<std::int16_t, 16> frames{};
  for (int i = 0; i < 8; ++i) {
    const std::int16_t sample =
        i < 7 ? kCycles.written[kGapCycle][kGapCycle][i] : kCycles.last[kGapCycle][kGapCycle];
    frames[2 * i] = frames[2 * i + 1] = sample;
  }
  return frames;
}

constexpr std::array<std::int16_t, 16> kGapFrames = make_gap_frames();

// Appends one cycle of each channel to frames, left and right interleaved: samples 0 to 6
// from left and right, the last ones given.
inline void put_cycle(std::int16_t* frames, const std::int16_t* left, std::int16_t left_last,
                      const std::int16_t* right, std::int16_t right_last) {
#if defined(__SSE2__)
  const __m128i l =
      _mm_insert_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left)), left_last, 7);
  const __m128i r =
      _mm_insert_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right)), right_last, 7);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(frames), _mm_unpacklo_epi16(l, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(frames + 8), _mm_unpackhi_epi16(l, r));
#else
  for (int i = 0; i < 7; ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
  frames[14] = left_last;
  frames[15] = right_last;
#endif
}

// Appends one whole cycle of each channel to frames, left and right interleaved.
inline void put_cycle(std::int16_t* frames, const std::int16_t* left, const std::int16_t* right) {
#if defined(__SSE2__)
  const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left));
  const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(frames), _mm_unpacklo_epi16(l, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(frames + 8), _mm_unpackhi_epi16(l, r));
#else
  put_cycle(frames, left, left[7], right, right[7]);
#endif
}

// Appends a cycle of each channel that follows the cycle before and precedes the one after.
inline void put_cycle(std::int16_t* frames, int left_before, int left_kind, int left_after,
                      int right_before, int right_kind, int right_after) {
  put_cycle(frames, kCycles.written[left_before][left_kind].data(),
            kCycles.last[left_kind][left_after], kCycles.written[right_before][right_kind].data(),
            kCycles.last[right_kind][right_after]);
}

// The bits data cycles still take from a block: those in the accumulator, then the block's
// bytes not yet taken, as one stream.
class BlockBits {
 public:
  // Whether the context's block cursor lies within the block.
  static bool holds(const EncoderContext& c) {
    return c.byte_index >= 0 && c.counter >= 0 && c.byte_index <= kBlockBytes - c.counter &&
           c.bit_count >= 0 && c.bit_count <= 32;
  }
  explicit BlockBits(const EncoderContext& c)
      : held_(c.bit_accumulator),
        held_count_(static_cast<std::uint32_t>(c.bit_count)),
        bytes_(c.block_buffer.data() + c.byte_index),
        byte_count_(static_cast<std::uint32_t>(c.counter)) {}

  std::uint32_t size() const { return held_count_ + 8 * byte_count_; }
  // The stream from bit pos on, at least 32 bits of it (zeros past its end).
  std::uint64_t from(std::uint32_t pos) const {
    if (pos < held_count_) return (std::uint64_t{held_} | bytes(0) << held_count_) >> pos;
    return bytes((pos - held_count_) / 8) >> ((pos - held_count_) % 8);
  }

 private:
  // Eight bytes from byte at on, zeros past the last one.
  std::uint64_t bytes(std::uint32_t at) const {
    std::uint64_t v = 0;
    if (at + 8 <= byte_count_) {
      std::memcpy(&v, bytes_ + at, sizeof v);
    } else if (at < byte_count_) {
      std::memcpy(&v, bytes_ + at, byte_count_ - at);
    }
    return v;
  }

  std::uint32_t held_;
  std::uint32_t held_count_;
  const std::uint8_t* bytes_;
  std::uint32_t byte_count_;
};

// Data cycles inside a block, where they take their bits from the block's bytes alone, each
// six bits of the stream a cycle (as data_cycle makes them): up to max_cycles of them go to
// frames, and the bit state is left as data_cycle leaves it. Each channel's three kinds are
// one index into the data cycles, before << 6 | kind << 3 | after, in which each symbol
// made shifts in at the bottom. Returns the cycles read.
std::uint32_t read_data_run(EncoderContext& c, std::int16_t* frames, std::uint32_t max_cycles,
                            std::uint32_t& left_index, std::uint32_t& right_index) {
  const BlockBits stream(c);
  // The last cycle of a block takes what is left: not one of these.
  const std::uint32_t cycles = std::min(stream.size() / kQamBitsPerCycle, max_cycles);
  constexpr std::uint32_t kIndexMask = kDataKinds * kDataKinds * kDataKinds - 1;
  // 30 of the 32 bits a window surely holds.
  constexpr std::uint32_t kCyclesPerWindow = 32 / kQamBitsPerCycle;
  std::uint32_t taken = 0;  // bits
  for (std::uint32_t done = 0; done < cycles;) {
    std::uint64_t window = stream.from(taken);
    const std::uint32_t n = std::min(kCyclesPerWindow, cycles - done);
    for (std::uint32_t i = 0; i < n; ++i) {
      put_cycle(frames, kDataCycles[left_index].data(), kDataCycles[right_index].data());
      frames += 16;
      left_index = ((left_index << kQamSymbolBits) & kIndexMask) |
                   static_cast<std::uint32_t>(window & kQamSymbolMask);
      right_index = ((right_index << kQamSymbolBits) & kIndexMask) |
                    static_cast<std::uint32_t>((window >> kQamSymbolBits) & kQamSymbolMask);
      window >>= kQamBitsPerCycle;
    }
    done += n;
    taken += kQamBitsPerCycle * n;
  }
  // data_cycle takes a byte only when it holds fewer than the six bits a cycle needs: after
  // taking t bits it has taken the fewest bytes that gave them.
  const std::int32_t held = c.bit_count;
  const std::int32_t short_by = static_cast<std::int32_t>(taken) - held;
  const std::int32_t bytes = short_by > 0 ? (short_by + 7) / 8 : 0;
  const std::int32_t left_over = held + 8 * bytes - static_cast<std::int32_t>(taken);
  // What is left of the accumulator: the bits not sent, and any held above the count (a
  // fill block's marker holds one more bit than it counts, sent by its last cycle).
  const std::uint64_t held_above = taken < 32 ? c.bit_accumulator >> taken : 0;
  const std::uint64_t not_sent = (std::uint64_t{1} << left_over) - 1;
  c.bit_accumulator =
      static_cast<std::uint32_t>((stream.from(taken) & not_sent) | (held_above & ~not_sent));
  c.bit_count = left_over;
  c.byte_index += bytes;
  c.counter -= bytes;
  return cycles;
}

// Reads whole cycles straight from the state machine, without writing them into the
// channels: at the start of a half, with both halves ready and the next cycle still to be
// made, up to max_cycles cycles go to frames. Afterwards the channels, the reader and the
// state machine are exactly where reading and refilling frame by frame would have left them.
// Returns the cycles read, 0 when the channels are not in such a state.
std::uint32_t read_cycles(EncoderContext& c, std::int16_t* frames, std::uint32_t max_cycles) {
  if (max_cycles == 0 || c.sample_index % 8 != 0 || c.samples_ready != 16 || !makes_cycles(c))
    return 0;
  const std::int32_t first_half = c.sample_index / 8;
  QamChannel& left = c.channels[0];
  QamChannel& right = c.channels[1];
  // Kinds of the cycle before the one to read (-1: not known), of that one and of the one
  // made after it.
  int before[2] = {-1, -1};
  int kind[2] = {kind_in_half(left, first_half ^ 1), kind_in_half(right, first_half ^ 1)};
  int after[2] = {-1, -1};
  if (kind[0] < 0 || kind[1] < 0) return 0;
  // Makes the next cycle; its kinds go to after.
  const auto make = [&] {
    KindSynthesis made;
    next_cycle(c, made);
    c.samples_ready -= kQamCycleFrames;  // made, and read below, so the count stays
    after[0] = made.kind[0];
    after[1] = made.kind[1];
  };
  const auto move_on = [&] {
    for (int ch = 0; ch < 2; ++ch) {
      before[ch] = kind[ch];
      kind[ch] = after[ch];
    }
  };
  // The cycle in the half being read goes as it stands.
  const std::int16_t* now_left = left.samples.data() + 8 * first_half;
  const std::int16_t* now_right = right.samples.data() + 8 * first_half;
  put_cycle(frames, now_left, now_left[7], now_right, now_right[7]);
  std::uint32_t count = 1;
  make();
  if (count < max_cycles && makes_cycles(c)) {
    // The one made before it, with its last sample as the one made now changed it.
    put_cycle(frames + 16, left.samples.data() + 8 * (first_half ^ 1),
              kCycles.last[kind[0]][after[0]], right.samples.data() + 8 * (first_half ^ 1),
              kCycles.last[kind[1]][after[1]]);
    ++count;
    move_on();
    make();
  }
  while (count < max_cycles && makes_cycles(c)) {
    const bool data_kinds = before[0] < kDataKinds && kind[0] < kDataKinds &&
                            after[0] < kDataKinds && before[1] < kDataKinds &&
                            kind[1] < kDataKinds && after[1] < kDataKinds;
    if (c.state == kData && c.byte_index != 0 &&
        (c.bit_count >= kQamBitsPerCycle || c.counter > 0) && data_kinds && BlockBits::holds(c)) {
      std::uint32_t left_index =
          static_cast<std::uint32_t>(data_cycle_index(before[0], kind[0], after[0]));
      std::uint32_t right_index =
          static_cast<std::uint32_t>(data_cycle_index(before[1], kind[1], after[1]));
      count += read_data_run(c, frames + 16 * std::size_t{count}, max_cycles - count, left_index,
                             right_index);
      for (int ch = 0; ch < 2; ++ch) {
        const std::uint32_t index = ch == 0 ? left_index : right_index;
        before[ch] = static_cast<int>(index >> 2 * kQamSymbolBits);
        kind[ch] = static_cast<int>((index >> kQamSymbolBits) & kQamSymbolMask);
        after[ch] = static_cast<int>(index & kQamSymbolMask);
      }
      continue;
    }
    const bool in_gaps = before[0] == kGapCycle && kind[0] == kGapCycle && after[0] == kGapCycle &&
                         before[1] == kGapCycle && kind[1] == kGapCycle && after[1] == kGapCycle;
    if (in_gaps && (c.state == kGap || c.state == kClosing) && c.counter > 1) {
      // Inside a run of gaps, where every cycle reads the same and the next one made is a gap
      // that does not end the run: only the count changes.
      do {
        std::memcpy(frames + 16 * std::size_t{count}, kGapFrames.data(), sizeof kGapFrames);
        ++count;
        --c.counter;
      } while (count < max_cycles && c.counter > 1);
      continue;
    }
    put_cycle(frames + 16 * std::size_t{count}, before[0], kind[0], after[0], before[1], kind[1],
              after[1]);
    ++count;
    move_on();
    make();
  }
  // The reader is at the start of the next cycle, in the half it alternates to; the other
  // half holds the cycle made after it.
  const std::int32_t half = first_half ^ static_cast<std::int32_t>(count & 1);
  for (int ch = 0; ch < 2; ++ch) {
    QamChannel& channel = c.channels[ch];
    if (before[ch] >= 0)
      std::copy_n(kCycles.written[before[ch]][kind[ch]].begin(), 8,
                  channel.samples.begin() + 8 * half);
    channel.samples[8 * half + 7] = kCycles.last[kind[ch]][after[ch]];
    std::copy_n(kCycles.written[kind[ch]][after[ch]].begin(), 8,
                channel.samples.begin() + 8 * (half ^ 1));
    channel.last_phase = kCycles.phase[after[ch]];
  }
  c.sample_index = 8 * half;
  return count;
}

// Up to frame_count frames as the getter reads them, before smoothing, left and right
// interleaved; returns how many (fewer only where the signal ends).
std::uint32_t read_frames(EncoderContext& c, std::int16_t* frames, std::uint32_t frame_count) {
  QamChannel& left = c.channels[0];
  QamChannel& right = c.channels[1];
  std::uint32_t done = 0;
  while (done < frame_count && c.samples_ready > 0) {
    const std::uint32_t cycles =
        read_cycles(c, frames + 2 * std::size_t{done}, (frame_count - done) / kQamCycleFrames);
    if (cycles > 0) {
      done += kQamCycleFrames * cycles;
      continue;
    }
    // The frames left in the half being read; its refill follows its last frame.
    std::uint32_t n =
        kQamCycleFrames - static_cast<std::uint32_t>(c.sample_index % kQamCycleFrames);
    if (n > frame_count - done) n = frame_count - done;
    if (n > static_cast<std::uint32_t>(c.samples_ready)) n = c.samples_ready;
    for (std::uint32_t i = 0; i < n; ++i) {
      frames[2 * (done + i)] = left.samples[c.sample_index + i];
      frames[2 * (done + i) + 1] = right.samples[c.sample_index + i];
    }
    c.samples_ready -= static_cast<std::int32_t>(n);
    c.sample_index += static_cast<std::int32_t>(n);
    done += n;
    if (c.sample_index == 16) c.sample_index = 0;
    if (c.sample_index % kQamCycleFrames == 0) {
      RingSynthesis ring;
      next_cycle(c, ring);
    }
  }
  return done;
}

// Frames read and smoothed at a time: 16 KiB, which stays in the first-level cache. Not a
// power of two, so that the smoothing's segments do not fall on the same cache sets.
constexpr std::uint32_t kBatchFrames = 4032;

// Up to frame_count frames as the getter delivers them; returns how many.
std::uint32_t get_samples(EncoderContext& c, std::int16_t* samples, std::uint32_t frame_count) {
  std::int16_t frames[2 * kBatchFrames];
  std::int32_t state[2] = {c.channels[0].last_output, c.channels[1].last_output};
  std::uint32_t done = 0;
  while (done < frame_count) {
    const std::uint32_t want = std::min(kBatchFrames, frame_count - done);
    const std::uint32_t got = read_frames(c, frames, want);
    smooth_frames(frames, samples + 2 * std::size_t{done}, got, state);
    done += got;
    if (got < want) break;
  }
  c.channels[0].last_output = state[0];
  c.channels[1].last_output = state[1];
  return done;
}

}  // namespace

void qam_next_cycle(EncoderContext& c) {
  RingSynthesis ring;
  next_cycle(c, ring);
}

void qam_prime(EncoderContext& c) {
  qam_next_cycle(c);
  c.sample_index = kQamCycleFrames;
  qam_next_cycle(c);
  c.sample_index = 0;
}

EncoderStatus qam_get_sample(EncoderContext* context, std::int16_t* left, std::int16_t* right) {
  if (context->tag != kContextTag) return BadContext;
  std::int16_t frame[2];
  if (get_samples(*context, frame, 1) == 0) return Exhausted;
  *left = frame[0];
  *right = frame[1];
  return Ok;
}

EncoderStatus qam_get_samples(EncoderContext* context, std::int16_t* samples,
                              std::uint32_t frame_count, std::uint32_t* delivered) {
  if (context->tag != kContextTag) return BadContext;
  *delivered = get_samples(*context, samples, frame_count);
  return *delivered == frame_count ? Ok : Exhausted;
}

}  // namespace tavik
