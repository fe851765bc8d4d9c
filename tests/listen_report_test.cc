// The SVG report of damaged transmissions, read back through libxml2: it is well-formed SVG,
// every block is one mark of its state, nothing in it runs or reaches outside, text from
// files is escaped, and a long recording still makes a small file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "listen/report_svg.h"
#include "tests/svg_reading.h"

namespace tavik::listen {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Reading the document back ----

using test::attribute;
using test::content;
using test::Doc;
using test::select;

Doc parse(const std::string& svg) { return test::parse_svg(svg); }

// Splits the class attribute at whitespace and keeps the order, since the block test expects
// "block" first and the state second.
std::vector<std::string> class_tokens(xmlNode* node) {
  std::istringstream in(attribute(node, "class"));
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

// ---- Damaged transmissions ----

const char* state_name(BlockState s) {
  // A state other than kGood and kRepaired reads as "bad".
  return s == BlockState::kGood ? "good" : s == BlockState::kRepaired ? "repaired" : "bad";
}

// 60 s from second 10 with a drop-out at 40 s: the level and the SNR dip, the SNR and the
// clock are unknown for a moment, two blocks are bad and one repaired. A QAM page gets
// decided cycles around eight ideal points, an FSK page two peaks of half-wave lengths.
ReportPage damaged(LineKind kind, std::uint32_t first_sequence) {
  ReportPage page;
  page.kind = kind;
  page.model = kind == LineKind::kQam ? "Pello" : "Kadrel";
  page.summary = "Heard something";
  page.start_seconds = 10;
  page.end_seconds = 70;
  // Makes 601 points 0.1 s apart, so the series covers 10 s to 70 s with both ends included.
  for (int k = 0; k <= 600; ++k) {
    const double t = 10 + k * 0.1;
    const bool drop = t > 40 && t < 41.5;
    // The unknown stretch lies inside the drop-out, so the SNR runs 30, 3, unknown, 3, 30. The
    // level stays known at -45 throughout, which is why only the SNR and clock lines get a gap.
    const bool lost = t > 40.4 && t < 41;
    const double snr = lost ? kNaN : drop ? 3 : 30;
    page.series.push_back({t, drop ? -45 : -12.5, snr, lost ? kNaN : 20 + 0.01 * k});
  }
  for (std::uint32_t k = 0; k < 200; ++k) {
    // Blocks last 0.25 s and run from 11 s to 61 s. Block 116 starts at 11 + 116 * 0.25 = 40 s and
    // block 119 at 40.75 s, so the three damaged ones fall in the drop-out and 197 of 200 stay
    // good.
    const double s = 11 + k * 0.25;
    BlockState state = BlockState::kGood;
    if (k == 116 || k == 117) state = BlockState::kBad;
    if (k == 119) state = BlockState::kRepaired;
    page.blocks.push_back({first_sequence + k, s, s + 0.25, state});
  }
  for (int k = 0; k < 5000; ++k) {
    const int symbol = k % 8;
    // The low bit of the symbol picks the amplitude and the upper two bits a quarter turn, as
    // acos(0) is half of pi. Symbol 5 has amplitude 4 and phase 2 * pi / 2, which puts it at about
    // (-4, 0).
    const double amplitude = symbol & 1 ? 4 : 1;
    const double phase = (symbol >> 1) * std::acos(0.0);
    const auto i = static_cast<float>(amplitude * std::cos(phase));
    const auto q = static_cast<float>(amplitude * std::sin(phase));
    if (kind == LineKind::kQam) {
      // The first pair is the received point, the second its ideal one. The offset runs from -0.3
      // to 0.3 in seven steps, and as 7 and 8 share no factor, each of the eight ideal points gets
      // all seven offsets.
      page.add_cycle({i + 0.1f * static_cast<float>(k % 7 - 3), q, i, q});
    } else {
      // Even k gives lengths from 9.2 to 9.6 samples, odd k from 18.4 down to 18.0.
      page.add_half_wave(k % 2 == 0 ? 9.2 + 0.1 * (k % 5) : 18.4 - 0.1 * (k % 5));
    }
  }
  return page;
}

std::string render(const std::vector<ReportPage>& pages) {
  return render_report_svg(std::span<const ReportPage>(pages));
}

TEST(ListenReport, IsAnSvgDocumentWithOnePagePerTransmission) {
  const std::string svg = render({damaged(LineKind::kFsk, 0), damaged(LineKind::kQam, 0x20)});
  const Doc doc = parse(svg);
  ASSERT_NE(doc, nullptr) << svg.substr(0, 400);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "svg");
  ASSERT_NE(root->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "http://www.w3.org/2000/svg");
  for (const char* a : {"width", "height", "viewBox"}) EXPECT_NE(attribute(root, a), "") << a;

  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(attribute(pages[0], "data-kind"), "FSK");
  EXPECT_EQ(attribute(pages[1], "data-kind"), "QAM");
  // Each page names its transmission and labels its charts with their units.
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string text;
    for (xmlNode* t : select(doc.get(), ".//s:text", pages[p])) text += content(t) + "\n";
    EXPECT_NE(text.find("Transmission " + std::to_string(p + 1) + " of 2"), std::string::npos);
    for (const char* unit : {"(s)", "dBFS", "(dB)", "(ppm)", "good", "repaired", "bad"})
      EXPECT_NE(text.find(unit), std::string::npos) << unit;
    EXPECT_NE(text.find(p == 0 ? "Half-wave lengths" : "Constellation"), std::string::npos);
  }
  // The drop-out leaves a gap in the SNR line: it is drawn in two pieces.
  const auto lines = select(doc.get(), ".//s:path[@class='line']", pages[1]);
  ASSERT_EQ(lines.size(), 3u);  // level, SNR, clock
  const std::string snr = attribute(lines[1], "d");
  // A path starts a new piece with the command M, so counting that letter counts the pieces.
  EXPECT_EQ(std::count(snr.begin(), snr.end(), 'M'), 2) << snr.substr(0, 200);
  const std::string level = attribute(lines[0], "d");
  EXPECT_EQ(std::count(level.begin(), level.end(), 'M'), 1);
}

