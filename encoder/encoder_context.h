// The device table, the system-file header, the encoder context that carries one image's
// signal state, and the frame counts that size the WAV buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "encoder/settings.h"
#include "signal/line_format.h"
#include "signal/qam_synth.h"

namespace tavik {

enum EncoderStatus : int {
  Ok = 0,
  Refused = 1,      // image too small or too large, or no device row has the chosen id
  OutOfMemory = 2,  // no memory for the context
  BadContext = 3,   // the context does not carry the tag
  Exhausted = 4,    // the QAM signal has no sample left
};

struct FirmwareImage {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

struct DeviceEntry {
  std::string_view name;
  std::uint32_t device_id;
  LineKind modulation;
};

// Order matters: it decides which row a name or an id selects first.
inline constexpr std::array<DeviceEntry, 8> kDeviceTable = {{
    {"Pello", 0xFF0033B8, LineKind::kQam},
    {"Zuvo", 0xFF0033BA, LineKind::kQam},
    {"Trell", 0xFF004333, LineKind::kQam},
    {"Mosk", 0xFF0033B9, LineKind::kQam},
    {"Fenwa", 0xFF002FA8, LineKind::kFsk},
    {"Durn", 0xFF002FB2, LineKind::kFsk},
    {"Kadrel", 0xFF004332, LineKind::kFsk},
    {"Ollis", 0xFF002FBC, LineKind::kFsk},
}};
inline constexpr std::uint32_t kDefaultDeviceId = kDeviceTable[1].device_id;

// Whether a device id is that of a model whose line is of this kind.
constexpr bool is_device_of_kind(std::uint32_t id, LineKind kind) {
  for (const DeviceEntry& d : kDeviceTable)
    if (d.device_id == id && d.modulation == kind) return true;
  return false;
}
static_assert(is_device_of_kind(0xFF004333, LineKind::kQam) &&
              !is_device_of_kind(0xFF004333, LineKind::kFsk));

inline constexpr std::uint32_t kMinImageBytes = 16384;
// The WAV size fields are 32 bits wide.
inline constexpr std::uint64_t kMaxWavBytes = 0xFFFFFFFFu;

struct EncoderContext {
  std::array<char, 4> tag{};
  std::int32_t state = 0;
  const DeviceEntry* device = nullptr;
  std::int32_t counter = 0;
  const std::uint8_t* image_data = nullptr;
  std::int32_t position = 0;
  std::int32_t image_size = 0;
  std::int32_t header_gap = 0;
  std::array<std::uint8_t, kBlockBytes> block_buffer{};
  std::int32_t block_length = 0;
  // QAM stream state.
  std::int32_t byte_index = 0;
  std::uint32_t bit_accumulator = 0;
  std::int32_t bit_count = 0;
  std::uint32_t ecc_pending = 0;
  std::uint32_t ecc = 0;
  std::uint32_t crc_pending = 0;
  std::uint32_t crc = 0;
  QamChannelPair channels{};
  std::int32_t sample_index = 0;
  std::int32_t samples_ready = 0;
  const FirmwareImage* image = nullptr;
};

inline constexpr std::array<char, 4> kContextTag = {'Z', 'I', 'R', 'N'};

// 1 when bytes 1..255 of the 256-byte block all equal byte 0.
[[nodiscard]] int is_fill_block(const std::uint8_t* block);

// A version number: optional white space, one optional sign, decimal digits; low 8 bits.
[[nodiscard]] std::uint8_t parse_version_number(const char* text);

// Builds the header in block_buffer, chooses the device and sets the QAM block cursor.
void setup_header(EncoderContext& context, const EncoderSettings& settings);

// Upper bound of the mono samples the FSK stream writes for the image (64-bit, exact).
[[nodiscard]] std::uint64_t fsk_frame_bound(const FirmwareImage& image);
// Stereo frames asked of the QAM getter for the image (64-bit, exact).
[[nodiscard]] std::uint64_t qam_frame_count(const FirmwareImage& image);

// Checks the image, picks the device, prints the modulation line and, for QAM, primes the
// signal. On Ok hands back the context, the frame count and the channel count. An image its
// signal cannot carry prints " Image too large, %u bytes \n" and gives Refused.
[[nodiscard]] EncoderStatus encoder_start(EncoderContext** context, const FirmwareImage* image,
                                          std::uint32_t* frame_count, std::uint32_t* channel_count,
                                          const EncoderSettings& settings);

// Releases the context; BadContext (and nothing released) when the tag is wrong.
[[nodiscard]] EncoderStatus encoder_end(EncoderContext* context);

}  // namespace tavik
