#include "listen/fsk_tally.h"

#include "signal/line_format.h"

namespace tavik::listen {

void FskTally::update(std::span<const std::uint8_t> stream) {
  for (; seen_ + 1 < stream.size(); ++seen_) take(stream[seen_]);
}

void FskTally::take(std::uint8_t v) {
  if (v == kFskIdle) {
    if (idle_run_++ == 0) {
      sum_at_idle_ = sum_;
      last_at_idle_ = last_;
    }
    if (idle_run_ == kIdleRunMin && in_frame_) frame_ended();
    // Idle bytes inside a frame are its own until the run is long enough to end it.
    sum_ += v;
    last_ = last_ << 8 | v;
    after_start_byte_ = false;
    return;
  }
  const bool start = after_start_byte_ && (v == kDataMarker || v == kFillMarker);
  after_start_byte_ = v == kFskFrameStart && idle_run_ >= kIdleRunMin;
  idle_run_ = 0;
  if (start) {
    in_frame_ = true;
    ++frames_;
    fill_ = v == kFillMarker;
    sum_ = 0;
    last_ = 0;
    return;
  }
  sum_ += v;
  last_ = last_ << 8 | v;
}

// The frame closed where its idle run began. A block frame ends in its trailer and the sum
// of the bytes before it; a sum of 0xFF is an idle byte, and then the trailer ends it. Frames
// that end in neither (the header, the CRC table, a fill frame) are not counted.
void FskTally::frame_ended() {
  in_frame_ = false;
  if (frames_ < 2 || fill_) return;
  constexpr std::uint32_t kTrailer = 0x555555;
  static_assert(kTrailerByte == 0x55 && kTrailerBytes == 3);
  const unsigned payload_and_trailer = sum_at_idle_ - (last_at_idle_ & 0xFF);
  if ((last_at_idle_ >> 8 & 0xFFFFFF) == kTrailer) {
    const unsigned payload = payload_and_trailer - 3 * kTrailerByte;
    ++((payload & 0xFF) == (last_at_idle_ & 0xFF) ? good_ : bad_);
  } else if ((last_at_idle_ & 0xFFFFFF) == kTrailer) {
    const unsigned payload = sum_at_idle_ - 3 * kTrailerByte;
    ++((payload & 0xFF) == kFskIdle ? good_ : bad_);
  }
}

}  // namespace tavik::listen
