// tavik_fw_listen --report on damaged recordings, read back through libxml2: one page per
// transmission of the run, one mark per block, bad exactly where the decoder's lines report
// a block, good elsewhere; nothing that runs; the name kept as the other outputs are. And its
// status line: drawn and cleared on a terminal, absent on a pipe or with -q.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "signal/line_format.h"
#include "tests/listen_support.h"
#include "tests/svg_reading.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;
using test::TempDir;

constexpr int kRate = 44100;
// Small enough to be quick, the smallest the encoder takes.
constexpr std::size_t kImageBytes = 64 * kBlockBytes;
constexpr std::size_t kImageBlocks = kImageBytes / kBlockBytes;

// ---- Recordings ----

// The encoder's signal of the test image for device, as audio.
Audio line_of(const char* device) {
  return test::audio_of_wav(test::encoded_wav(test::base_image(kImageBytes), device));
}

// 70 ms of silence from share of the way through: the blocks it falls on are lost.
Audio with_drop_out(Audio audio, double share) {
  const auto channels = static_cast<std::size_t>(audio.channel_count);
  const std::size_t frames = audio.samples.size() / channels;
  const auto first = static_cast<std::size_t>(share * static_cast<double>(frames));
  const std::size_t length = kRate * 70 / 1000;
  std::fill_n(audio.samples.begin() + static_cast<std::ptrdiff_t>(first * channels),
              length * channels, 0.0f);
  return audio;
}

// a, a second of silence, then b.
Audio session(const Audio& a, const Audio& b) {
  Audio s = a;
  s.samples.resize(s.samples.size() + static_cast<std::size_t>(kRate * a.channel_count), 0.0f);
  s.samples.insert(s.samples.end(), b.samples.begin(), b.samples.end());
  return s;
}

void write_wav(const std::filesystem::path& path, const Audio& audio) {
  test::write_audio(path, audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

const Audio& qam_damaged() {
  static const Audio a = with_drop_out(line_of("Trell"), 0.6);
  return a;
}
const Audio& fsk_damaged() {
  static const Audio a = with_drop_out(line_of("Kadrel"), 0.4);
  return a;
}

// ---- Reading the report back ----

using test::attribute;
using test::Doc;
using test::select;

Doc parse(const std::string& svg) { return test::parse_svg(svg); }

// The blocks the decoder's lines of one transmission report, by the mark's id ("0x2b").
std::set<std::string> reported_bad(const std::string& lines) {
  static const std::regex block(
      "(?:Bad CRC [0-9a-f]+ != [0-9a-f]+ in block|Bad sum [0-9a-f]+ != [0-9a-f]+ in block|"
      "Short block|Bad fill block) (0x[0-9a-f]+)");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), block);
       it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1].str());
  return ids;
}

// Standard output in the pieces of each transmission: its Heard line and the lines after it.
std::vector<std::string> transmissions_of(const std::string& out) {
  std::vector<std::string> parts;
  for (const std::string& line : test::lines_of(out)) {
    if (line.rfind("Heard ", 0) == 0) parts.emplace_back();
    if (!parts.empty()) parts.back() += line;
  }
  return parts;
}

// A page's marks: id to state.
std::map<std::string, std::string> marks_of(xmlDoc* doc, xmlNode* page) {
  std::map<std::string, std::string> marks;
  for (xmlNode* mark : select(doc, ".//*[@data-block]", page)) {
    std::string cls = attribute(mark, "class");
    EXPECT_EQ(cls.rfind("block ", 0), 0u) << cls;
    EXPECT_TRUE(marks.emplace(attribute(mark, "data-block"), cls.substr(6)).second);
  }
  return marks;
}

// What the page of an image of kImageBlocks must show: the header is sequence 0, each block
// one frame after it; the blocks the lines report are bad, the others good.
std::map<std::string, std::string> expected_marks(const std::string& lines) {
  const std::set<std::string> bad = reported_bad(lines);
  std::map<std::string, std::string> marks;
  for (std::size_t k = 1; k <= kImageBlocks; ++k) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%zx", k);
    marks[id] = bad.count(id) != 0 ? "bad" : "good";
  }
  return marks;
}

struct Reported {
  test::RunResult run;
  std::string svg;
};

Reported listen_with_report(const std::vector<std::pair<std::string, Audio>>& recordings,
                            const TempDir& dir) {
  std::vector<std::string> args = {"-o", "out", "--report", "r.svg"};
  for (const auto& [name, audio] : recordings) {
    write_wav(dir / name, audio);
    args.push_back(name);
  }
  Reported r{test::run_listener(args, dir.path()), ""};
  if (std::filesystem::exists(dir / "r.svg")) r.svg = test::read_text(dir / "r.svg");
  return r;
}

