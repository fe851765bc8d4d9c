// QAM block state machine and sample getter.
#include "encoder/qam_stream.h"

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

void data_cycle(EncoderContext& c, std::int32_t half) {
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
    MurlFunc_GenerateSingleCycle(channel, half, static_cast<std::int32_t>(c.bit_accumulator & 7),
                                 1);
    c.bit_count -= 3;
    c.bit_accumulator >>= 3;
  }
  if (last) next_block_or_close(c);
}

}  // namespace

void qam_next_cycle(EncoderContext& c) {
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
      data_cycle(c, half);
      break;
    case kClosing:
      MurlFunc_MakeGap(c.channels, half);
      if (--c.counter == 0) c.state = kFinished;
      break;
  }
  c.samples_ready += 8;
}

void qam_prime(EncoderContext& c) {
  qam_next_cycle(c);
  c.sample_index = 8;
  qam_next_cycle(c);
  c.sample_index = 0;
}

EncoderStatus qam_get_sample(EncoderContext* context, std::int16_t* left, std::int16_t* right) {
  if (context->tag != kContextTag) return BadContext;
  EncoderContext& c = *context;
  if (c.samples_ready == 0) return Exhausted;
  std::int16_t* out[2] = {left, right};
  for (int ch = 0; ch < 2; ++ch) {
    QamChannel& channel = c.channels[ch];
    const std::int32_t x = channel.samples[c.sample_index];
    const std::int32_t y = (7 * x + channel.last_output) / 8;
    channel.last_output = y;
    *out[ch] = static_cast<std::int16_t>(y);
  }
  --c.samples_ready;
  ++c.sample_index;
  if (c.sample_index == 16) {
    c.sample_index = 0;
    qam_next_cycle(c);
  } else if (c.sample_index == 8) {
    qam_next_cycle(c);
  }
  return Ok;
}

}  // namespace tavik
