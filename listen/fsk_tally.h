// The FSK blocks of a byte stream counted as the bytes come, for the status line: a block
// frame whose sum holds over its payload is good, one whose sum fails bad. The decoder's
// reassembly has the last word once the transmission is rebuilt; this only has to be cheap
// and close.
#pragma once

#include <cstdint>
#include <span>

namespace tavik::listen {

class FskTally {
 public:
  // Looks at the bytes of stream not seen yet, but for the last one, which a frame start may
  // still change. The stream only grows between calls.
  void update(std::span<const std::uint8_t> stream);

  [[nodiscard]] std::int64_t good() const { return good_; }
  [[nodiscard]] std::int64_t bad() const { return bad_; }

 private:
  void take(std::uint8_t v);
  void frame_ended();

  std::size_t seen_ = 0;
  int idle_run_ = 0;
  bool after_start_byte_ = false;  // the byte before was a frame start after a long idle run
  bool in_frame_ = false;
  int frames_ = 0;            // frame starts so far: the first is the header
  bool fill_ = false;         // the frame is a fill frame
  unsigned sum_ = 0;          // of the frame's bytes after its marker, to the last other one
  std::uint32_t last_ = 0;    // those last four bytes, the newest lowest
  unsigned sum_at_idle_ = 0;  // both as they stood when the idle run began
  std::uint32_t last_at_idle_ = 0;
  std::int64_t good_ = 0;
  std::int64_t bad_ = 0;
};

}  // namespace tavik::listen