// One run over several recordings, two transmissions in the first: a page each, in order,
// each with the marks its own lines call for.
TEST(ListenReportRun, OnePagePerTransmissionWithEachBlockMarked) {
  const TempDir dir;
  const Reported r = listen_with_report(
      {{"session.wav", session(line_of("Trell"), qam_damaged())}, {"fsk.wav", fsk_damaged()}}, dir);
  EXPECT_EQ(r.run.exit_status, 1) << r.run.out;  // the damaged blocks are not recovered
  EXPECT_EQ(r.run.err, "");                      // no status line on a pipe
  const Doc doc = parse(r.svg);
  ASSERT_NE(doc, nullptr) << r.svg.substr(0, 300);
  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  const std::vector<std::string> parts = transmissions_of(r.run.out);
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(parts.size(), 3u) << r.run.out;
  const char* kinds[] = {"QAM", "QAM", "FSK"};
  const char* titles[] = {"Transmission 1 of 3: QAM, model Trell",
                          "Transmission 2 of 3: QAM, model Trell",
                          "Transmission 3 of 3: FSK, model Kadrel"};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(parts[p]);
    EXPECT_EQ(attribute(pages[p], "data-kind"), kinds[p]);
    std::string text;
    for (xmlNode* t : select(doc.get(), ".//s:text", pages[p])) text += test::content(t) + "\n";
    EXPECT_NE(text.find(titles[p]), std::string::npos) << text.substr(0, 200);
    // Under the title, the line the run printed of it.
    EXPECT_NE(text.find(test::lines_of(parts[p])[0].substr(0, 40)), std::string::npos);
    EXPECT_EQ(marks_of(doc.get(), pages[p]), expected_marks(parts[p]));
  }
  // The clean transmission has no bad block, the damaged ones have some.
  EXPECT_TRUE(reported_bad(parts[0]).empty());
  EXPECT_FALSE(reported_bad(parts[1]).empty());
  EXPECT_FALSE(reported_bad(parts[2]).empty());
  EXPECT_TRUE(select(doc.get(), "//*[local-name()='script']").empty());
  EXPECT_TRUE(select(doc.get(), "//@*[starts-with(local-name(), 'on')]").empty());
}

// The bad marks stand where the drop-out is: the page's time line is the recording's.
TEST(ListenReportRun, BadMarksStandAtTheDropOut) {
  const TempDir dir;
  const Reported r = listen_with_report({{"qam.wav", qam_damaged()}}, dir);
  const Doc doc = parse(r.svg);
  ASSERT_NE(doc, nullptr);
  const auto bad = select(doc.get(), "//*[@data-block][contains(@class, 'bad')]");
  const auto good = select(doc.get(), "//*[@data-block][contains(@class, 'good')]");
  ASSERT_FALSE(bad.empty());
  ASSERT_FALSE(good.empty());
  // Marks are drawn left to right in time: every bad one lies between good ones, near 60 %
  // of the good ones' span.
  const auto x_of = [](xmlNode* n) { return std::stod(attribute(n, "x")); };
  double lo = 1e9, hi = -1e9;
  for (xmlNode* g : good) lo = std::min(lo, x_of(g)), hi = std::max(hi, x_of(g));
  for (xmlNode* b : bad) {
    const double share = (x_of(b) - lo) / (hi - lo);
    EXPECT_GT(share, 0.4);
    EXPECT_LT(share, 0.8);
  }
}

// White noise spoils a few blocks that the receiver repairs: those are marked repaired, and
// they come back exact.
struct NoisyLine {
  const char* device;
  float level;  // of the signal, its full scale 1
  float noise;  // the noise's rms
  unsigned seed;
};

void PrintTo(const NoisyLine& c, std::ostream* os) { *os << c.device; }

class ListenReportRepaired : public testing::TestWithParam<NoisyLine> {};

