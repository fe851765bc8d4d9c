// FSK byte writer.
#include "signal/fsk_bits.h"

#include <cstring>

namespace tavik {

void MurlTavik_FSK_Byte(std::int32_t value, std::int16_t** cursor, std::int32_t* counter) {
  for (int bit = 0; bit < 8; ++bit) {
    if ((value >> bit) & 1) {
      std::memcpy(*cursor, bit1_table.data(), sizeof bit1_table);
      *cursor += kFskBit1Samples;
      *counter += kFskBit1Samples;
    } else {
      std::memcpy(*cursor, bit0_table.data(), sizeof bit0_table);
      *cursor += kFskBit0Samples;
      *counter += kFskBit0Samples;
    }
  }
}

}  // namespace tavik
