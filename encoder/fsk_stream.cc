// FSK transfer stream.
#include "encoder/fsk_stream.h"

#include <array>
#include <cstring>

#include "signal/checksums.h"
#include "signal/fsk_bits.h"

namespace tavik {

namespace {

// Appends line bytes at data, never past capacity; a full line drops the rest.
struct ByteLine {
  std::uint8_t* data;
  std::uint32_t capacity;
  std::uint32_t length = 0;
  // Takes an int like the waveform writer, so the same templates drive both, and keeps the low 8
  // bits.
  void operator()(std::int32_t value) {
    if (length < capacity) data[length++] = static_cast<std::uint8_t>(value);
  }
};

template <typename Put>
void send_idle(Put& put, int byte_count) {
  for (int i = 0; i < byte_count; ++i) put(kFskIdle);
}

// Serves the header, the data blocks and the CRC table alike. A fill frame ends after the value
// and its complement, with neither trailer nor sum, even when a trailer was asked for.
template <typename Put>
void frame_bytes(Put& put, const std::uint8_t* payload, std::int32_t length, int trailer) {
  put(kFskFrameStart);
  // The length test guards is_fill_block against reading past a shorter payload.
  if (length == kBlockBytes && is_fill_block(payload)) {
    put(kFillMarker);
    put(payload[0]);
    // The complement is taken on an int, so the mask cuts it back to a byte: 0x5A gives
    // 0xFFFFFFA5, then 0xA5.
    put(~payload[0] & 0xFF);
    return;
  }
  put(kDataMarker);
  // Wraps modulo 256 and covers the payload alone, not the marker or the trailer: 0xF0 and 0x20
  // sum to 0x10.
  std::uint8_t sum = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    put(payload[i]);
    sum = static_cast<std::uint8_t>(sum + payload[i]);
  }
  if (trailer)
    for (int i = 0; i < kTrailerBytes; ++i) put(kTrailerByte);
  put(sum);
}

// Both the waveform writer and the byte list run through this one function, so their bytes and
// order agree. The context is only read, so the line can be produced again from the start.
template <typename Put>
void line_bytes(const EncoderContext* context, Put& put) {
  const FirmwareImage& image = *context->image;

  send_idle(put, kFskLeadInIdleBytes);
  frame_bytes(put, context->block_buffer.data(), context->block_length, 0);
  send_idle(put, kFskHeaderIdleBytes);

  std::uint32_t remaining = image.size;
  const std::uint8_t* block = image.data;
  while (remaining > 0) {
    const std::uint32_t length = remaining < kBlockBytes ? remaining : kBlockBytes;
    frame_bytes(put, block, static_cast<std::int32_t>(length), 1);
    // Follows the last block too, which separates it from the CRC table frame. fsk_frame_bound
    // relies on this number of gaps.
    send_idle(put, kFskBlockIdleBytes);
    block += length;
    remaining -= length;
  }

  // One CRC per started kilobyte; a last partial unit is taken as if followed by erased
  // flash (0xFF). encoder_start refuses images beyond the table.
  std::array<std::uint8_t, kCrcEntryBytes * kFskCrcTableEntries> table{};
  const std::uint32_t entries = fsk_crc_table_entries(image.size);
  for (std::uint32_t i = 0; i < entries && i < kFskCrcTableEntries; ++i) {
    const std::uint32_t offset = i * kCrcUnitBytes;
    std::uint16_t crc;
    // Entries count started units, so offset stays below the size and the subtraction cannot wrap.
    // An image of 16500 bytes has 116 bytes left for its 17th entry, which takes the padded
    // branch.
    if (image.size - offset >= static_cast<std::uint32_t>(kCrcUnitBytes)) {
      crc = MurlFunc_CRC16_rev(image.data + offset, kCrcUnitBytes);
    } else {
      std::array<std::uint8_t, kCrcUnitBytes> unit;
      unit.fill(0xFF);
      std::memcpy(unit.data(), image.data + offset, image.size - offset);
      crc = MurlFunc_CRC16_rev(unit.data(), kCrcUnitBytes);
    }
    // Low byte first: a CRC of 0x1234 is stored as 0x34, 0x12.
    table[kCrcEntryBytes * i] = static_cast<std::uint8_t>(crc);
    table[kCrcEntryBytes * i + 1] = static_cast<std::uint8_t>(crc >> 8);
  }
  const std::uint32_t used = entries < kFskCrcTableEntries ? entries : kFskCrcTableEntries;
  // Sends only the entries in use, not the whole array.
  frame_bytes(put, table.data(), static_cast<std::int32_t>(kCrcEntryBytes * used), 0);
  send_idle(put, kFskLeadOutIdleBytes);
}

}  // namespace

// Position and sample count belong to the caller and are handed to each byte written, so
// successive frames join up.
void fsk_write_frame(std::int16_t** cursor, std::int32_t* counter, const std::uint8_t* payload,
                     std::int32_t length, int trailer) {
  auto put = [&](std::int32_t value) { MurlTavik_FSK_Byte(value, cursor, counter); };
  frame_bytes(put, payload, length, trailer);
}

EncoderStatus fsk_write_stream(const EncoderContext* context, std::int16_t* samples,
                               std::uint32_t* count) {
  if (context->tag != kContextTag) return BadContext;
  std::int32_t counter = 0;
  std::int16_t* cursor = samples;
  auto put = [&](std::int32_t value) { MurlTavik_FSK_Byte(value, &cursor, &counter); };
  line_bytes(context, put);
  *count = static_cast<std::uint32_t>(counter);
  return Ok;
}

// Runs the same line with a ByteLine as the sink; fsk_line_byte_bound gives a sufficient capacity.
EncoderStatus fsk_line_bytes(const EncoderContext* context, std::uint8_t* bytes,
                             std::uint32_t capacity, std::uint32_t* length) {
  if (context->tag != kContextTag) return BadContext;
  ByteLine put{bytes, capacity};
  line_bytes(context, put);
  *length = put.length;
  return Ok;
}

}  // namespace tavik