TEST_P(ListenReportRepaired, BlocksAreMarkedAndComeBackExact) {
  const NoisyLine& c = GetParam();
  const TempDir dir;
  Audio noisy = line_of(c.device);
  std::mt19937 random(c.seed);
  std::normal_distribution<float> noise(0.0f, c.noise);
  for (float& x : noisy.samples) x = std::clamp(c.level * x + noise(random), -1.0f, 1.0f);
  const Reported r = listen_with_report({{"noisy.wav", noisy}}, dir);
  const Doc doc = parse(r.svg);
  ASSERT_NE(doc, nullptr);
  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(pages.size(), 1u);
  const std::map<std::string, std::string> marks = marks_of(doc.get(), pages[0]);
  const Bytes image = test::base_image(kImageBytes);
  const Bytes rebuilt = test::read_file(dir / "out.bin");
  ASSERT_EQ(rebuilt.size(), image.size());
  int repaired = 0;
  for (const auto& [id, state] : marks) {
    if (state != "repaired") continue;
    ++repaired;
    const std::size_t at = (std::stoul(id, nullptr, 16) - 1) * kBlockBytes;
    EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(at),
                           image.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes),
                           rebuilt.begin() + static_cast<std::ptrdiff_t>(at)))
        << "block " << id;
  }
  EXPECT_GT(repaired, 0) << r.run.out;
  // The others are as the decoder's lines have them.
  std::map<std::string, std::string> others = marks;
  std::erase_if(others, [](const auto& m) { return m.second == "repaired"; });
  std::map<std::string, std::string> expected = expected_marks(r.run.out);
  std::erase_if(expected, [&](const auto& m) { return others.count(m.first) == 0; });
  EXPECT_EQ(others, expected);
  EXPECT_EQ(marks.size(), kImageBlocks);
}

// QAM about 15 dB above the noise; FSK about 3 dB, where it repairs the blocks whose sum
// fails once the CRC table has come.
INSTANTIATE_TEST_SUITE_P(Noise, ListenReportRepaired,
                         testing::Values(NoisyLine{"Trell", 1.0f, 0.075f, 7},
                                         NoisyLine{"Kadrel", 0.5f, 0.32f, 7}),
                         [](const auto& info) { return std::string(info.param.device); });

// The recording and outputs a page names, as its tspans give them.
std::string recording_of(xmlDoc* doc, xmlNode* page) {
  const auto r = select(doc, ".//s:tspan[@class='recording']", page);
  return r.size() == 1 ? test::content(r[0]) : "(" + std::to_string(r.size()) + " names)";
}

std::vector<std::string> outputs_of(xmlDoc* doc, xmlNode* page) {
  std::vector<std::string> names;
  for (xmlNode* o : select(doc, ".//s:tspan[@class='output']", page))
    names.push_back(test::content(o));
  return names;
}

// Several recordings, two in which nothing was heard (digital silence and white noise): each
// of those gets a page of its own with its level along the whole recording, between the
// pages of the transmissions, and every page names its recording and what was written.
TEST(ListenReportRun, EachRecordingWithNothingHeardHasAPageOfItsLevel) {
  const TempDir dir;
  Audio silence;
  silence.samples.assign(3 * kRate, 0.0f);
  Audio noise;
  noise.channel_count = 2;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (int k = 0; k < 2 * 5 * kRate; ++k) noise.samples.push_back(uniform(random));
  const Reported r = listen_with_report({{"qam.wav", line_of("Trell")},
                                         {"quiet.wav", silence},
                                         {"noise.wav", noise},
                                         {"again.wav", line_of("Trell")}},
                                        dir);
  EXPECT_EQ(r.run.exit_status, 1);
  const Doc doc = parse(r.svg);
  ASSERT_NE(doc, nullptr) << r.svg.substr(0, 300);
  const auto pages = select(doc.get(), "/s:svg/s:g[@class='page']");
  ASSERT_EQ(pages.size(), 4u) << r.run.out;
  const struct {
    const char* kind;
    const char* recording;
    double seconds;  // of the recording, for a page of its level
    double level_lo, level_hi;
  } want[] = {{"QAM", "qam.wav", 0, 0, 0},
              {"none", "quiet.wav", 3, -100, -100},
              {"none", "noise.wav", 5, -12, -10.4},
              {"QAM", "again.wav", 0, 0, 0}};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(want[p].recording);
    EXPECT_EQ(attribute(pages[p], "data-kind"), want[p].kind);
    EXPECT_EQ(recording_of(doc.get(), pages[p]), want[p].recording);
    const std::vector<std::string> outputs = outputs_of(doc.get(), pages[p]);
    if (want[p].seconds > 0) {
      EXPECT_TRUE(outputs.empty());
      const auto charts = select(doc.get(), "./s:g[@class='chart']", pages[p]);
      ASSERT_EQ(charts.size(), 1u);
      const auto lines = select(doc.get(), ".//s:path[@class='line']", pages[p]);
      ASSERT_EQ(lines.size(), 1u);
      const auto points = test::path_points(attribute(lines[0], "d"));
      ASSERT_GT(points.size(), 20u);
      // The time axis ends with the recording, the line reaches it; the level chart spans
      // the level read.
      const auto ticks = select(doc.get(), "./s:text[@class='mid']", charts[0]);
      ASSERT_FALSE(ticks.empty());
      EXPECT_EQ(std::stod(test::content(ticks.back())), want[p].seconds);
      EXPECT_NEAR(points.back().first, std::stod(attribute(ticks.back(), "x")), 2);
      const test::ValueSpan span = test::value_span(doc.get(), charts[0]);
      EXPECT_LE(span.bottom, want[p].level_lo);
      EXPECT_GE(span.top, want[p].level_hi);
      EXPECT_LE(span.top, 0);
    } else {
      // The outputs the page names are the files the run wrote.
      ASSERT_EQ(outputs.size(), 3u);
      for (const std::string& o : outputs) EXPECT_TRUE(std::filesystem::exists(dir / o)) << o;
    }
  }
  EXPECT_NE(outputs_of(doc.get(), pages[0]), outputs_of(doc.get(), pages[3]));
}

