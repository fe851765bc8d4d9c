// The decoder's three fixed buffers. They live for the whole run and keep their contents
// from record to record and from file to file: the reassembly reads bytes that earlier
// records left behind, so they must not be cleared between files.
#pragma once

#include <array>
#include <cstdint>

#include "signal/line_format.h"

namespace tavik {

inline constexpr int kFillBufferBytes = 1024;  // a whole CRC table of 512 entries
inline constexpr int kCrcBufferBytes = kCrcUnitBytes;

struct DecoderBuffers {
  std::array<std::uint8_t, kFrameBufferBytes> fw{};    // frame being split / record read back
  std::array<std::uint8_t, kFillBufferBytes> fill{};   // WAV header, fill blocks, CRC table
  std::array<std::uint8_t, kCrcBufferBytes> crcbuf{};  // one kilobyte of the rebuilt image
};

}  // namespace tavik
