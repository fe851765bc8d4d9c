// Repair of a QAM block whose check fails: the least sure symbol decisions are replaced by
// their runners-up until the block's CRC (and, for an image block, its ECC) holds. The
// header's bits that every QAM header has alike are set outright first, and its fields must
// then be those of a true header too.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavik::listen {

// One channel's decision in a data cycle and the two symbols that came closest after it.
struct QamDecision {
  std::uint8_t symbol = 0;
  std::uint8_t runner_up = 0;
  float margin = 0;        // how much worse the runner-up fits; the smaller, the less sure
  std::uint8_t third = 0;  // the symbol after the runner-up, and how much worse it fits
  float third_margin = std::numeric_limits<float>::infinity();
  // The symbol after that: where the noise matches a small symbol's size, all four small
  // symbols may come close. Image data blocks try it; the header, whose known bits already
  // narrow it down, does not.
  std::uint8_t fourth = 0;
  float fourth_margin = std::numeric_limits<float>::infinity();
  float misfit = 0;  // how badly the decided symbol itself fits, on the margins' scale
};

// Left, then right.
using QamDataCycle = std::array<QamDecision, 2>;

// kRepairedUnsure: a set of alternatives makes the checks hold, but too many sets are less
// sure than it for a set that holds by chance to be ruled out. The block takes it, as the
// likeliest content, and does not count as recovered. Behind so many more that it would be
// wrong more than once in a hundred, the block is left as it came: kFailed.
enum class QamBlockCheck { kHeld, kRepaired, kRepairedUnsure, kFailed };

struct QamBlockResult {
  QamBlockCheck check = QamBlockCheck::kFailed;
  int changed_bits = 0;  // kRepaired, kRepairedUnsure: the frame bits the repair turned
  // The CRC the block carries and the one its content gives, as decided.
  std::uint16_t crc_sent = 0;
  std::uint16_t crc_computed = 0;
};

// The data cycles of a header block (header) or an image data block, marker first. Sets the
// zero bits that complete the last cycle, then, when repair is on, tries the runners-up of
// the least sure decisions; on kRepaired and kRepairedUnsure the symbols are changed in place.
QamBlockResult check_qam_block(std::vector<QamDataCycle>& cycles, bool header, bool repair = true);

// For an image data block the receiver could not hear whole: sets its data marker, so that
// the decoder takes it for an image block, and makes sure its CRC-16 fails, so that the
// decoder reports it instead of taking a wrong block for good.
void spoil_qam_block(std::vector<QamDataCycle>& cycles);

}  // namespace tavik::listen
