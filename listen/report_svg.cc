#include "listen/report_svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

namespace tavik::listen {

// Keeps an evenly spaced sample of a stream of unknown length. The cycles held are those whose
// running number is a multiple of the stride. With a cap of 4, cycles 0 to 3 shrink to 0 and 2 and
// the stride becomes 2; then 4 and 6 are taken, which leaves 0 and 4 at stride 4.
void ReportPage::add_cycle(const ReportCycle& cycle) {
  if (cycles_offered_++ % cycle_stride_ != 0) return;
  cycles.push_back(cycle);
  if (cycles.size() < kReportCycleCap) return;
  // Keep every other one and take half as many from now on.
  std::size_t kept = 0;
  // The write position kept does not pass k, so no cycle is overwritten before it has been read.
  for (std::size_t k = 0; k < cycles.size(); k += 2) cycles[kept++] = cycles[k];
  cycles.resize(kept);
  cycle_stride_ *= 2;
}

// Counts a length in its histogram bin. The negated comparison turns away NaN as well as negative
// lengths.
void ReportPage::add_half_wave(double samples) {
  if (!(samples >= 0)) return;
  const double bin = samples / kHalfWaveBinSamples;
  // The limit is applied to the double, before the cast, because converting a value too large for
  // int is undefined. The last bin therefore also collects every longer half-wave, infinity
  // included.
  const int k = bin >= kHalfWaveBins - 1 ? kHalfWaveBins - 1 : static_cast<int>(bin);
  ++half_waves[static_cast<std::size_t>(k)];
}

namespace {

// ---- Page geometry, in SVG user units (pixels at 100 %) ----

constexpr double kWidth = 960;
constexpr double kPlotLeft = 84;
constexpr double kPlotWidth = 846;
constexpr double kChartHeight = 110;
constexpr double kLevelTop = 140;
constexpr double kSnrTop = kLevelTop + kChartHeight + 42;
constexpr double kLaneRow = 16;
constexpr double kLaneTop = kSnrTop + kChartHeight + 42;
constexpr double kLaneHeight = 3 * kLaneRow;
constexpr double kClockTop = kLaneTop + kLaneHeight + 42;
constexpr double kBottomTop = kClockTop + kChartHeight + 84;
constexpr double kBottomHeight = 260;
constexpr double kPageHeight = kBottomTop + kBottomHeight + 56;
// A recording in which nothing was heard has the level chart alone, with its time axis.
constexpr double kQuietPageHeight = kLevelTop + kChartHeight + 56;
// block_span widens shorter marks to this, so that a brief block in a long recording stays
// visible.
constexpr double kMarkMinWidth = 1.5;

// Values beyond this are drawn at the edge of their chart; it keeps every number printable.
constexpr double kValueLimit = 1e9;
constexpr std::size_t kModelCodePoints = 60;
constexpr std::size_t kSummaryCodePoints = 140;
constexpr std::size_t kRecordingCodePoints = 120;
constexpr std::size_t kOutputCodePoints = 40;
// The SNR of a clean line swings between 50 and 99 dB from window to window; above this it
// is drawn at this, so a clean line reads as a flat one at the top.
constexpr double kSnrShownDb = 50;
// The SNR is drawn as the median of each bin of half a second or more, not window by window.
constexpr double kSnrBinPixels = 3;
constexpr double kSnrBinSeconds = 0.5;
// The number of distinct ideal points that get a group of their own in the constellation; further
// ones share a grey group.
constexpr std::size_t kSymbolGroups = 16;

// Okabe and Ito's palette, told apart with the common colour-vision deficiencies.
constexpr std::string_view kStateNames[] = {"good", "repaired", "bad"};
// Eight colours serve up to sixteen groups: the ninth group takes the first colour again.
constexpr std::string_view kSymbolColours[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7",
                                               "#56B4E9", "#D55E00", "#000000", "#999999"};

constexpr std::string_view kStyle =
    "text{fill:#222;font-size:11px}"
    ".title{font-size:18px;font-weight:bold}"
    ".names{fill:#333;font-size:12px}"
    ".summary{fill:#555;font-size:12px}"
    ".chart-title{font-size:13px;font-weight:bold}"
    ".axis-title{fill:#444;font-size:12px}"
    ".end{text-anchor:end}.mid{text-anchor:middle}"
    ".frame{fill:none;stroke:#888;stroke-width:1}"
    ".grid{fill:none;stroke:#e3e3e3;stroke-width:1}"
    ".zero{fill:none;stroke:#aaa;stroke-width:1}"
    ".line{fill:none;stroke:#0072B2;stroke-width:1.5;stroke-linejoin:round}"
    ".block.good{fill:#009E73}.block.repaired{fill:#E69F00}.block.bad{fill:#D55E00}"
    ".band.repaired{fill:#E69F00;fill-opacity:0.14}.band.bad{fill:#D55E00;fill-opacity:0.14}"
    ".dots{fill:none;stroke-width:6;stroke-linecap:round;stroke-opacity:0.45}"
    ".ideal{fill:none;stroke:#000;stroke-width:0.8}"
    ".bars{fill:#56B4E9;stroke:#0072B2;stroke-width:1}"
    ".separator{stroke:#bbb;stroke-width:1;stroke-dasharray:6 4}";

// ---- Writing ----

struct Num {
  // Carries the number of decimals along with the value, so that coordinates can be streamed like
  // text.
  double value;
  int decimals = 1;
};

// Text from outside: invalid UTF-8 and characters XML forbids become U+FFFD, markup
// characters entities; at most max_code_points, then an ellipsis.
struct Text {
  std::string_view text;
  std::size_t max_code_points = std::numeric_limits<std::size_t>::max();
};

// Collects the document in one string. The overload for plain strings copies markup unescaped; the
// one for Num makes numbers printable and the one for Text makes outside strings fit for XML.
class Svg {
 public:
  Svg& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Svg& operator<<(Num n) {
    // NaN and the infinities become 0, since their names are not valid in SVG attributes. After
    // the clamp to 1e9 a number has at most ten digits before the point, which leaves buf ample
    // room for the decimals used here.
    double v = std::isfinite(n.value) ? std::clamp(n.value, -kValueLimit, kValueLimit) : 0;
    if (v == 0) v = 0;  // no "-0.0"
    char buf[48];
    // to_chars writes a decimal point whatever the locale, as SVG requires; a decimal comma would
    // split a coordinate in two.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, n.decimals);
    out_.append(buf, r.ec == std::errc{} ? r.ptr : buf);
    return *this;
  }
  Svg& operator<<(Text t);
  // Moves the text out, so it belongs at the very end of the drawing.
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Length of the UTF-8 sequence at s[k] and its code point, or 0 when it is not a valid one.
std::size_t utf8_at(std::string_view s, std::size_t k, char32_t* cp) {
  // The caller guarantees that k lies inside s. When 0 is returned, *cp is left as it was.
  const auto b0 = static_cast<unsigned char>(s[k]);
  std::size_t n = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms, so the
  // length check further down has no case for n == 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this check also keeps the loop below
  // within s.
  if (s.size() - k < n) return 0;
  for (std::size_t j = 1; j < n; ++j) {
    const auto b = static_cast<unsigned char>(s[k + j]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    c = c << 6 | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past Unicode are not characters.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  *cp = c;
  return n;
}

// Markup characters become entities; line breaks and tabs, which a one-line text would not
// show, spaces.
constexpr std::pair<char, std::string_view> kEscapes[] = {
    {'&', "&amp;"},   {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"},
    {'\'', "&apos;"}, {'\t', " "},   {'\n', " "},   {'\r', " "}};

// Of the control characters below 0x20, XML 1.0 allows tab, line feed and carriage return.
// Surrogates need no test here, as utf8_at has already refused them.
bool xml_char(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

Svg& Svg::operator<<(Text t) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < t.text.size();) {
    // The test comes before decoding, so a text of exactly max_code_points is written whole and
    // the ellipsis appears when one more would follow. A replaced character counts like any other.
    if (count++ == t.max_code_points) {
      out_.append("\u2026");
      break;
    }
    char32_t c = 0;
    const std::size_t n = utf8_at(t.text, k, &c);
    if (n == 0 || !xml_char(c)) {
      out_.append("\uFFFD");
      // After an invalid byte the scan moves on by one byte, so a valid character right behind it
      // is still found. A well-formed but forbidden character is skipped whole.
      k += n == 0 ? 1 : n;
      continue;
    }
    const auto* e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                 [c](const auto& p) { return char32_t(p.first) == c; });
    // An ordinary character is copied as its original bytes, so nothing has to be encoded back
    // from c.
    out_.append(e != std::end(kEscapes) ? e->second : t.text.substr(k, n));
    k += n;
  }
  return *this;
}

// For short labels: the result is cut at 95 characters. snprintf returns the length the whole text
// would have had, hence the limit before buf is read, and a negative return gives an empty string.
std::string format(const char* pattern, auto... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, pattern, args...);
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

// A count the way a tick label shows it: 1500 as 1500, 25000 as 25k, 2 000 000 as 2M.
std::string short_count(double v) {
  if (v < 1e4) return format("%.0f", v);
  // sizeof includes the closing null character, so the loop below stops at k = 5, the E, and
  // larger counts just get more digits before it.
  constexpr char kPrefixes[] = "kMGTPE";
  std::size_t k = 0;
  v /= 1e3;
  while (v >= 1e3 && k + 2 < sizeof kPrefixes) v /= 1e3, ++k;
  return format("%.4g%c", v, kPrefixes[k]);
}

// ---- Axes ----

double nice_step(double raw) {
  // Rounds raw to 1, 2, 5 or 10 times a power of ten. 25 gives unit 10 and f 2.5, hence 20; 30
  // gives f 3, hence 50. A raw that is zero, negative or not finite yields 1, so that callers can
  // divide by the result.
  if (!(raw > 0) || !std::isfinite(raw)) return 1;
  const double unit = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / unit;
  return (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * unit;
}

int decimals_for(double step) {
  // Just enough decimals to tell neighbouring ticks apart: a step of 0.05 gives 1.3, rounded up to
  // 2, and a step of 20 gives 0. The 1e-9 keeps a rounding error in the logarithm from adding a
  // decimal at exact powers of ten.
  return std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
}

struct Tick {
  double value;
  std::string label;
};

// The range a chart covers. hi must lie above lo, because Plot::map divides by their difference.
struct Axis {
  double lo = 0;
  double hi = 1;
  std::vector<Tick> ticks;
};

// Ticks from lo to hi by step; a handful, as step comes from the span.
std::vector<Tick> ticks_of(double lo, double hi, double step, auto label) {
  std::vector<Tick> ticks;
  // The first multiple of step at or above lo. Without the 1e-9, a quotient such as 3.0000000001
  // would round up to 4 and lose the tick on the lower bound.
  const double first = std::ceil(lo / step - 1e-9) * step;
  // The limit ends the loop even if step is tiny against the span.
  for (int k = 0; k < 40; ++k) {
    // Multiplied afresh for each tick rather than summed up, so that rounding errors do not pile
    // up; the slack in the next test keeps the tick on hi.
    const double v = first + k * step;
    if (v > hi + step * 1e-9) break;
    // A tick that rounding left just beside zero is labelled as exactly 0, which avoids a minus
    // sign in front of it.
    ticks.push_back({v, label(std::abs(v) < step * 1e-9 ? 0.0 : v)});
  }
  return ticks;
}

// A value axis over the finite values in [lo, hi] (or fallback when there are none), at
// least min_span wide, bounds on round numbers.
Axis value_axis(double lo, double hi, double min_span, Axis fallback) {
  // finite_range reports an empty series as lo above hi, which ends here; NaN bounds do as well.
  if (!(lo <= hi)) return fallback;
  // Widens a nearly flat series about its middle, so that tiny fluctuations are not blown up to
  // the full height of the chart.
  if (hi - lo < min_span) {
    const double mid = lo / 2 + hi / 2;
    lo = mid - min_span / 2;
    hi = mid + min_span / 2;
  }
  // For -52.3 to -18 a quarter of the span is 8.6, so the step is 10 and the axis runs from -60 to
  // -10. The bounds move outwards, so no value in the range is cut off.
  const double step = nice_step((hi - lo) / 4);
  Axis axis;
  axis.lo = std::floor(lo / step) * step;
  axis.hi = std::ceil(hi / step) * step;
  const int decimals = decimals_for(step);
  axis.ticks = ticks_of(axis.lo, axis.hi, step,
                        [decimals](double v) { return format("%.*f", decimals, v); });
  return axis;
}

// The axis ends at top when it would run past it, the ticks above dropped.
void cap_top(Axis& axis, double top) {
  if (!(top < axis.hi) || !(top > axis.lo)) return;
  axis.hi = top;
  std::erase_if(axis.ticks, [top](const Tick& t) { return t.value > top + 1e-9; });
}

std::string clock_label(double seconds, bool hours) {
  // The clamp keeps llround within its range. 3725 seconds read 1:02:05 with hours and 62:05
  // without.
  const auto s = static_cast<long long>(std::llround(std::clamp(seconds, 0.0, 1e9)));
  if (hours) return format("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return format("%lld:%02lld", s / 60, s % 60);
}

// Keeps the title with the axis, since it names the unit in which the tick labels were written.
struct TimeAxis {
  Axis axis;
  std::string title;
};

// Seconds for a short transmission; minutes and seconds, or hours too, for a long one.
TimeAxis time_axis(double lo, double hi) {
  TimeAxis t;
  // Unlike in value_axis, the bounds are not rounded: the charts begin and end exactly with the
  // span given.
  t.axis.lo = lo;
  t.axis.hi = hi;
  const double raw = (hi - lo) / 8;
  if (hi - lo <= 600) {
    const double step = nice_step(raw);
    const int decimals = decimals_for(step);
    t.axis.ticks =
        ticks_of(lo, hi, step, [decimals](double v) { return format("%.*f", decimals, v); });
    t.title = "time in the recording (s)";
    return t;
  }
  // Steps that fall on whole minutes and hours, which nice_step would miss. A span of 3000 s gives
  // raw 375 and so a tick every 600 s, where nice_step would choose 500.
  constexpr double kSteps[] = {60, 120, 300, 600, 900, 1200, 1800, 3600, 7200, 10800, 21600};
  // Stands when raw exceeds the largest entry, six hours; it is then rounded in hours, so the
  // ticks still fall on full ones.
  double step = nice_step(raw / 3600) * 3600;
  for (double s : kSteps) {
    if (s >= raw) {
      step = s;
      break;
    }
  }
  // Decided by the end and not by the length, because the labels give positions in the recording:
  // a short stretch late in a long one still needs hours.
  const bool hours = hi >= 3600;
  t.axis.ticks = ticks_of(lo, hi, step, [hours](double v) { return clock_label(v, hours); });
  t.title = hours ? "time in the recording (h:mm:ss)" : "time in the recording (m:ss)";
  return t;
}

// The pixel rectangle of a chart and the mapping of its axes onto it.
struct Plot {
  double left, top, width, height;
  Axis x, y;

  [[nodiscard]] double px(double v) const { return map(v, x, left, left + width); }
  // From bottom to top, as y grows downwards in SVG while larger values belong higher up.
  [[nodiscard]] double py(double v) const { return map(v, y, top + height, top); }

  static double map(double v, const Axis& a, double from, double to) {
    // clamp would pass NaN on, so it is caught first and drawn at the axis's low end. Other values
    // outside the axis land on the nearer edge.
    if (std::isnan(v)) return from;
    const double f = std::clamp((v - a.lo) / (a.hi - a.lo), 0.0, 1.0);
    return from + f * (to - from);
  }
};

// Draws a chart without its data: grid, frame, tick labels and titles. The titles are written
// unescaped, so they must be fixed text; an empty axis title is left out. Callers draw the data
// afterwards, so that it lies above the grid.
void draw_frame(Svg& svg, const Plot& p, std::string_view title, std::string_view x_title,
                std::string_view y_title, bool zero_line) {
  svg << "<g class=\"chart\">";
  svg << "<text class=\"chart-title\" x=\"" << Num{p.left} << "\" y=\"" << Num{p.top - 8} << "\">"
      << title << "</text>";
  svg << "<path class=\"grid\" d=\"";
  for (const Tick& t : p.y.ticks)
    svg << "M" << Num{p.left} << " " << Num{p.py(t.value)} << "H" << Num{p.left + p.width};
  for (const Tick& t : p.x.ticks)
    svg << "M" << Num{p.px(t.value)} << " " << Num{p.top} << "V" << Num{p.top + p.height};
  svg << "\"/>";
  // A zero on the edge of the chart would coincide with the frame and gets no line.
  if (zero_line && p.y.lo < 0 && p.y.hi > 0) {
    svg << "<path class=\"zero\" d=\"M" << Num{p.left} << " " << Num{p.py(0)} << "H"
        << Num{p.left + p.width} << "\"/>";
  }
  svg << "<rect class=\"frame\" x=\"" << Num{p.left} << "\" y=\"" << Num{p.top} << "\" width=\""
      << Num{p.width} << "\" height=\"" << Num{p.height} << "\"/>";
  for (const Tick& t : p.y.ticks) {
    svg << "<text class=\"end\" x=\"" << Num{p.left - 6} << "\" y=\"" << Num{p.py(t.value) + 4}
        << "\">" << Text{t.label} << "</text>";
  }
  for (const Tick& t : p.x.ticks) {
    svg << "<text class=\"mid\" x=\"" << Num{p.px(t.value)} << "\" y=\""
        << Num{p.top + p.height + 14} << "\">" << Text{t.label} << "</text>";
  }
  if (!x_title.empty()) {
    svg << "<text class=\"axis-title mid\" x=\"" << Num{p.left + p.width / 2} << "\" y=\""
        << Num{p.top + p.height + 32} << "\">" << x_title << "</text>";
  }
  if (!y_title.empty()) {
    // The title is turned about its own anchor point, so it stays centred on the height of the
    // chart.
    const double x = p.left - 52;
    const double y = p.top + p.height / 2;
    svg << "<text class=\"axis-title mid\" transform=\"rotate(-90 " << Num{x} << " " << Num{y}
        << ")\" x=\"" << Num{x} << "\" y=\"" << Num{y} << "\">" << y_title << "</text>";
  }
  svg << "</g>";
}

// ---- The time charts ----

using Field = double ReportPoint::*;

// The range of the finite values, within what the chart can sensibly show (limit either side):
// a wild value is drawn at the edge rather than squeezing the rest into a line.
std::pair<double, double> finite_range(const std::vector<ReportPoint>& series, Field f,
                                       double lower, double upper) {
  // Starting from the reversed infinities, a series without finite values returns lo above hi,
  // which value_axis takes as the sign to use its fallback.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const ReportPoint& p : series) {
    const double v = p.*f;
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, std::clamp(v, lower, upper));
    hi = std::max(hi, std::clamp(v, lower, upper));
  }
  return {lo, hi};
}

// The series as a line, at most two points per pixel column: a column's lowest and highest
// value in the order they came. A column with only unknown values breaks the line.
void draw_series(Svg& svg, const Plot& p, const std::vector<ReportPoint>& series, Field f) {
  // What one pixel column has gathered: seen once any point falls in it, known once one of them
  // has a finite value. lo_at and hi_at index the series, for the order and the exact time of the
  // two extremes.
  struct Column {
    bool seen = false;
    bool known = false;
    std::size_t lo_at = 0, hi_at = 0;
    double lo = 0, hi = 0;
  };
  // One more than the width, because a point exactly at the end of the axis maps to the right
  // edge: with 846 units it falls in column 846, the 847th.
  std::vector<Column> columns(static_cast<std::size_t>(p.width) + 1);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const double t = series[k].seconds;
    if (!std::isfinite(t) || t < p.x.lo || t > p.x.hi) continue;
    const auto c = std::min(static_cast<std::size_t>(p.px(t) - p.left), columns.size() - 1);
    Column& col = columns[c];
    col.seen = true;
    const double v = series[k].*f;
    if (!std::isfinite(v)) continue;
    if (!col.known || v < col.lo) col.lo = v, col.lo_at = k;
    if (!col.known || v > col.hi) col.hi = v, col.hi_at = k;
    col.known = true;
  }
  svg << "<path class=\"line\" d=\"";
  bool pen_down = false;
  // Starts a new stretch after a break and otherwise continues the line.
  const auto to = [&](std::size_t k, double v) {
    svg << (pen_down ? "L" : "M") << Num{p.px(series[k].seconds)} << " " << Num{p.py(v)};
    pen_down = true;
  };
  for (const Column& col : columns) {
    // A column without points does not break the line, so a sparse series is still joined up.
    if (!col.seen) continue;
    if (!col.known) {
      pen_down = false;
      continue;
    }
    // For -20 at index 7, -35 at 9 and -30 at 12 the line goes to -20 and then -35. This keeps
    // short spikes that averaging would hide. If one point is both extremes, it is written once.
    const bool lo_first = col.lo_at <= col.hi_at;
    to(lo_first ? col.lo_at : col.hi_at, lo_first ? col.lo : col.hi);
    if (col.lo_at != col.hi_at) to(lo_first ? col.hi_at : col.lo_at, lo_first ? col.hi : col.lo);
  }
  svg << "\"/>";
}

// The width of a bin of the SNR chart, in pixels.
double snr_bin_pixels(const Plot& p) {
  return std::max(kSnrBinPixels, kSnrBinSeconds * p.width / (p.x.hi - p.x.lo));
}

// The series as the median of each bin, drawn at most at highest: a line that swings from
// window to window reads as its trend. A bin with only unknown values breaks the line.
void draw_medians(Svg& svg, const Plot& p, const std::vector<ReportPoint>& series, Field f,
                  double highest) {
  const double bin_pixels = snr_bin_pixels(p);
  const auto bins = static_cast<std::size_t>(p.width / bin_pixels) + 1;
  std::vector<std::vector<double>> values(bins);
  std::vector<bool> seen(bins);
  for (const ReportPoint& point : series) {
    const double t = point.seconds;
    if (!std::isfinite(t) || t < p.x.lo || t > p.x.hi) continue;
    const auto b = std::min(static_cast<std::size_t>((p.px(t) - p.left) / bin_pixels), bins - 1);
    seen[b] = true;
    if (std::isfinite(point.*f)) values[b].push_back(point.*f);
  }
  svg << "<path class=\"line\" d=\"";
  bool pen_down = false;
  for (std::size_t b = 0; b < bins; ++b) {
    if (!seen[b]) continue;
    std::vector<double>& v = values[b];
    if (v.empty()) {
      pen_down = false;
      continue;
    }
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    const double x =
        std::min(p.left + (static_cast<double>(b) + 0.5) * bin_pixels, p.left + p.width);
    svg << (pen_down ? "L" : "M") << Num{x} << " " << Num{p.py(std::min(*middle, highest))};
    pen_down = true;
  }
  svg << "\"/>";
}

struct Span {
  double x0, x1;
};

// The horizontal extent of a block in pixels, with x0 not above x1. A time that is not finite
// counts as the start of the axis, and reversed times are swapped.
Span block_span(const Plot& p, const ReportBlock& b) {
  double x0 = p.px(std::isfinite(b.start_seconds) ? b.start_seconds : p.x.lo);
  double x1 = p.px(std::isfinite(b.end_seconds) ? b.end_seconds : p.x.lo);
  if (x1 < x0) std::swap(x0, x1);
  if (x1 - x0 < kMarkMinWidth) {
    // Widens about the middle but stays inside the chart: a block from 300 to 300.5 becomes 299.5
    // to 301.
    x0 = std::clamp((x0 + x1 - kMarkMinWidth) / 2, p.left, p.left + p.width - kMarkMinWidth);
    x1 = x0 + kMarkMinWidth;
  }
  return {x0, x1};
}

// Faint bands over the time charts where blocks came through repaired or bad, merged where
// they touch, so a drop-out shows in the level and the SNR as well.
void draw_bands(Svg& svg, const Plot& p, const std::vector<ReportBlock>& blocks, BlockState state,
                double top, double bottom) {
  std::vector<Span> spans;
  for (const ReportBlock& b : blocks)
    if (b.state == state) spans.push_back(block_span(p, b));
  if (spans.empty()) return;
  // The merge below compares a span with the last merged one alone, which is enough once they are
  // sorted by their left edges.
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.x0 < b.x0; });
  std::vector<Span> merged = {spans.front()};
  for (const Span& s : spans) {
    // Gaps of up to one pixel are closed too: 100 to 102 and 102.5 to 104 become one band.
    // Overlapping rectangles would add up their opacity and show darker stripes. The first span
    // merely merges with itself.
    if (s.x0 <= merged.back().x1 + 1) {
      merged.back().x1 = std::max(merged.back().x1, s.x1);
    } else {
      merged.push_back(s);
    }
  }
  for (const Span& s : merged) {
    // The state serves as an index, so kStateNames has to keep the order of BlockState's values.
    svg << "<rect class=\"band " << kStateNames[static_cast<int>(state)] << "\" x=\"" << Num{s.x0}
        << "\" y=\"" << Num{top} << "\" width=\"" << Num{s.x1 - s.x0} << "\" height=\""
        << Num{bottom - top} << "\"/>";
  }
}

// One row per state, so that the state shows by position and label as well as by colour.
void draw_block_lane(Svg& svg, const Plot& p, const std::vector<ReportBlock>& blocks) {
  svg << "<g class=\"lane\">";
  svg << "<text class=\"chart-title\" x=\"" << Num{p.left} << "\" y=\"" << Num{p.top - 8}
      << "\">Blocks</text>";
  for (int s = 0; s < 3; ++s) {
    const double y = p.top + s * kLaneRow;
    svg << "<rect class=\"frame\" x=\"" << Num{p.left} << "\" y=\"" << Num{y} << "\" width=\""
        << Num{p.width} << "\" height=\"" << Num{kLaneRow} << "\"/>";
    svg << "<text class=\"end\" x=\"" << Num{p.left - 6} << "\" y=\"" << Num{y + 12} << "\">"
        << kStateNames[s] << "</text>";
  }
  for (const ReportBlock& b : blocks) {
    // The remainder keeps the index within the three names and rows.
    const auto s = static_cast<int>(b.state) % 3;
    const Span span = block_span(p, b);
    const std::string id = format("0x%x", b.sequence);
    // Two decimals instead of one, as marks may be only 1.5 units wide. The nested title element
    // lets a viewer show the block's number and state on hovering.
    svg << "<rect class=\"block " << kStateNames[s] << "\" data-block=\"" << id << "\" x=\""
        << Num{span.x0, 2} << "\" y=\"" << Num{p.top + s * kLaneRow + 2} << "\" width=\""
        << Num{span.x1 - span.x0, 2} << "\" height=\"" << Num{kLaneRow - 4} << "\"><title>Block "
        << id << ": " << kStateNames[s] << "</title></rect>";
  }
  svg << "</g>";
}

// ---- The panel below: constellation or histogram ----

void draw_constellation(Svg& svg, const ReportPage& page, double top) {
  // Scaled so that the outermost ideal point sits at 1.
  double radius = 0;
  for (const ReportCycle& c : page.cycles) {
    if (std::isfinite(c.ideal_i) && std::isfinite(c.ideal_q))
      radius = std::max(radius, std::hypot(double{c.ideal_i}, double{c.ideal_q}));
  }
  if (!(radius > 0) || !std::isfinite(radius)) radius = 1;
  Axis axis;
  axis.lo = -1.25;
  axis.hi = 1.25;
  axis.ticks = ticks_of(-1.0, 1.0, 0.5, [](double v) { return format("%.1f", v); });
  const Plot p{kPlotLeft, top, kBottomHeight, kBottomHeight, axis, axis};
  draw_frame(svg, p, "Constellation of the decided cycles", "in-phase (outer symbol = 1)",
             "quadrature", true);
  svg << "<path class=\"zero\" d=\"M" << Num{p.px(0)} << " " << Num{p.top} << "V"
      << Num{p.top + p.height} << "\"/>";

  // Dots grouped by the symbol decided, one path per group, drawn over the thin marks of the
  // ideal points so that a clean line's dots still show.
  std::vector<std::pair<float, float>> ideals;
  constexpr std::size_t kSkipped = kSymbolGroups + 1;
  std::vector<std::size_t> group(page.cycles.size());
  for (std::size_t k = 0; k < page.cycles.size(); ++k) {
    const ReportCycle& c = page.cycles[k];
    if (!std::isfinite(c.i) || !std::isfinite(c.q) || !std::isfinite(c.ideal_i) ||
        !std::isfinite(c.ideal_q)) {
      group[k] = kSkipped;
      continue;
    }
    const std::pair<float, float> ideal{c.ideal_i, c.ideal_q};
    const auto it = std::find(ideals.begin(), ideals.end(), ideal);
    group[k] = static_cast<std::size_t>(it - ideals.begin());
    if (it == ideals.end() && ideals.size() < kSymbolGroups) ideals.push_back(ideal);
  }
  svg << "<path class=\"ideal\" d=\"";
  for (const auto& [i, q] : ideals) {
    const double x = p.px(i / radius);
    const double y = p.py(q / radius);
    svg << "M" << Num{x - 6} << " " << Num{y} << "h12M" << Num{x} << " " << Num{y - 6} << "v12";
  }
  svg << "\"/>";
  const std::size_t colours = std::size(kSymbolColours);
  for (std::size_t g = 0; g <= ideals.size(); ++g) {
    const std::string_view colour = g < ideals.size() ? kSymbolColours[g % colours] : "#777";
    svg << "<path class=\"dots\" stroke=\"" << colour << "\" d=\"";
    for (std::size_t k = 0; k < page.cycles.size(); ++k) {
      if (group[k] == kSkipped || std::min(group[k], ideals.size()) != g) continue;
      svg << "M" << Num{p.px(page.cycles[k].i / radius)} << " "
          << Num{p.py(page.cycles[k].q / radius)} << "h0";
    }
    svg << "\"/>";
  }

  const double x = p.left + p.width + 40;
  svg << "<text x=\"" << Num{x} << "\" y=\"" << Num{top + 20} << "\">"
      << format("%zu of %llu decided cycles shown, both channels", page.cycles.size(),
                static_cast<unsigned long long>(
                    std::max<std::uint64_t>(page.cycles_offered(), page.cycles.size())))
      << "</text>";
  svg << "<text x=\"" << Num{x} << "\" y=\"" << Num{top + 40}
      << "\">dot: where a cycle fell, coloured by the symbol decided</text>";
  svg << "<text x=\"" << Num{x} << "\" y=\"" << Num{top + 60}
      << "\">+: the ideal point of that symbol, under the dots</text>";
}

void draw_histogram(Svg& svg, const ReportPage& page, double top) {
  std::uint64_t total = 0;
  std::uint64_t most = 0;
  for (std::uint64_t n : page.half_waves) {
    total += n;
    most = std::max(most, n);
  }
  Axis x;
  x.lo = 0;
  x.hi = kHalfWaveBins * kHalfWaveBinSamples;
  x.ticks = ticks_of(x.lo, x.hi, 2, [](double v) { return format("%.0f", v); });
  // The axis reaches at least 4, so an empty or nearly empty histogram gets ticks at whole numbers
  // and not at fractions of a half-wave.
  Axis y = value_axis(0, std::max(static_cast<double>(most), 4.0), 4, {});
  for (Tick& t : y.ticks) t.label = short_count(t.value);
  const Plot p{kPlotLeft, top, kPlotWidth, kBottomHeight - 40, x, y};
  draw_frame(svg, p, "Half-wave lengths", "half-wave length (samples at 44 100 Hz)", "half-waves",
             false);
  // A step outline filled down to zero.
  svg << "<path class=\"bars\" d=\"M" << Num{p.px(0)} << " " << Num{p.py(0)};
  // For each bin the outline goes up or down to its count and then across to its right edge. The
  // last bin also holds the half-waves longer than the axis.
  for (int k = 0; k < kHalfWaveBins; ++k) {
    const double v = static_cast<double>(page.half_waves[static_cast<std::size_t>(k)]);
    svg << "V" << Num{p.py(v)} << "H" << Num{p.px((k + 1) * kHalfWaveBinSamples)};
  }
  svg << "V" << Num{p.py(0)} << "Z\"/>";
  svg << "<text class=\"end\" x=\"" << Num{p.left + p.width - 8} << "\" y=\"" << Num{top + 16}
      << "\">" << format("%llu half-waves counted", static_cast<unsigned long long>(total))
      << "</text>";
}

// ---- A page ----

std::array<std::size_t, 3> state_counts(const std::vector<ReportBlock>& blocks) {
  std::array<std::size_t, 3> n{};
  for (const ReportBlock& b : blocks) ++n[static_cast<std::size_t>(b.state) % 3];
  return n;
}

// The span the time charts show: the transmission's, or what the data covers when that is
// not usable.
std::pair<double, double> time_span(const ReportPage& page) {
  double lo = page.start_seconds;
  double hi = page.end_seconds;
  // Also taken when the end is not after the start. With an unknown start, points from 2 to 5 s
  // and a block ending at 6 s give 2 to 6.
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) {
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    const auto take = [&](double t) {
      if (std::isfinite(t)) lo = std::min(lo, t), hi = std::max(hi, t);
    };
    for (const ReportPoint& p : page.series) take(p.seconds);
    for (const ReportBlock& b : page.blocks) take(b.start_seconds), take(b.end_seconds);
    // Nothing finite was found; the widening below turns this into a millisecond from zero.
    if (!(lo <= hi)) lo = hi = 0;
  }
  lo = std::clamp(lo, 0.0, kValueLimit);
  hi = std::clamp(hi, lo, kValueLimit);
  // Keeps hi above lo, without which Plot::map would divide by zero.
  if (hi - lo < 1e-3) hi = lo + 1e-3;
  return {lo, hi};
}

