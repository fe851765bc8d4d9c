// Frame splitter: the demodulated value stream to the text dump (.txt) and the record file
// (.fw). Frames are found by the idle runs between them and the start pattern at their head.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/decoder_buffers.h"

namespace tavik {

// 6-byte header of each record of the .fw file, all fields signed 16-bit little-endian.
struct FrameRecordHeader {
  std::int16_t sequence;
  std::int16_t final_flag;
  std::int16_t length;
};
inline constexpr int kFrameRecordHeaderBytes = 6;

inline constexpr int kIdleRunMin = 20;  // shortest run of idle values collapsed into a run line

// Splits count values (modulation 1: FSK bytes, 2: QAM cycle values) into the dump, which it
// closes, and the records, which it leaves open. Returns false when a write to either
// stream failed (the dump's close included).
[[nodiscard]] bool split_frames(const std::uint8_t* values, std::int32_t count, int modulation,
                                std::FILE* dump, std::FILE* records, DecoderBuffers& buffers);

}  // namespace tavik
