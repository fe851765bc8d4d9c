// The canonical 44-byte WAV header shared by both programs: 16-bit PCM at 44 100 frames per
// second, mono or stereo, one "fmt " chunk followed directly by the "data" chunk.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavik {

inline constexpr int kWavHeaderBytes = 12 + 8 + 16 + 8;  // RIFF, fmt chunk, data chunk header
static_assert(kWavHeaderBytes == 44);
inline constexpr std::uint32_t kSampleRate = 44100;
inline constexpr int kBitsPerSample = 16;
inline constexpr int kBytesPerSample = kBitsPerSample / 8;

// Field offsets within the header.
inline constexpr int kWavRiffId = 0, kWavRiffSize = 4, kWavWaveId = 8, kWavFmtId = 12,
                     kWavFmtSize = 16, kWavFormatTag = 20, kWavChannels = 22, kWavSampleRate = 24,
                     kWavByteRate = 28, kWavBlockAlign = 32, kWavBitsPerSample = 34,
                     kWavDataId = 36, kWavDataSize = 40;

inline void put_le16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}
inline std::uint32_t get_le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
  return get_le16(p) | (get_le16(p + 2) << 16);
}

inline constexpr std::uint32_t kWavFmtChunkBytes = 16;  // the fmt chunk of plain PCM
inline constexpr std::uint32_t kWavPcmFormat = 1;
// What the RIFF size counts: everything after its own field.
inline constexpr std::uint32_t kWavRiffSizeBeforeData = kWavHeaderBytes - kWavWaveId;
static_assert(kWavRiffSizeBeforeData == 36);

// The chunk ids and where they stand.
struct WavId {
  int offset;
  char id[4];
};
inline constexpr WavId kWavIds[] = {
    {kWavRiffId, {'R', 'I', 'F', 'F'}},
    {kWavWaveId, {'W', 'A', 'V', 'E'}},
    {kWavFmtId, {'f', 'm', 't', ' '}},
    {kWavDataId, {'d', 'a', 't', 'a'}},
};

// Fills the 44 header bytes for channel_count channels and frame_count frames. The caller
// has made sure that the data size fits the 32-bit size fields.
inline void write_wav_header(std::uint8_t* header, std::uint32_t channel_count,
                             std::uint32_t frame_count) {
  const std::uint32_t block_align = channel_count * kBytesPerSample;
  const std::uint32_t data_size = frame_count * block_align;
  for (const WavId& w : kWavIds) std::memcpy(header + w.offset, w.id, sizeof w.id);
  put_le32(header + kWavRiffSize, data_size + kWavRiffSizeBeforeData);
  put_le32(header + kWavFmtSize, kWavFmtChunkBytes);
  put_le16(header + kWavFormatTag, kWavPcmFormat);
  put_le16(header + kWavChannels, channel_count);
  put_le32(header + kWavSampleRate, kSampleRate);
  put_le32(header + kWavByteRate, kSampleRate * block_align);
  put_le16(header + kWavBlockAlign, block_align);
  put_le16(header + kWavBitsPerSample, kBitsPerSample);
  put_le32(header + kWavDataSize, data_size);
}

struct WavHeaderFields {
  bool ids_match = false;  // "RIFF", "WAVE", "fmt " and "data" at their offsets
  std::uint32_t format_tag = 0, channel_count = 0, sample_rate = 0, block_align = 0,
                bits_per_sample = 0, data_size = 0;
};
// The fields of a 44-byte canonical WAV header.
[[nodiscard]] inline WavHeaderFields read_wav_header(const std::uint8_t* header) {
  WavHeaderFields f;
  f.ids_match = true;
  for (const WavId& w : kWavIds)
    f.ids_match = f.ids_match && std::memcmp(header + w.offset, w.id, sizeof w.id) == 0;
  f.format_tag = get_le16(header + kWavFormatTag);
  f.channel_count = get_le16(header + kWavChannels);
  f.sample_rate = get_le32(header + kWavSampleRate);
  f.block_align = get_le16(header + kWavBlockAlign);
  f.bits_per_sample = get_le16(header + kWavBitsPerSample);
  f.data_size = get_le32(header + kWavDataSize);
  return f;
}

}  // namespace tavik