// The span of a page as its title gives it.
std::string span_words(double t0, double t1) {
  if (t1 >= 600) return ", " + clock_label(t0, t1 >= 3600) + " to " + clock_label(t1, t1 >= 3600);
  return format(", %.1f s to %.1f s", t0, t1);
}

// The lines under the title: the line of what was heard, the recording and the files
// written of it.
void draw_names(Svg& svg, const ReportPage& page, std::string_view summary) {
  if (!summary.empty()) {
    svg << "<text class=\"summary\" x=\"" << Num{kPlotLeft} << "\" y=\"50\">"
        << Text{summary, kSummaryCodePoints} << "</text>";
  }
  svg << "<text class=\"names\" x=\"" << Num{kPlotLeft} << "\" y=\"68\">Recording: "
      << "<tspan class=\"recording\">" << Text{page.recording, kRecordingCodePoints}
      << "</tspan></text>";
  svg << "<text class=\"names\" x=\"" << Num{kPlotLeft} << "\" y=\"84\">Outputs: ";
  for (std::size_t k = 0; k < page.outputs.size(); ++k) {
    svg << (k > 0 ? ", " : "") << "<tspan class=\"output\">"
        << Text{page.outputs[k], kOutputCodePoints} << "</tspan>";
  }
  if (page.outputs.empty()) svg << (page.nothing_heard ? "none" : "none written");
  svg << "</text>";
}

