// Repair of FSK block frames whose sum fails. The receiver's least sure cycle decisions are
// turned to the next best segmentation of their samples: a 0 bit that was two 1 bits, two 1
// bits that were a 0 bit (both move every later bit by one), or a 1 and a 0 bit the other
// way round. A block is taken only when its sum, its trailer and the CRC of its kilobyte in
// the CRC table (the last frame, its own sum holding) all hold, so the choice waits for the
// end of the transmission.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/frame_splitter.h"
#include "listen/receiver.h"

namespace tavik::listen {

enum class FskEdit : std::uint8_t {
  kSplit,  // bit: a 0 that may have been 1 1
  kMerge,  // bits bit - 1 and bit: 1 1 that may have been a 0
  kSwap,   // bits bit - 1 and bit: 1 0 or 0 1 that may have been the other way round
};

// A decision that may be wrong, and how much worse its alternative scored; the smaller the
// margin, the less sure.
struct FskAlternative {
  std::int32_t bit = 0;
  float margin = 0;
  FskEdit edit = FskEdit::kSplit;
};

// What the receiver decided, bit by bit, and where its values came from.
struct FskDecisions {
  std::vector<std::uint8_t> bits;           // 0 or 1, in the order decided
  std::vector<std::int32_t> value_end_bit;  // per value: the bit that completed it
  std::vector<FskAlternative> weak;         // in rising order of bit
};

// Puts right in values the block frames (and the header frame) whose checks fail and that a
// bounded set of alternatives makes hold; returns them in the order of the stream, numbered
// by the frames found after an idle run. heard holds the values as the decisions made them;
// a frame rebuilt since (a loss broke it) is not repaired.
std::vector<RepairedBlock> repair_fsk_frames(std::vector<std::uint8_t>& values,
                                             const std::vector<std::uint8_t>& heard,
                                             const FskDecisions& decisions);

// Numbers the repaired blocks that know where their frame starts (numbered from the header,
// 0) as the split numbered them. Those the split did not take as a frame of their own (a
// frame before them broken past repair ran on into them, or they ran on into what followed)
// are dropped: no record holds them as repaired.
void number_as_split(std::vector<RepairedBlock>& repaired, const FrameLog& log);

}  // namespace tavik::listen
