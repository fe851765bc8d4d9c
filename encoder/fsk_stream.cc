// FSK transfer stream.
#include "encoder/fsk_stream.h"

#include <array>
#include <cstring>

#include "signal/checksums.h"
#include "signal/fsk_bits.h"

namespace tavik {

namespace {

void send_idle(std::int16_t** cursor, std::int32_t* counter, int byte_count) {
  for (int i = 0; i < byte_count; ++i) MurlTavik_FSK_Byte(kFskIdleByte, cursor, counter);
}

}  // namespace

void fsk_write_frame(std::int16_t** cursor, std::int32_t* counter, const std::uint8_t* payload,
                     std::int32_t length, int trailer) {
  MurlTavik_FSK_Byte(kFskFrameStart, cursor, counter);
  if (length == kBlockBytes && is_fill_block(payload)) {
    MurlTavik_FSK_Byte(kFillMarker, cursor, counter);
    MurlTavik_FSK_Byte(payload[0], cursor, counter);
    MurlTavik_FSK_Byte(~payload[0] & 0xFF, cursor, counter);
    return;
  }
  MurlTavik_FSK_Byte(kDataMarker, cursor, counter);
  std::uint8_t sum = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    MurlTavik_FSK_Byte(payload[i], cursor, counter);
    sum = static_cast<std::uint8_t>(sum + payload[i]);
  }
  if (trailer)
    for (int i = 0; i < 3; ++i) MurlTavik_FSK_Byte(kFskTrailerByte, cursor, counter);
  MurlTavik_FSK_Byte(sum, cursor, counter);
}

EncoderStatus fsk_write_stream(const EncoderContext* context, std::int16_t* samples,
                               std::uint32_t* count) {
  if (context->tag != kContextTag) return BadContext;
  std::int32_t counter = 0;
  std::int16_t* cursor = samples;
  const FirmwareImage& image = *context->image;

  send_idle(&cursor, &counter, 1250);
  fsk_write_frame(&cursor, &counter, context->block_buffer.data(), context->block_length, 0);
  send_idle(&cursor, &counter, 500);

  std::uint32_t remaining = image.size;
  const std::uint8_t* block = image.data;
  while (remaining > 0) {
    const std::uint32_t length = remaining < kBlockBytes ? remaining : kBlockBytes;
    fsk_write_frame(&cursor, &counter, block, static_cast<std::int32_t>(length), 1);
    send_idle(&cursor, &counter, 43);
    block += length;
    remaining -= length;
  }

  // One CRC per started kilobyte; a last partial unit is taken as if followed by erased
  // flash (0xFF). encoder_start refuses images beyond the table.
  std::array<std::uint8_t, 2 * kFskCrcTableEntries> table{};
  const std::uint32_t entries = (image.size + kCrcUnitBytes - 1) / kCrcUnitBytes;
  for (std::uint32_t i = 0; i < entries && i < kFskCrcTableEntries; ++i) {
    const std::uint32_t offset = i * kCrcUnitBytes;
    std::uint16_t crc;
    if (image.size - offset >= static_cast<std::uint32_t>(kCrcUnitBytes)) {
      crc = MurlFunc_CRC16_rev(image.data + offset, kCrcUnitBytes);
    } else {
      std::array<std::uint8_t, kCrcUnitBytes> unit;
      unit.fill(0xFF);
      std::memcpy(unit.data(), image.data + offset, image.size - offset);
      crc = MurlFunc_CRC16_rev(unit.data(), kCrcUnitBytes);
    }
    table[2 * i] = static_cast<std::uint8_t>(crc);
    table[2 * i + 1] = static_cast<std::uint8_t>(crc >> 8);
  }
  const std::uint32_t used = entries < kFskCrcTableEntries ? entries : kFskCrcTableEntries;
  fsk_write_frame(&cursor, &counter, table.data(), static_cast<std::int32_t>(2 * used), 0);
  send_idle(&cursor, &counter, 500);

  *count = static_cast<std::uint32_t>(counter);
  return Ok;
}

}  // namespace tavik