// No recording could be read: the report still is a document, and says so.
TEST(ListenReportRun, NothingReadIsStillAReport) {
  const TempDir dir;
  test::write_text(dir / "notes.wav", "not audio");
  const test::RunResult run =
      test::run_listener({"-o", "out", "--report", "r.svg", "notes.wav"}, dir.path());
  EXPECT_EQ(run.exit_status, 1);
  const Doc doc = parse(test::read_text(dir / "r.svg"));
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(select(doc.get(), "//s:g[@class='page']").empty());
  EXPECT_EQ(select(doc.get(), "//s:text[.='Nothing heard']").size(), 1u);
}

// Clean lines through the program: the SNR, which swings far above 50 dB window by window,
// is one flat line at the top of a bounded axis; the level axis ends at or just above full
// scale, where a full-scale FSK line peaks.
class ListenReportClean : public testing::TestWithParam<const char*> {};

TEST_P(ListenReportClean, ReadsAsFlatHighLines) {
  const TempDir dir;
  const Reported r = listen_with_report({{"clean.wav", line_of(GetParam())}}, dir);
  EXPECT_EQ(r.run.exit_status, 0) << r.run.out;
  const Doc doc = parse(r.svg);
  ASSERT_NE(doc, nullptr);
  const auto charts = select(doc.get(), "//s:g[@class='page']/s:g[@class='chart']");
  ASSERT_EQ(charts.size(), 4u);  // level, SNR, clock, constellation or histogram
  const auto lines = select(doc.get(), "//s:path[@class='line']");
  ASSERT_EQ(lines.size(), 3u);

  const test::ValueSpan level = test::value_span(doc.get(), charts[0]);
  double highest_y = 1e9;  // the highest level drawn, in pixels
  for (const auto& [x, y] : test::path_points(attribute(lines[0], "d")))
    highest_y = std::min(highest_y, y);
  EXPECT_GE(level.top, -0.5);
  EXPECT_LE(level.top, 1.5);
  EXPECT_GT(highest_y, level.frame_top);  // the line is below the top, not pressed to it

  const test::ValueSpan snr = test::value_span(doc.get(), charts[1]);
  EXPECT_LE(snr.top, 60);
  EXPECT_NEAR(snr.bottom, 0, 1e-6);
  const auto points = test::path_points(attribute(lines[1], "d"));
  ASSERT_GT(points.size(), 5u);
  // Flat but for the first and last bins, which the lead-in and the end may share.
  const auto [lowest, highest] =
      std::minmax_element(points.begin() + 1, points.end() - 1,
                          [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(lowest->second, highest->second) << attribute(lines[1], "d");
}

INSTANTIATE_TEST_SUITE_P(Lines, ListenReportClean, testing::Values("Trell", "Kadrel"));

// As the other outputs: a file at the name stays unless -f, and is replaced whole with it.
TEST(ListenReportRun, ReplacesAnExistingReportOnlyWithForce) {
  const TempDir dir;
  write_wav(dir / "qam.wav", line_of("Trell"));
  test::write_text(dir / "r.svg", "mine");
  const test::RunResult kept = test::run_listener({"--report", "r.svg", "qam.wav"}, dir.path());
  EXPECT_EQ(kept.exit_status, 1);
  EXPECT_EQ(kept.out, "Output r.svg exists; use -f to replace it\n");
  EXPECT_EQ(test::read_text(dir / "r.svg"), "mine");
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"qam.wav", "r.svg"}));

  const test::RunResult forced =
      test::run_listener({"-f", "--report", "r.svg", "qam.wav"}, dir.path());
  EXPECT_EQ(forced.exit_status, 0) << forced.out;
  const Doc doc = parse(test::read_text(dir / "r.svg"));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc.get(), "//s:g[@class='page']").size(), 1u);
}

