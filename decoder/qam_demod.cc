// QAM demodulator. Cycles lie on the 8-frame grid from the first frame; each channel's
// cycle is judged at its even positions, where one of the two mixing products is zero.
// Only those products are computed: the others never enter the result.
#include "decoder/qam_demod.h"

namespace tavik {

namespace {

constexpr std::int32_t kLargeSquare = 250000000;

// Symbol for each 13-bit code the encoder's cycles produce; any other code is 0.
constexpr std::array<std::uint8_t, 0x2000> make_code_table() {
  std::array<std::uint8_t, 0x2000> table{};
  table[0x1010] = 2;
  table[0x1050] = 3;
  table[0x1212] = 4;
  table[0x1232] = 6;
  table[0x1272] = 7;
  table[0x1434] = 1;
  table[0x1616] = 5;
  return table;
}
constexpr auto kCodeTable = make_code_table();

// Arithmetic shift: rounds toward minus infinity, so -1 stays -1.
constexpr std::int32_t mix(std::int32_t x, std::int32_t table_value) {
  return static_cast<std::int16_t>((x * table_value) >> 15);
}

constexpr std::int32_t sample_class(std::int32_t x, int position) {
  const std::int32_t s = mix(x, sine_tbl[position]);
  if (s == 0) {
    const std::int32_t c = mix(x, sine_tbl[(position + 2) & 7]);
    return 1 + (c < 0 ? 2 : 0) + (c * c > kLargeSquare ? 4 : 0);
  }
  return (s < 0 ? 2 : 0) + (s * s > kLargeSquare ? 4 : 0);
}

// Position 0 of each cycle meets sine 0, so its class is always odd, and of the code only
// its lowest bit is kept: the code is 0x1000 plus the classes at positions 2, 4 and 6.
static_assert(sine_tbl[0] == 0 && (sample_class(-0x8000, 0) & sample_class(0, 0) & 1) == 1 &&
              (sample_class(0x7FFF, 0) & 1) == 1);
constexpr int kClassedPositions = 3;  // 2, 4 and 6 of each cycle
constexpr std::int32_t kPosition0Code = 0x1000;

// The class of every sample value at each of those positions: a lookup instead of two
// multiplications, a comparison and a branch per sample. Built once at run time: as
// compile-time data the 192 Ki evaluations exceed what compilers evaluate by default.
using ClassTable = std::array<std::uint8_t, 0x10000>;
struct ClassTables {
  std::array<ClassTable, kClassedPositions> at{};
  ClassTables() {
    for (int k = 0; k < kClassedPositions; ++k)
      for (std::int32_t x = -0x8000; x < 0x8000; ++x)
        at[k][static_cast<std::uint16_t>(x)] =
            static_cast<std::uint8_t>(sample_class(x, 2 * (k + 1)));
  }
};
const ClassTables& class_tables() {
  static const ClassTables tables;
  return tables;
}

std::uint8_t cycle_symbol(const ClassTables& classes, const std::int16_t* cycle, int channel) {
  const auto at = [&](int k) {
    return std::int32_t{classes.at[k][static_cast<std::uint16_t>(cycle[4 * (k + 1) + channel])]};
  };
  return kCodeTable[kPosition0Code | at(0) << 8 | at(1) << 4 | at(2)];
}

}  // namespace

std::int32_t decode_qam(const std::int16_t* samples, std::int32_t frame_count,
                        std::uint8_t* output) {
  if (frame_count <= 0) return 0;
  const std::int32_t cycles = frame_count / 8;
  const ClassTables& classes = class_tables();
  for (std::int32_t k = 0; k < cycles; ++k) {
    const std::int16_t* cycle = samples + std::int64_t{k} * 16;
    output[k] = static_cast<std::uint8_t>(cycle_symbol(classes, cycle, 0) * 16 +
                                          cycle_symbol(classes, cycle, 1));
  }
  return cycles;
}

}  // namespace tavik