// The level of the part of the recording shown, the axis capped at 0 dBFS or just above the
// highest level.
Plot level_plot(const ReportPage& page, const Axis& time) {
  Plot level{kPlotLeft, kLevelTop, kPlotWidth, kChartHeight, time, {}};
  const auto [lo, hi] = finite_range(page.series, &ReportPoint::level_dbfs, -200, 20);
  level.y = value_axis(lo, hi, 6, value_axis(-60, 0, 6, {}));
  cap_top(level.y, std::max(0.0, std::ceil(hi + 0.5)));
  return level;
}

void draw_quiet_page(Svg& svg, const ReportPage& page, std::size_t index, double top) {
  svg << "<g class=\"page\" id=\"nothing-heard-" << format("%zu", index + 1)
      << "\" data-kind=\"none\" transform=\"translate(0 " << Num{top} << ")\">";
  const auto [t0, t1] = time_span(page);
  svg << "<text class=\"title\" x=\"" << Num{kPlotLeft} << "\" y=\"30\">Nothing heard in "
      << Text{page.recording, kModelCodePoints} << span_words(t0, t1) << "</text>";
  draw_names(svg, page,
             page.summary.empty()
                 ? "No transmission heard; below, the peak level along the whole recording"
                 : std::string_view(page.summary));
  const TimeAxis time = time_axis(t0, t1);
  const Plot level = level_plot(page, time.axis);
  draw_frame(svg, level, "Level (dBFS)", time.title, "dBFS", false);
  draw_series(svg, level, page.series, &ReportPoint::level_dbfs);
  svg << "</g>";
}

