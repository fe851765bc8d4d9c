// QAM block state machine and sample getter.
#include "encoder/qam_stream.h"

#include <array>
#include <cstring>

#include "encoder/fsk_stream.h"
#include "signal/checksums.h"

namespace tavik {

namespace {

enum State : std::int32_t { kGap = 0, kStartMark = 1, kChannelInfo = 2, kData = 3, kClosing = 4,
                            kFinished = -1 };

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
  c.bit_count = 8;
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

// generate(index, channel, half, symbol, shaped) has the contract of
// MurlFunc_GenerateSingleCycle; index is the channel's, 0 left and 1 right.
template <typename Generate>
void data_cycle(EncoderContext& c, std::int32_t half, Generate& generate) {
  bool last = false;
  if (c.byte_index == 0 && c.block_length == kBlockBytes && is_fill_block(c.block_buffer.data())) {
    const std::uint32_t v = c.block_buffer[0];
    c.bit_accumulator = kFillMarker + v * 256 + ((~v) & 0xFF) * 65536;
    c.bit_count = 23;  // three cycles without refill, then the last-cycle rule sends the top 6
    c.counter = 0;
    c.byte_index = kBlockBytes;
    c.ecc_pending = 0;
    c.crc_pending = 0;
  } else if (c.bit_count <= 5) {
    if (c.counter > 0) {
      c.bit_accumulator |= std::uint32_t{c.block_buffer[c.byte_index]} << c.bit_count;
      ++c.byte_index;
      --c.counter;
      c.bit_count += 8;
    } else if (c.ecc_pending) {
      c.bit_accumulator |= c.ecc << c.bit_count;
      c.bit_count += 24;
      c.ecc_pending = 0;
    } else if (c.crc_pending) {
      c.bit_accumulator |= (c.crc & 0xFFFF) << c.bit_count;
      c.bit_count += 16;
      c.crc_pending = 0;
    } else {
      c.bit_count = 6;
      last = true;
    }
  }
  for (int index = 0; index < 2; ++index) {
    generate(index, c.channels[index], half, static_cast<std::int32_t>(c.bit_accumulator & 7), 1);
    c.bit_count -= 3;
    c.bit_accumulator >>= 3;
  }
  if (last) next_block_or_close(c);
}

template <typename Generate>
void next_cycle(EncoderContext& c, Generate& generate) {
  if (c.state < kGap || c.state > kClosing) return;
  const std::int32_t half = (c.sample_index / 8) ^ 1;
  switch (c.state) {
    case kGap:
      MurlFunc_MakeGap(c.channels, half);
      if (--c.counter == 0) begin_block(c);
      break;
    case kStartMark:
      MurlFunc_MakeStartMark(c.channels, half);
      c.state = kChannelInfo;
      break;
    case kChannelInfo:
      MurlFunc_MakeChannelInfo(c.channels, half);
      c.state = kData;
      break;
    case kData:
      data_cycle(c, half, generate);
      break;
    case kClosing:
      MurlFunc_MakeGap(c.channels, half);
      if (--c.counter == 0) c.state = kFinished;
      break;
  }
  c.samples_ready += 8;
}

struct DirectSynthesis {
  void operator()(int /*index*/, QamChannel& channel, std::int32_t half, std::int32_t symbol,
                  std::int32_t shaped) const {
    MurlFunc_GenerateSingleCycle(channel, half, symbol, shaped);
  }
};

// Data cycles make up most of a signal, and synthesising one branches on the sign of every
// sample of a random symbol. What a cycle writes depends only on the half, the symbol, the
// shape, the channel's last phase and the sample before the half; after a shaped data cycle
// of symbol p those last two are the ones p leaves. So a shaped data cycle that follows one
// is copied from a table, built once by the synthesis itself on a scratch channel, for each
// half, previous symbol and symbol. Any other cycle, and any channel whose state is not what
// the previous symbol leaves, is synthesised.
class DataCycleTable {
 public:
  DataCycleTable() {
    for (int half = 0; half < 2; ++half) {
      for (int previous = 0; previous < 8; ++previous) {
        for (int symbol = 0; symbol < 8; ++symbol) {
          QamChannel scratch{};
          MurlFunc_GenerateSingleCycle(scratch, half ^ 1, previous, 1);
          Entry& e = entries_[half][previous][symbol];
          e.phase_before = scratch.last_phase;
          e.sample_before = scratch.samples[before(half)];
          MurlFunc_GenerateSingleCycle(scratch, half, symbol, 1);
          std::memcpy(e.samples.data(), scratch.samples.data() + 8 * half, sizeof e.samples);
          e.sample_before_after = scratch.samples[before(half)];
          e.phase_after = scratch.last_phase;
        }
      }
    }
  }

