// The receivers of tavik_fw_listen: audio at 44 100 frames per second, of any level, in; the
// value stream that tavik_fw_decode's demodulator gives for the clean signal out, so that the
// decoder's frame splitter and reassembly see the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "listen/report_svg.h"
#include "signal/line_format.h"

namespace tavik::listen {

inline constexpr double kLineRate = 44100.0;

// What a receiver heard of the transmission it followed.
struct Heard {
  LineKind kind = LineKind::kFsk;
  std::int64_t first_frame = 0;  // where the signal starts and ends, in frames at 44 100 Hz
  std::int64_t last_frame = 0;
  double level_dbfs = 0;  // peak level of the signal
  double snr_db = 0;      // estimated signal to noise ratio
  double clock_ppm = 0;   // clock offset of the recording against the line's
  bool inverted = false;  // polarity found inverted
  bool swapped = false;   // QAM: left and right found swapped
  // The channel it was heard on (FSK; 0 left or mono, 1 right) or the two (QAM, in the
  // file's order), from 0.
  int channel = 0;
  int second_channel = 1;
  // QAM: the header block failed its CRC and no repair held: the CRC it carries and the one
  // its content gives.
  bool header_failed = false;
  std::uint16_t header_crc_sent = 0;
  std::uint16_t header_crc_computed = 0;
  // QAM: the header failed with nearly the same samples on both channels: one channel's
  // signal is on both, and the other's is lost.
  bool channels_alike = false;
  // QAM: the first block heard was an image block, not the header: the recording starts
  // inside the transmission.
  bool header_missed = false;
  // FSK: the transmission was cut off before its CRC table came whole (a frame the cut broke
  // is not in the values).
  bool ends_early = false;
};

// Running totals of what a receiver measured so far: two readings apart, their differences
// describe the stretch of recording between them.
struct Gauges {
  // QAM: the energy of the cycles decided and of what they left over.
  double signal = 0;
  double residual = 0;
  // FSK: the plateau samples against the envelope: their number, sum and sum of squares.
  double plateau_count = 0;
  double plateau_sum = 0;
  double plateau_squares = 0;
  // QAM: the clock offset now, NaN before the lock. FSK: half-wave lengths measured and ideal.
  double clock_ppm = std::numeric_limits<double>::quiet_NaN();
  double lengths_measured = 0;
  double lengths_ideal = 0;
  // The image data blocks checked so far, as they came through (FSK: its block frames by
  // their sums, as the bytes come; those repaired once the transmission is over).
  std::int64_t blocks_good = 0;
  std::int64_t blocks_repaired = 0;
  std::int64_t blocks_bad = 0;
};

// A block whose checks failed as decided and hold after the repair.
struct RepairedBlock {
  std::int16_t sequence = 0;  // its frame's number in the value stream, the header's 0
  int bits = 0;               // frame bits the repair turned (FSK: or added or took away)
  // FSK: where its frame starts in the values. Stray bytes in a lead-in make frames of
  // their own in the split, so the split's log numbers it (see number_as_split).
  std::int32_t frame_start = -1;
  // QAM: its checks hold, but other repairs could have held by chance as well: it is the
  // likeliest content, not a recovered block.
  bool sure = true;
};

// Whether a failed block is repaired; off only to measure what the repair gains.
enum class Repair { kOn, kOff };

// FSK: mono samples in pieces of any size.
class FskReceiver {
 public:
  explicit FskReceiver(Repair repair = Repair::kOn);
  ~FskReceiver();
  FskReceiver(const FskReceiver&) = delete;
  FskReceiver& operator=(const FskReceiver&) = delete;

  void feed(const float* samples, std::size_t count);
  // Ends the stream: what is still held is decided.
  void finish();
  // The byte stream, as decode_fsk gives it for the clean signal.
  [[nodiscard]] const std::vector<std::uint8_t>& values() const;
  // The blocks repaired, in the order of the stream: chosen once the transmission is over,
  // when the CRC table has come.
  [[nodiscard]] std::span<const RepairedBlock> repaired() const;
  [[nodiscard]] Heard heard() const;
  // True once its transmission is over: its closing idle run came whole, the signal was
  // lost for half a second, or an idle run as long as a lead-in followed a loss or a cut.
  // Later samples are not taken; end_frame() is the first sample fed that no longer belongs
  // to it, counted from the first sample fed (before the end: all that were fed).
  [[nodiscard]] bool ended() const;
  [[nodiscard]] std::int64_t end_frame() const;
  [[nodiscard]] Gauges gauges() const;
  // The lengths of the half-waves taken, for the report.
  [[nodiscard]] const ReportPage& picture() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// QAM: interleaved stereo frames (left, right) in pieces of any size.
class QamReceiver {
 public:
  explicit QamReceiver(Repair repair = Repair::kOn);
  ~QamReceiver();
  QamReceiver(const QamReceiver&) = delete;
  QamReceiver& operator=(const QamReceiver&) = delete;

  void feed(const float* frames, std::size_t frame_count);
  void finish();
  // One value per cycle, as decode_qam gives it for the clean signal.
  [[nodiscard]] const std::vector<std::uint8_t>& values() const;
  // The blocks repaired so far, in the order of the stream.
  [[nodiscard]] std::span<const RepairedBlock> repaired() const;
  [[nodiscard]] Heard heard() const;
  // True once its transmission is over: its closing gap came whole (and the padding after a
  // last fill block of zero bytes), the signal was lost for more than a second, or after a
  // loss a gap tone as long as only an opening gap holds came. Later frames are not taken;
  // end_frame() is the first frame fed that no longer belongs to it, counted from the first
  // frame fed (before the end: all that were fed).
  [[nodiscard]] bool ended() const;
  [[nodiscard]] std::int64_t end_frame() const;
  [[nodiscard]] Gauges gauges() const;
  // A bounded sample of the data cycles decided, for the report: each channel's carrier
  // component as heard after the gain and timing correction, and that of the symbol decided.
  [[nodiscard]] const ReportPage& picture() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavik::listen