TEST(ListenReport, EachBlockIsOneMarkOfItsState) {
  // The sequence ranges of the two pages overlap: 0 to 199 on the first, 0x20 to 0xe7 on the
  // second. Marks must therefore be looked up within their own page, or shared numbers would look
  // like duplicates.
  const std::vector<ReportPage> pages = {damaged(LineKind::kFsk, 0), damaged(LineKind::kQam, 0x20)};
  const Doc doc = parse(render(pages));
  ASSERT_NE(doc, nullptr);
  const auto page_nodes = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(page_nodes.size(), pages.size());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    std::map<std::string, std::string> want;
    for (const ReportBlock& b : pages[p].blocks) {
      char id[16];
      // The id is lower-case hex without padding, so block 32 is "0x20". The longest,
      // "0xffffffff", takes 11 bytes with its terminator and fits.
      std::snprintf(id, sizeof id, "0x%x", b.sequence);
      want[id] = state_name(b.state);
    }
    std::map<std::string, std::string> got;
    std::map<std::string, int> per_state;
    for (xmlNode* mark : select(doc.get(), ".//*[@data-block]", page_nodes[p])) {
      const auto tokens = class_tokens(mark);
      ASSERT_EQ(tokens.size(), 2u);
      EXPECT_EQ(tokens[0], "block");
      const std::string id = attribute(mark, "data-block");
      // emplace refuses a key it already holds, so a second mark for the same block fails here
      // instead of silently replacing the first.
      EXPECT_TRUE(got.emplace(id, tokens[1]).second) << "two marks for block " << id;
      ++per_state[tokens[1]];
      // The mark says in words what its colour says.
      EXPECT_EQ(content(mark), "Block " + id + ": " + tokens[1]);
    }
    // Comparing whole maps catches a missing mark, an extra one and a wrong state at once.
    EXPECT_EQ(got, want);
    EXPECT_EQ(per_state["bad"], 2);
    EXPECT_EQ(per_state["repaired"], 1);
    EXPECT_EQ(per_state["good"], 197);
    // And nothing else claims to be a block.
    EXPECT_EQ(
        select(doc.get(), ".//*[contains(concat(' ', @class, ' '), ' block ')]", page_nodes[p])
            .size(),
        pages[p].blocks.size());
  }
}