void draw_page(Svg& svg, const ReportPage& page, std::size_t index, std::size_t count, double top) {
  const bool qam = page.kind == LineKind::kQam;
  svg << "<g class=\"page\" id=\"transmission-" << format("%zu", index + 1) << "\" data-kind=\""
      << (qam ? "QAM" : "FSK") << "\" transform=\"translate(0 " << Num{top} << ")\">";
  const auto [t0, t1] = time_span(page);
  svg << "<text class=\"title\" x=\"" << Num{kPlotLeft} << "\" y=\"30\">"
      << format("Transmission %zu of %zu: %s, model ", index + 1, count, qam ? "QAM" : "FSK")
      << Text{page.model.empty() ? "unknown" : page.model, kModelCodePoints} << span_words(t0, t1)
      << "</text>";
  draw_names(svg, page, page.summary);
  // Legend: the block colours with their counts.
  const auto counts = state_counts(page.blocks);
  double x = kPlotLeft;
  for (int s = 0; s < 3; ++s) {
    svg << "<rect class=\"key " << kStateNames[s] << "\" x=\"" << Num{x}
        << "\" y=\"96\" width=\"12\" height=\"12\" fill=\""
        << (s == 0   ? "#009E73"
            : s == 1 ? "#E69F00"
                     : "#D55E00")
        << "\"/>";
    svg << "<text x=\"" << Num{x + 17} << "\" y=\"106\" style=\"font-size:12px\">"
        << format("%zu %s", counts[static_cast<std::size_t>(s)], kStateNames[s].data())
        << "</text>";
    x += 130;
  }
  svg << "<text class=\"summary\" x=\"" << Num{x} << "\" y=\"106\">"
      << "shaded across the charts: where blocks came through repaired or bad</text>";

  const TimeAxis time = time_axis(t0, t1);
  const Plot level = level_plot(page, time.axis);
  Plot snr = level;
  snr.top = kSnrTop;
  Plot clock = level;
  clock.top = kClockTop;
  Plot lane = level;
  lane.top = kLaneTop;
  lane.height = kLaneHeight;

  const auto [snr_lo, snr_hi] = finite_range(page.series, &ReportPoint::snr_db, -60, kSnrShownDb);
  snr.y = value_axis(std::min(snr_lo, 0.0), snr_hi, 6, value_axis(0, 40, 6, {}));
  // Room above the top tick, so that a line held there is not lost in the frame.
  snr.y.hi += (snr.y.hi - snr.y.lo) * 0.05;
  const auto [ppm_lo, ppm_hi] = finite_range(page.series, &ReportPoint::clock_ppm, -1e5, 1e5);
  clock.y = value_axis(ppm_lo, ppm_hi, 10, value_axis(-10, 10, 10, {}));

  draw_bands(svg, level, page.blocks, BlockState::kRepaired, kLevelTop, kClockTop + kChartHeight);
  draw_bands(svg, level, page.blocks, BlockState::kBad, kLevelTop, kClockTop + kChartHeight);
  draw_frame(svg, level, "Level (dBFS)", "", "dBFS", false);
  draw_series(svg, level, page.series, &ReportPoint::level_dbfs);
  const double bin_seconds = (t1 - t0) * snr_bin_pixels(snr) / kPlotWidth;
  const std::string snr_title = format(
      "Estimated signal to noise ratio (dB), median of each %.*f s; above %.0f dB drawn at %.0f",
      bin_seconds < 10 ? 1 : 0, bin_seconds, kSnrShownDb, kSnrShownDb);
  draw_frame(svg, snr, snr_title, "", "dB", false);
  draw_medians(svg, snr, page.series, &ReportPoint::snr_db, kSnrShownDb);
  draw_block_lane(svg, lane, page.blocks);
  draw_frame(svg, clock, "Clock offset against the line (ppm)", time.title, "ppm", true);
  draw_series(svg, clock, page.series, &ReportPoint::clock_ppm);

  if (qam) {
    draw_constellation(svg, page, kBottomTop);
  } else {
    draw_histogram(svg, page, kBottomTop);
  }
  svg << "</g>";
}