  // Whether the channel holds what a shaped data cycle of previous (0 to 7) leaves before
  // the half, so that copy() gives what the synthesis would.
  bool applies(const QamChannel& channel, std::int32_t half, int previous,
               std::int32_t symbol) const {
    if (half < 0 || half > 1) return false;
    const Entry& e = entries_[half][previous][symbol & 7];
    return channel.last_phase == e.phase_before && channel.samples[before(half)] == e.sample_before;
  }
  // Writes the cycle into the channel, where applies() holds.
  void copy(QamChannel& channel, std::int32_t half, int previous, std::int32_t symbol) const {
    const Entry& e = entries_[half][previous][symbol & 7];
    std::memcpy(channel.samples.data() + 8 * half, e.samples.data(), sizeof e.samples);
    channel.samples[before(half)] = e.sample_before_after;
    channel.last_phase = e.phase_after;
  }

 private:
  static int before(std::int32_t half) { return half == 0 ? 15 : 7; }
  struct Entry {
    std::array<std::int16_t, 8> samples{};
    std::int32_t phase_before = 0;
    std::int16_t sample_before = 0;
    std::int16_t sample_before_after = 0;
    std::int32_t phase_after = 0;
  };
  std::array<std::array<std::array<Entry, 8>, 8>, 2> entries_{};
};

// The synthesis of the batch getter: data cycles that follow data cycles from the table.
class TableSynthesis {
 public:
  void operator()(int index, QamChannel& channel, std::int32_t half, std::int32_t symbol,
                  std::int32_t shaped) {
    const bool copied = shaped != 0 && previous_[index] >= 0 &&
                        table().applies(channel, half, previous_[index], symbol);
    if (copied) {
      table().copy(channel, half, previous_[index], symbol);
    } else {
      MurlFunc_GenerateSingleCycle(channel, half, symbol, shaped);
    }
    previous_[index] = shaped != 0 ? symbol & 7 : -1;
  }

  // Most cycles of a signal are data cycles inside a block: no fill test (that is the first),
  // a refill from the block's bytes when one is due, two symbols that follow data cycles.
  // Such a cycle is made here, straight from the table and without the general state
  // machine, exactly as qam_next_cycle would make it; for any other cycle this returns false
  // and changes nothing.
  bool quick_data_cycle(EncoderContext& c) {
    if (c.state != kData || c.byte_index == 0 || previous_[0] < 0 || previous_[1] < 0) return false;
    std::uint32_t bits = c.bit_accumulator;
    std::int32_t bit_count = c.bit_count, byte_index = c.byte_index, counter = c.counter;
    if (bit_count <= 5) {
      if (counter <= 0) return false;  // the ECC, the CRC or the end of the block comes next
      bits |= std::uint32_t{c.block_buffer[byte_index]} << bit_count;
      ++byte_index;
      --counter;
      bit_count += 8;
    }
    const std::int32_t half = (c.sample_index / 8) ^ 1;
    const auto left = static_cast<std::int32_t>(bits & 7);
    const auto right = static_cast<std::int32_t>((bits >> 3) & 7);
    const DataCycleTable& t = table();
    if (!t.applies(c.channels[0], half, previous_[0], left) ||
        !t.applies(c.channels[1], half, previous_[1], right))
      return false;
    t.copy(c.channels[0], half, previous_[0], left);
    t.copy(c.channels[1], half, previous_[1], right);
    previous_[0] = left;
    previous_[1] = right;
    c.bit_accumulator = bits >> 6;
    c.bit_count = bit_count - 6;
    c.byte_index = byte_index;
    c.counter = counter;
    c.samples_ready += 8;
    return true;
  }

