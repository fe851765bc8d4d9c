// The picture of a listening run: one SVG document, one page per transmission heard, with the
// level, the SNR and the clock offset along the recording, every block as a mark coloured by
// how it came through, and the QAM constellation of the decided cycles or the FSK histogram
// of half-wave lengths; and a page with the level alone for a recording in which nothing was
// heard. Each page names its recording and the files written of it. The document is
// self-contained: no scripts, no external references, every text escaped, so a browser
// shows it as it is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "signal/line_format.h"

namespace tavik::listen {

enum class BlockState : std::uint8_t { kGood, kRepaired, kBad };

// One look at the signal. A value that is not known (no signal in a drop-out) is NaN and
// leaves a gap in its chart.
struct ReportPoint {
  double seconds = 0;  // in the recording
  double level_dbfs = 0;
  double snr_db = 0;
  double clock_ppm = 0;
};

struct ReportBlock {
  std::uint32_t sequence = 0;
  double start_seconds = 0;  // in the recording
  double end_seconds = 0;
  BlockState state = BlockState::kGood;
};

// A decided QAM cycle of one channel: where it fell and the ideal point of the symbol chosen,
// in the same (arbitrary) units.
struct ReportCycle {
  float i = 0;
  float q = 0;
  float ideal_i = 0;
  float ideal_q = 0;
};

inline constexpr double kHalfWaveBinSamples = 0.25;
inline constexpr int kHalfWaveBins = 120;  // 0 to 30 samples; longer ones land in the last bin

// The cycles a page keeps; beyond this every other one is dropped and the stride doubles, so
// the sample stays spread over the whole transmission.
inline constexpr std::size_t kReportCycleCap = 4096;

struct ReportPage {
  // A recording in which no transmission was heard: the page shows its level alone.
  bool nothing_heard = false;
  LineKind kind = LineKind::kFsk;
  std::string recording;             // as the messages name it; any bytes, shown escaped
  std::vector<std::string> outputs;  // the files written; none when the outputs failed
  std::string model;    // any bytes; shown escaped, invalid UTF-8 replaced
  std::string summary;  // one line under the title, e.g. what was heard
  double start_seconds = 0;
  double end_seconds = 0;
  // In time order; as dense as the receiver likes: the charts thin it out, keeping the
  // extremes, so a dip survives.
  std::vector<ReportPoint> series;
  std::vector<ReportBlock> blocks;
  std::vector<ReportCycle> cycles;                        // QAM
  std::array<std::uint64_t, kHalfWaveBins> half_waves{};  // FSK, counts per bin

  // Offers a decided cycle to the bounded sample.
  void add_cycle(const ReportCycle& cycle);
  // How many were offered, of which cycles holds a sample.
  [[nodiscard]] std::uint64_t cycles_offered() const { return cycles_offered_; }
  // Counts a half-wave of this many samples; NaN and negative lengths are not counted.
  void add_half_wave(double samples);

 private:
  std::uint64_t cycle_stride_ = 1;
  std::uint64_t cycles_offered_ = 0;
};

// The whole SVG document, pages stacked from top to bottom in the order given.
[[nodiscard]] std::string render_report_svg(std::span<const ReportPage> pages);

}  // namespace tavik::listen