// Named as one of the run's own outputs, the report is refused before the run: written last,
// it would take the place of what the run rebuilt.
TEST(ListenReportRun, KeepsAnOutputOfTheRun) {
  const TempDir dir;
  write_wav(dir / "qam.wav", line_of("Trell"));
  const test::RunResult r = test::run_listener({"--report", "qam.txt", "qam.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "tavik_fw_listen: --report qam.txt names one of this run's outputs; give the report "
            "another name\n");
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"qam.wav"}));
}

TEST(ListenReportRun, NeverReplacesARecording) {
  const TempDir dir;
  write_wav(dir / "qam.wav", line_of("Trell"));
  const Bytes recording = test::read_file(dir / "qam.wav");
  const test::RunResult r =
      test::run_listener({"-f", "--report", "qam.wav", "qam.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "tavik_fw_listen: --report qam.wav names one of this run's recordings; give the "
            "report another name\n");
  EXPECT_EQ(test::read_file(dir / "qam.wav"), recording);
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"qam.wav"}));
}

TEST(ListenReportRun, AReportThatCannotBeWrittenFailsTheRun) {
  const TempDir dir;
  write_wav(dir / "qam.wav", line_of("Trell"));
  std::filesystem::create_directory(dir / "r.svg");
  test::RunResult r = test::run_listener({"-f", "--report", "r.svg", "qam.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Cannot write to file r.svg: Is a directory\n"), std::string::npos)
      << r.out;
  // The transmission's own outputs are written all the same.
  EXPECT_TRUE(std::filesystem::exists(dir / "qam.bin"));
  // With the reason the system gives.
  r = test::run_listener({"-f", "--report", "nosuch/r.svg", "qam.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Cannot write to file nosuch/r.svg: No such file or directory\n"),
            std::string::npos)
      << r.out;
}

// ---- The status line ----

// Runs the program with standard error (and output) on a pseudo-terminal; all it wrote.
std::string on_terminal(const std::vector<std::string>& args, const TempDir& dir) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    std::vector<std::string> all = {"tavik_fw_listen"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TAVIK_FW_LISTEN_PATH, argv.data());
    ::_exit(127);
  }
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    got.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return got;
}

TEST(ListenProgressRun, IsDrawnInPlaceAndClearedOnATerminal) {
  const TempDir dir;
  // Long enough for a redraw or two at ten a second.
  write_wav(dir / "fsk.wav", fsk_damaged());
  const std::string shown = on_terminal({"-o", "out", "fsk.wav"}, dir);
  const std::size_t heard = shown.find("Heard FSK");
  ASSERT_NE(heard, std::string::npos) << shown;
  const std::string before = shown.substr(0, heard);
  // Drawn from the line's start, with the position against the length and the blocks.
  EXPECT_EQ(before.rfind("\r", 0), 0u) << before;
  EXPECT_TRUE(std::regex_search(before, std::regex("\r0:[0-9]{2} of 0:[0-9]{2} \\([0-9]+%\\)  "
                                                   "blocks: [0-9]+ good, [0-9]+ repaired, [0-9]+ "
                                                   "bad\x1b\\[K")))
      << before;
  // Cleared before the Heard line; nothing of it after.
  EXPECT_EQ(before.substr(before.size() - 4), "\r\x1b[K");
  EXPECT_EQ(shown.find('\r', heard), shown.find("\r\n", heard));  // only the terminal's CR LF
  EXPECT_EQ(shown.find("blocks:", heard), std::string::npos);
}

TEST(ListenProgressRun, IsNotShownWithQuietOrOnAPipe) {
  const TempDir dir;
  write_wav(dir / "qam.wav", line_of("Trell"));
  const std::string shown = on_terminal({"-q", "-o", "out", "qam.wav"}, dir);
  EXPECT_EQ(shown, "");
  const test::RunResult piped = test::run_listener({"-f", "-o", "out", "qam.wav"}, dir.path());
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace tavik