// Nothing that runs, nothing fetched: no script element, no event handler, no link, no
// embedded foreign content.
void expect_self_contained(xmlDoc* doc) {
  // local-name() ignores namespaces, so a forbidden element is found even when it is outside the
  // SVG namespace.
  EXPECT_TRUE(select(doc,
                     "//*[local-name()='script' or local-name()='foreignObject' or "
                     "local-name()='image' or local-name()='a' or local-name()='use']")
                  .empty());
  EXPECT_TRUE(select(doc, "//@*[starts-with(local-name(), 'on')]").empty());
  EXPECT_TRUE(select(doc, "//@*[local-name()='href' or local-name()='src']").empty());
  // The namespace address on the root contains "://" too, but XPath does not count namespace
  // declarations as attributes, so it does not trip this check.
  EXPECT_TRUE(select(doc, "//@*[contains(., 'url(') or contains(., '://')]").empty());
  // Style rules are element text, which the attribute queries above do not see, so they are
  // searched separately.
  for (xmlNode* style : select(doc, "//s:style")) {
    const std::string css = content(style);
    EXPECT_EQ(css.find("url("), std::string::npos);
    EXPECT_EQ(css.find("@import"), std::string::npos);
  }
}

TEST(ListenReport, IsSelfContained) {
  const Doc doc = parse(render({damaged(LineKind::kFsk, 0), damaged(LineKind::kQam, 0)}));
  ASSERT_NE(doc, nullptr);
  expect_self_contained(doc.get());
}

struct HostileName {
  const char* name;
  // A std::string rather than a C string, because one case holds a zero byte in the middle.
  std::string model;
  std::string shown;  // what the title must hold in its place
};

// GoogleTest calls this to print a parameter, so its messages show the short case name instead of
// the raw contents.
void PrintTo(const HostileName& c, std::ostream* os) { *os << c.name; }

class ListenReportText : public testing::TestWithParam<HostileName> {};

TEST_P(ListenReportText, IsEscapedAndStaysText) {
  const HostileName& c = GetParam();
  ReportPage page = damaged(LineKind::kQam, 0);
  page.model = c.model;
  page.summary = c.model;
  const std::string svg = render({page});
  const Doc doc = parse(svg);
  ASSERT_NE(doc, nullptr) << svg.substr(0, 600);
  expect_self_contained(doc.get());
  const auto titles = select(doc.get(), "//s:text[@class='title']");
  ASSERT_EQ(titles.size(), 1u);
  // Matching from "model " to ", 10.0 s" pins both ends of the name, so nothing may be lost or
  // added around it. The 10.0 is the start second set by damaged().
  EXPECT_NE(content(titles[0]).find("model " + c.shown + ", 10.0 s"), std::string::npos)
      << content(titles[0]);
  const auto summaries = select(doc.get(), "//s:text[@class='summary']");
  ASSERT_FALSE(summaries.empty());
  // Compares at most 60 bytes. In the "long" case these are the 60 letters x before the ellipsis,
  // so the check does not depend on where or whether the summary is shortened.
  const std::size_t prefix = std::min<std::size_t>(c.shown.size(), 60);
  EXPECT_EQ(content(summaries[0]).substr(0, prefix), c.shown.substr(0, prefix));
}

// Expected replacements: bytes 0x00, 0x01 and 0x1f, which XML cannot hold, become U+FFFD, while
// 0x7f stays and tab and newline turn into spaces. Broken UTF-8 gives one U+FFFD per byte, so the
// encoded surrogate ED A0 80 gives three. The explicit length 6 keeps the zero byte, which would
// otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Models, ListenReportText,
    testing::Values(
        HostileName{"markup", "</text><script>alert(1)</script><text>",
                    "</text><script>alert(1)</script><text>"},
        HostileName{"entities", "A&B \"q\" 'a' &amp; ]]> <!--", "A&B \"q\" 'a' &amp; ]]> <!--"},
        HostileName{"control_bytes", std::string("a\0b\x01\x1f\x7f", 6) + "\tc\nd",
                    "a\uFFFDb\uFFFD\uFFFD\x7f c d"},
        HostileName{"broken_utf8", "\xff\xfe x \xc0\xaf \xed\xa0\x80 \xe2\x82",
                    "\uFFFD\uFFFD x \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD"},
        HostileName{"utf8_kept", "Tavik \u00e9\u4e2d\U0001F4FB", "Tavik \u00e9\u4e2d\U0001F4FB"},
        HostileName{"long", std::string(200, 'x'), std::string(60, 'x') + "\u2026"}),
    [](const testing::TestParamInfo<HostileName>& info) { return info.param.name; });