double page_height(const ReportPage& page) {
  return page.nothing_heard ? kQuietPageHeight : kPageHeight;
}

}  // namespace

std::string render_report_svg(std::span<const ReportPage> pages) {
  double height = pages.empty() ? 80 : 0;
  std::size_t transmissions = 0;
  for (const ReportPage& page : pages) {
    height += page_height(page);
    if (!page.nothing_heard) ++transmissions;
  }
  Svg svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num{kWidth, 0} << "\" height=\""
      << Num{height, 0} << "\" viewBox=\"0 0 " << Num{kWidth, 0} << " " << Num{height, 0}
      << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n"
      << "<title>tavik_fw_listen report</title>\n"
      << "<style>" << kStyle << "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  if (pages.empty()) {
    svg << "<text class=\"title\" x=\"" << Num{kPlotLeft} << "\" y=\"45\">Nothing heard</text>\n";
  }
  double top = 0;
  std::size_t transmission = 0;
  std::size_t quiet = 0;
  for (const ReportPage& page : pages) {
    if (top > 0) {
      svg << "<path class=\"separator\" d=\"M20 " << Num{top} << "H" << Num{kWidth - 20}
          << "\"/>\n";
    }
    if (page.nothing_heard) {
      draw_quiet_page(svg, page, quiet++, top);
    } else {
      draw_page(svg, page, transmission++, transmissions, top);
    }
    svg << "\n";
    top += page_height(page);
  }
  svg << "</svg>\n";
  return svg.take();
}

}  // namespace tavik::listen
