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

// generate(channel, half, symbol, shaped) has the contract of MurlFunc_GenerateSingleCycle.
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
  for (QamChannel& channel : c.channels) {
    generate(channel, half, static_cast<std::int32_t>(c.bit_accumulator & 7), 1);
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
  void operator()(QamChannel& channel, std::int32_t half, std::int32_t symbol,
                  std::int32_t shaped) const {
    MurlFunc_GenerateSingleCycle(channel, half, symbol, shaped);
  }
};

// Data cycles make up most of a signal, and synthesising one branches on the sign of every
// sample of a random symbol. What a cycle writes depends only on the half, the symbol, the
// shape, the channel's last phase and the sample before the half, so each distinct cycle is
// synthesised once, on a scratch channel holding just those, and copied from then on.
class CycleCache {
 public:
  void operator()(QamChannel& channel, std::int32_t half, std::int32_t symbol,
                  std::int32_t shaped) {
    const std::int32_t phase = channel.last_phase;
    if (phase < 0 || phase > 3 || half < 0 || half > 1) {
      MurlFunc_GenerateSingleCycle(channel, half, symbol, shaped);
      return;
    }
    const int before = half == 0 ? 15 : 7;
    const std::int16_t r = channel.samples[before];
    const std::uint32_t key = (static_cast<std::uint32_t>(static_cast<std::uint16_t>(r)) |
                               static_cast<std::uint32_t>(phase) << 16 |
                               static_cast<std::uint32_t>(symbol & 7) << 18 |
                               static_cast<std::uint32_t>(shaped != 0) << 21 |
                               static_cast<std::uint32_t>(half) << 22) +
                              1;  // 0 marks an empty entry
    Entry& e = entries_[(key * 0x9E3779B1u) >> (32 - kEntryBits)];
    if (e.key != key) {
      QamChannel scratch{};
      scratch.last_phase = phase;
      scratch.samples[before] = r;
      MurlFunc_GenerateSingleCycle(scratch, half, symbol, shaped);
      e.key = key;
      std::memcpy(e.samples.data(), scratch.samples.data() + 8 * half, sizeof e.samples);
      e.before = scratch.samples[before];
      e.last_phase = scratch.last_phase;
    }
    std::memcpy(channel.samples.data() + 8 * half, e.samples.data(), sizeof e.samples);
    channel.samples[before] = e.before;
    channel.last_phase = e.last_phase;
  }

 private:
  static constexpr int kEntryBits = 10;
  struct Entry {
    std::uint32_t key = 0;
    std::array<std::int16_t, 8> samples{};
    std::int16_t before = 0;
    std::int32_t last_phase = 0;
  };
  std::array<Entry, 1 << kEntryBits> entries_{};
};

// Up to frame_count frames as the getter delivers them; returns how many.
template <typename Generate>
std::uint32_t get_samples(EncoderContext& c, std::int16_t* samples, std::uint32_t frame_count,
                          Generate& generate) {
  std::uint32_t done = 0;
  while (done < frame_count && c.samples_ready > 0) {
    // The frames left in the half being read; its refill follows its last frame.
    std::uint32_t n = 8 - static_cast<std::uint32_t>(c.sample_index % 8);
    if (n > frame_count - done) n = frame_count - done;
    if (n > static_cast<std::uint32_t>(c.samples_ready)) n = c.samples_ready;
    // Both channels in one loop: each output depends on the one before it, so the two
    // chains overlap only side by side.
    std::int16_t* out = samples + 2 * std::size_t{done};
    QamChannel& left = c.channels[0];
    QamChannel& right = c.channels[1];
    const std::int16_t* xl = left.samples.data() + c.sample_index;
    const std::int16_t* xr = right.samples.data() + c.sample_index;
    std::int32_t yl = left.last_output, yr = right.last_output;
    for (std::uint32_t i = 0; i < n; ++i) {
      yl = (7 * xl[i] + yl) / 8;
      yr = (7 * xr[i] + yr) / 8;
      out[2 * i] = static_cast<std::int16_t>(yl);
      out[2 * i + 1] = static_cast<std::int16_t>(yr);
    }
    left.last_output = yl;
    right.last_output = yr;
    c.samples_ready -= static_cast<std::int32_t>(n);
    c.sample_index += static_cast<std::int32_t>(n);
    done += n;
    if (c.sample_index == 16) {
      c.sample_index = 0;
      next_cycle(c, generate);
    } else if (c.sample_index == 8) {
      next_cycle(c, generate);
    }
  }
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
  CycleCache generate;
  *delivered = get_samples(*context, samples, frame_count, generate);
  return *delivered == frame_count ? Ok : Exhausted;
}

}  // namespace tavik