// Values a receiver may hand over in a bad moment: they change nothing in the structure and
// never show up as numbers the SVG cannot hold.
struct OddCase {
  const char* name;
  void (*spoil)(ReportPage&);
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class ListenReportOddValues : public testing::TestWithParam<OddCase> {};

TEST_P(ListenReportOddValues, StillMakeAWellFormedPage) {
  for (LineKind kind : {LineKind::kFsk, LineKind::kQam}) {
    // The page is built anew for each kind because spoil changes it in place; swapping the span a
    // second time, for instance, would put it right again.
    ReportPage page = damaged(kind, 0);
    GetParam().spoil(page);
    const std::string svg = render({page});
    const Doc doc = parse(svg);
    ASSERT_NE(doc, nullptr);
    // A block keeps its mark even when its times are unusable, so the count must not drop.
    EXPECT_EQ(select(doc.get(), "//*[@data-block]").size(), page.blocks.size());
    // A non-letter is required on both sides, so words that merely contain "nan" or "inf" do not
    // match.
    static const std::regex not_a_number("[^a-z](nan|inf)[^a-z]", std::regex::icase);
    static const std::regex exponent("[0-9]e[-+][0-9]");
    EXPECT_FALSE(std::regex_search(svg, not_a_number));
    EXPECT_FALSE(std::regex_search(svg, exponent));
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, ListenReportOddValues,
    testing::Values(
        OddCase{"no_span", [](ReportPage& p) { p.start_seconds = p.end_seconds = kNaN; }},
        OddCase{"reversed_span", [](ReportPage& p) { std::swap(p.start_seconds, p.end_seconds); }},
        OddCase{"empty",
                [](ReportPage& p) {
                  p.series.clear();
                  p.cycles.clear();
                  p.half_waves = {};
                }},
        OddCase{"all_unknown",
                [](ReportPage& p) {
                  for (ReportPoint& q : p.series) q = {kNaN, kNaN, kNaN, kNaN};
                }},
        OddCase{"huge_values",
                [](ReportPage& p) {
                  p.series[3] = {1e300, -1e300, kInf, -kInf};
                  p.series[4].level_dbfs = 1e300;
                  p.cycles.push_back({1e30f, -1e30f, 1e30f, 0});
                  // This is the largest 64-bit count, so adding any other filled bin to it in
                  // integers wraps round to a small number.
                  p.half_waves[5] = ~std::uint64_t{0};
                }},
        OddCase{"blocks_outside",
                [](ReportPage& p) {
                  p.blocks[0].start_seconds = -1e300;
                  p.blocks[1].end_seconds = kNaN;
                  // Starts at 1e300 and ends at minus infinity, so it lies far outside the page
                  // and also runs backwards.
                  p.blocks[2] = {0xffffffff, 1e300, -kInf, BlockState::kBad};
                }}),
    [](const testing::TestParamInfo<OddCase>& info) { return info.param.name; });

TEST(ListenReport, NoTransmissionIsStillADocument) {
  const Doc doc = parse(render({}));
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(select(doc.get(), "//s:g[@class='page']").empty());
}

// The lines under each title name the recording and the files written of it, escaped as any
// text from outside.
TEST(ListenReport, EachPageNamesItsRecordingAndOutputs) {
  ReportPage written = damaged(LineKind::kQam, 0);
  written.recording = "takes/a <&> b.wav";
  written.outputs = {"out/a.txt", "out/a.fw", "out/a.bin"};
  ReportPage failed = damaged(LineKind::kFsk, 0);
  failed.recording = "standard input";
  ReportPage quiet;
  quiet.nothing_heard = true;
  quiet.recording = "silence.flac";
  const Doc doc = parse(render({written, failed, quiet}));
  ASSERT_NE(doc, nullptr);
  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(pages.size(), 3u);
  const struct {
    const char* recording;
    std::vector<std::string> outputs;
    const char* outputs_line;
  } want[] = {{"takes/a <&> b.wav", written.outputs, "Outputs: out/a.txt, out/a.fw, out/a.bin"},
              {"standard input", {}, "Outputs: none written"},
              {"silence.flac", {}, "Outputs: none"}};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    const auto recording = select(doc.get(), ".//s:tspan[@class='recording']", pages[p]);
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_EQ(content(recording[0]), want[p].recording);
    std::vector<std::string> outputs;
    for (xmlNode* o : select(doc.get(), ".//s:tspan[@class='output']", pages[p]))
      outputs.push_back(content(o));
    EXPECT_EQ(outputs, want[p].outputs);
    const auto lines = select(doc.get(), ".//s:text[@class='names']", pages[p]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(content(lines[0]), std::string("Recording: ") + want[p].recording);
    EXPECT_EQ(content(lines[1]), want[p].outputs_line);
  }
}

// A recording in which nothing was heard: a page of its own with the level along it and no
// other chart, and the transmissions numbered among themselves.
TEST(ListenReport, NothingHeardHasAPageWithItsLevelAlone) {
  ReportPage quiet;
  quiet.nothing_heard = true;
  quiet.recording = "noise.wav";
  quiet.start_seconds = 0;
  quiet.end_seconds = 300;
  for (int k = 0; k < 3000; ++k) quiet.series.push_back({k * 0.1, -8.0 - k % 5, kNaN, kNaN});
  const Doc doc = parse(render({quiet, damaged(LineKind::kFsk, 0), quiet}));
  ASSERT_NE(doc, nullptr);
  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(attribute(pages[0], "data-kind"), "none");
  EXPECT_EQ(attribute(pages[1], "data-kind"), "FSK");
  EXPECT_EQ(attribute(pages[2], "data-kind"), "none");
  // Ids stay unique.
  EXPECT_NE(attribute(pages[0], "id"), attribute(pages[2], "id"));
  const auto title = [&](std::size_t p) {
    return content(select(doc.get(), ".//s:text[@class='title']", pages[p]).at(0));
  };
  EXPECT_EQ(title(0), "Nothing heard in noise.wav, 0.0 s to 300.0 s");
  EXPECT_EQ(title(1).rfind("Transmission 1 of 1: FSK", 0), 0u) << title(1);
  for (std::size_t p : {0u, 2u}) {
    SCOPED_TRACE(p);
    const auto charts = select(doc.get(), "./s:g[@class='chart']", pages[p]);
    ASSERT_EQ(charts.size(), 1u);
    EXPECT_EQ(content(select(doc.get(), "./s:text[@class='chart-title']", charts[0]).at(0)),
              "Level (dBFS)");
    EXPECT_TRUE(select(doc.get(), ".//*[@data-block]", pages[p]).empty());
    // The line runs along the whole recording, within the level's span.
    const auto lines = select(doc.get(), ".//s:path[@class='line']", pages[p]);
    ASSERT_EQ(lines.size(), 1u);
    const auto points = test::path_points(attribute(lines[0], "d"));
    ASSERT_GT(points.size(), 100u);
    const auto frame = select(doc.get(), "./s:rect[@class='frame']", charts[0]).at(0);
    const double left = std::stod(attribute(frame, "x"));
    const double right = left + std::stod(attribute(frame, "width"));
    EXPECT_NEAR(points.front().first, left, 2);
    EXPECT_NEAR(points.back().first, right, 2);
    const test::ValueSpan span = test::value_span(doc.get(), charts[0]);
    EXPECT_LE(span.bottom, -12);
    EXPECT_GE(span.top, -8);
    EXPECT_LE(span.top, 0);
  }
  // The quiet pages take less room than a transmission's.
  const auto offset = [&](std::size_t p) {
    const std::string t = attribute(pages[p], "transform");
    return std::stod(t.substr(t.find(' ') + 1));
  };
  EXPECT_LT(offset(1) - offset(0), (offset(2) - offset(1)) / 2);
}

// On a clean line every dot falls on its ideal point: the marks are drawn first, so the dots
// lie over them.
TEST(ListenReport, ConstellationMarksLieUnderTheDots) {
  ReportPage page;
  page.kind = LineKind::kQam;
  for (int k = 0; k < 800; ++k) {
    const float i = k % 2 == 0 ? 1.0f : -1.0f;
    const float q = k % 4 < 2 ? 1.0f : -1.0f;
    page.add_cycle({i, q, i, q});
  }
  const Doc doc = parse(render({page}));
  ASSERT_NE(doc, nullptr);
  const auto marks = select(doc.get(), "//s:path[@class='ideal']");
  ASSERT_EQ(marks.size(), 1u);
  const std::string d = attribute(marks[0], "d");
  EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 8);                   // two strokes each
  EXPECT_EQ(select(doc.get(), "//s:path[@class='dots']").size(), 5u);  // four symbols, others
  EXPECT_TRUE(
      select(doc.get(), "//s:path[@class='ideal']/preceding::s:path[@class='dots']").empty());
}

// A chart's value span on a page of the given series: SNR as the second chart, level the first.
test::ValueSpan chart_span(const std::vector<ReportPoint>& series, std::size_t chart,
                           std::vector<std::pair<double, double>>* line = nullptr) {
  ReportPage page = damaged(LineKind::kFsk, 0);
  page.series = series;
  const Doc doc = parse(render({page}));
  if (doc == nullptr) return {};
  const auto charts = select(doc.get(), "//s:g[@class='chart']");
  if (charts.size() <= chart) return {};
  if (line != nullptr) {
    const auto lines = select(doc.get(), "//s:path[@class='line']");
    *line = test::path_points(attribute(lines.at(chart), "d"));
  }
  return test::value_span(doc.get(), charts[chart]);
}

// A clean line's SNR swings from 55 to 99 dB window by window: it is drawn as a flat line at
// the top of a bounded axis. A noisy one keeps a scale that shows it.
TEST(ListenReport, TheSnrOfACleanLineIsAFlatLineOnABoundedAxis) {
  const struct {
    const char* name;
    double lo, hi;  // the SNR alternates between these
    double top_at_most;
    bool flat;
  } cases[] = {
      {"clean", 55, 99, 55, true}, {"digital", 99, 99, 55, true}, {"noisy", 12, 18, 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReportPoint> series;
    for (int k = 0; k <= 600; ++k)
      series.push_back({10 + k * 0.1, -3, k % 3 == 0 ? c.lo : c.hi, 0});
    std::vector<std::pair<double, double>> line;
    const test::ValueSpan span = chart_span(series, 1, &line);
    EXPECT_LE(span.top, c.top_at_most);
    EXPECT_GE(span.top, std::min(c.hi, 50.0));
    EXPECT_NEAR(span.bottom, 0, 1e-6);
    ASSERT_GT(line.size(), 50u);
    // Binned: far fewer points than windows, and for a clean line all at one height, inside
    // the frame.
    EXPECT_LT(line.size(), 200u);
    const auto [lowest, highest] = std::minmax_element(
        line.begin(), line.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (c.flat) {
      EXPECT_EQ(lowest->second, highest->second);
      EXPECT_GT(lowest->second, span.frame_top + 1);
    }
  }
}

// The level axis tops at 0 dBFS, or just above the highest level when a peak passes full
// scale (a resampled full-scale FSK line does).
TEST(ListenReport, TheLevelAxisTopsAtOrJustAboveFullScale) {
  const struct {
    double highest;
    double top_at_least, top_at_most;
  } cases[] = {{-12.5, 0, 0}, {-0.3, 0, 1}, {0, 0, 1}, {0.4, 0.4, 1.5}, {3.2, 3.2, 4.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highest);
    std::vector<ReportPoint> series;
    for (int k = 0; k <= 600; ++k)
      series.push_back({10 + k * 0.1, k % 50 == 0 ? c.highest : c.highest - 1, 30, 0});
    series[300].level_dbfs = -100;  // a drop-out
    const test::ValueSpan span = chart_span(series, 0);
    EXPECT_GE(span.top, c.top_at_least - 1e-6);
    EXPECT_LE(span.top, c.top_at_most + 1e-6);
    EXPECT_LE(span.bottom, -100);
  }
}

// Four hours at ten points a second with a single deep dip, a million cycles offered: the
// file stays small, and thinning the line keeps the dip.
TEST(ListenReport, ALongRecordingStaysSmallAndKeepsItsDips) {
  ReportPage page = damaged(LineKind::kQam, 0);
  page.start_seconds = 0;
  page.end_seconds = 4 * 3600;
  page.series.clear();
  // Gives 144,000 points, which leaves less than two bytes for each under the size limit below, so
  // the line has to be thinned. The dip is the single point at 7777.7 s; its neighbours lie
  // between -12 and -13.
  for (int k = 0; k < 4 * 3600 * 10; ++k)
    page.series.push_back({k * 0.1, k == 77777 ? -80 : -12 - 0.5 * (k % 3), 30, 1});
  for (int k = 0; k < 1'000'000; ++k) page.add_cycle({1, 0, 1, 0});
  const std::string svg = render({page});
  EXPECT_LT(svg.size(), 250'000u) << svg.size();

  const Doc doc = parse(svg);
  ASSERT_NE(doc, nullptr);
  const auto lines = select(doc.get(), "//s:path[@class='line']");
  const auto frames = select(doc.get(), "//s:rect[@class='frame']");
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(frames.empty());
  // The level axis ends on -80 below, so the dip reaches the bottom of the level chart.
  const double bottom =
      std::stod(attribute(frames[0], "y")) + std::stod(attribute(frames[0], "height"));
  std::istringstream d(attribute(lines[0], "d"));
  double lowest = 0;
  // Reads the path as one command letter followed by an x and a y. In SVG y grows downwards, so
  // the lowest point drawn is the one with the largest y.
  for (char op; d >> op;) {
    double x = 0, y = 0;
    d >> x >> y;
    lowest = std::max(lowest, y);
  }
  EXPECT_NEAR(lowest, bottom, 0.05);
}

TEST(ListenReportPage, KeepsABoundedSampleSpreadOverTheCycles) {
  ReportPage page;
  constexpr int kOffered = 1'000'000;
  // Each cycle carries its own index in i, so the kept values show which cycles were sampled. A
  // float holds whole numbers exactly up to 2^24, so the differences compared below are exact.
  for (int k = 0; k < kOffered; ++k) page.add_cycle({static_cast<float>(k), 0, 0, 0});
  EXPECT_EQ(page.cycles_offered(), static_cast<std::uint64_t>(kOffered));
  EXPECT_LE(page.cycles.size(), kReportCycleCap);
  EXPECT_GE(page.cycles.size(), kReportCycleCap / 2);
  // Evenly spaced from the first to near the last.
  EXPECT_EQ(page.cycles.front().i, 0);
  // Allows the last kept cycle to lie up to two average spacings before the end. With 4,000 kept,
  // the spacing is 250 and the last index must exceed 999,500.
  EXPECT_GT(page.cycles.back().i,
            kOffered - 2.0 * kOffered / static_cast<double>(page.cycles.size()));
  const float step = page.cycles[1].i - page.cycles[0].i;
  for (std::size_t k = 1; k < page.cycles.size(); ++k)
    ASSERT_EQ(page.cycles[k].i - page.cycles[k - 1].i, step) << k;
}

TEST(ListenReportPage, CountsHalfWavesInQuarterSampleBins) {
  // The bin is the length times four, rounded down: 9.19 gives 36.76 and so bin 36. Bin 119 also
  // takes whatever is longer, infinity included. A negative length must be refused before
  // rounding, since -0.1 * 4 cut to a whole number would land in bin 0.
  const struct {
    double samples;
    int bin;  // -1: not counted
  } cases[] = {{0, 0},    {0.24, 0},    {0.25, 1},  {9.19, 36}, {29.99, 119},
               {30, 119}, {1e300, 119}, {-0.1, -1}, {kNaN, -1}, {kInf, 119}};
  for (const auto& c : cases) {
    ReportPage page;
    page.add_half_wave(c.samples);
    std::uint64_t total = 0;
    // The sum over the bins shows that nothing was counted elsewhere as well, which looking at the
    // expected bin alone would miss.
    for (std::uint64_t n : page.half_waves) total += n;
    if (c.bin < 0) {
      EXPECT_EQ(total, 0u) << c.samples;
    } else {
      EXPECT_EQ(total, 1u) << c.samples;
      EXPECT_EQ(page.half_waves[static_cast<std::size_t>(c.bin)], 1u) << c.samples;
    }
  }
}

}  // namespace
}  // namespace tavik::listen