 private:
  static const DataCycleTable& table() {
    static const DataCycleTable cycles;
    return cycles;
  }

  int previous_[2] = {-1, -1};  // symbol of each channel's last data cycle, -1 none
};

// The refill after a half has been read.
inline void refill(EncoderContext& c, DirectSynthesis& generate) { next_cycle(c, generate); }
inline void refill(EncoderContext& c, TableSynthesis& generate) {
  if (!generate.quick_data_cycle(c)) next_cycle(c, generate);
}

// Up to frame_count frames as the getter delivers them; returns how many. Each output is
// the cycle sample smoothed 7:1 with the output before it; that chain of dependent steps
// sets the pace, so the smoothing states stay in registers for the whole call and the
// synthesis of the next cycle overlaps the smoothing of the current one.
template <typename Generate>
std::uint32_t get_samples(EncoderContext& c, std::int16_t* samples, std::uint32_t frame_count,
                          Generate& generate) {
  QamChannel& left = c.channels[0];
  QamChannel& right = c.channels[1];
  std::int32_t y_left = left.last_output, y_right = right.last_output;
  std::uint32_t done = 0;
  while (done < frame_count && c.samples_ready > 0) {
    // The frames left in the half being read; its refill follows its last frame.
    std::uint32_t n = 8 - static_cast<std::uint32_t>(c.sample_index % 8);
    if (n > frame_count - done) n = frame_count - done;
    if (n > static_cast<std::uint32_t>(c.samples_ready)) n = c.samples_ready;
    const std::int16_t* x_left = left.samples.data() + c.sample_index;
    const std::int16_t* x_right = right.samples.data() + c.sample_index;
    std::int16_t* out = samples + 2 * std::size_t{done};
    // 7x first, apart: then each step of the chain is an addition and a division. A whole
    // half, the usual case, goes with a fixed count, so the compiler unrolls it.
    auto smooth = [&](std::uint32_t count) {
      std::int32_t seven_left[8], seven_right[8];
      for (std::uint32_t i = 0; i < count; ++i) {
        seven_left[i] = 7 * x_left[i];
        seven_right[i] = 7 * x_right[i];
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        y_left = (seven_left[i] + y_left) / 8;
        y_right = (seven_right[i] + y_right) / 8;
        out[2 * i] = static_cast<std::int16_t>(y_left);
        out[2 * i + 1] = static_cast<std::int16_t>(y_right);
      }
    };
    if (n == 8) {
      smooth(8);
    } else {
      smooth(n);
    }
    c.samples_ready -= static_cast<std::int32_t>(n);
    c.sample_index += static_cast<std::int32_t>(n);
    done += n;
    if (c.sample_index == 16) {
      c.sample_index = 0;
      refill(c, generate);
    } else if (c.sample_index == 8) {
      refill(c, generate);
    }
  }
  left.last_output = y_left;
  right.last_output = y_right;
  return done;
}

}  // namespace

void qam_next_cycle(EncoderContext& c) {
  DirectSynthesis generate;
  next_cycle(c, generate);
}

void qam_prime(EncoderContext& c) {
  qam_next_cycle(c);
  c.sample_index = 8;
  qam_next_cycle(c);
  c.sample_index = 0;
}

EncoderStatus qam_get_sample(EncoderContext* context, std::int16_t* left, std::int16_t* right) {
  if (context->tag != kContextTag) return BadContext;
  std::int16_t frame[2];
  DirectSynthesis generate;
  if (get_samples(*context, frame, 1, generate) == 0) return Exhausted;
  *left = frame[0];
  *right = frame[1];
  return Ok;
}

EncoderStatus qam_get_samples(EncoderContext* context, std::int16_t* samples,
                              std::uint32_t frame_count, std::uint32_t* delivered) {
  if (context->tag != kContextTag) return BadContext;
  TableSynthesis generate;
  *delivered = get_samples(*context, samples, frame_count, generate);
  return *delivered == frame_count ? Ok : Exhausted;
}

}  // namespace tavik
