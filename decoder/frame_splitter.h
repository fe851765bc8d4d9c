// Frame splitter: the demodulated value stream to the text dump (.txt) and the record file
// (.fw). Frames are found by the idle runs between them and the start pattern at their head.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "signal/line_format.h"

namespace tavik {

// 6-byte header of each record of the .fw file, all fields signed 16-bit little-endian.
struct FrameRecordHeader {
  std::int16_t sequence;
  std::int16_t final_flag;
  std::int16_t length;
};

struct SplitResult {
  bool written = true;  // every write to the dump and the records reached its stream
  // The run of idle values that closed the frame left in the buffer at the end of the
  // stream; 0 when none closed it (the stream stopped inside or right after a frame).
  std::int32_t closing_run = 0;
};

// Where each record's frame lay in the value stream and how the reassembly judged it, for a
// caller that shows the frames on a time line. Filled only when one is passed in; neither the
// outputs nor what is printed change with it.
struct FrameLog {
  enum class Kind : std::uint8_t { kOther, kBlock };  // kBlock: an image or fill record
  struct Frame {
    std::int32_t first_value = 0;  // its frame start
    std::int32_t end_value = 0;    // one past its last value
    std::int16_t sequence = 0;
    Kind kind = Kind::kOther;
    bool bad = false;  // a check of it failed
  };
  std::vector<Frame> frames;  // in record order
};

// Splits count values (modulation 1: FSK bytes, 2: QAM cycle values) into the dump and the
// records, and flushes both; they stay open.
[[nodiscard]] SplitResult split_frames(const std::uint8_t* values, std::int32_t count,
                                       int modulation, std::FILE* dump, std::FILE* records,
                                       DecoderBuffers& buffers, FrameLog* log = nullptr);

}  // namespace tavik
