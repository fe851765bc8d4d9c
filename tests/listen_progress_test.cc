// The status line on a terminal, written to a memory stream with a clock the test moves:
// what it says, how often it is redrawn, that it is erased, and silence when disabled.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "listen/progress.h"

namespace tavik::listen {
namespace {

// A memory stream and the clock the Progress under test reads.
class ProgressTest : public testing::Test {
 protected:
  // Opened in the body, once the member initialisers have run, so that none of them can reset what
  // the stream stores in buf_ and size_.
  ProgressTest() { out_ = open_memstream(&buf_, &size_); }
  ~ProgressTest() override {
    // Closing still updates buf_, so the buffer, which is the caller's to free, goes second.
    std::fclose(out_);
    std::free(buf_);
  }

  // What was written since the last call.
  std::string written() {
    // buf_ and size_ are current only after a flush, and the buffer may have moved as it grew.
    std::fflush(out_);
    std::string s(buf_ + taken_, size_ - taken_);
    taken_ = size_;
    return s;
  }

  // Reads now_ at each call, so a Progress already built sees the clock move.
  Progress::Clock clock() {
    return [this] { return now_; };
  }

  std::FILE* out_ = nullptr;
  double now_ = 1000;

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(ProgressTest, SaysWhereItIsAndHowTheBlocksCame) {
  // Percentages are cut, not rounded (12.5 of 60 is 20.8, shown as 20), and stop at 100. A
  // negative or NaN total drops the "of" part, and a negative count shows as 0.
  const struct {
    double done, total;
    std::int64_t good, repaired, bad;
    const char* line;
  } cases[] = {
      {12.5, 60, 3, 1, 0, "0:12 of 1:00 (20%)  blocks: 3 good, 1 repaired, 0 bad"},
      {3725, 14400, 900, 2, 5, "1:02:05 of 4:00:00 (25%)  blocks: 900 good, 2 repaired, 5 bad"},
      {61, -1, 0, 0, 0, "1:01  blocks: 0 good, 0 repaired, 0 bad"},
      {3600, -1, 1, 0, 0, "1:00:00  blocks: 1 good, 0 repaired, 0 bad"},
      {90, 60, 1, 0, 0, "1:30 of 1:00 (100%)  blocks: 1 good, 0 repaired, 0 bad"},
      {0, 0, 0, 0, 0, "0:00 of 0:00 (100%)  blocks: 0 good, 0 repaired, 0 bad"},
      {kNaN, kNaN, -4, 0, 0, "0:00  blocks: 0 good, 0 repaired, 0 bad"},
      {-5, 60, 0, 0, 0, "0:00 of 1:00 (0%)  blocks: 0 good, 0 repaired, 0 bad"},
  };
  for (const auto& c : cases) {
    // A new Progress per case: the clock stands still here, so a second update on the same one
    // would be held back.
    Progress progress(out_, true, clock());
    progress.update(c.done, c.total, c.good, c.repaired, c.bad);
    EXPECT_EQ(written(), std::string("\r") + c.line + "\x1b[K");
    progress.clear();
    // Drops the erase sequence, or the next case would read it before its own line.
    written();
  }
}

TEST_F(ProgressTest, SaysWhatACaptureHears) {
  // 50 characters. The line keeps 20 and three dots, which with the 56 after the name make 79
  // columns.
  const std::string long_name = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
  const struct {
    std::string source;
    double level;
    // Null while no signal is recognised: the line then says it is waiting and leaves the block
    // counts out.
    const char* kind;
    std::int64_t good, repaired, bad;
    const char* line;
  } cases[] = {
      {"mic", -23.4, nullptr, 0, 0, 0, "mic: level -23 dBFS, waiting for a transmission"},
      {"mic", -4.0, "QAM", 12, 1, 0, "mic: level -4 dBFS, QAM, blocks: 12 good, 1 repaired, 0 bad"},
      {"mic", -120, nullptr, 0, 0, 0, "mic: silence, waiting for a transmission"},
      {"mic", -kNaN, "FSK", 0, 0, 0, "mic: silence, FSK, blocks: 0 good, 0 repaired, 0 bad"},
      {"mic", -std::numeric_limits<double>::infinity(), nullptr, 0, 0, 0,
       "mic: silence, waiting for a transmission"},
      // The name gives way, so the line still says what is heard.
      {long_name, -6, "QAM", 64, 0, 0,
       "alsa_output.pci-0000...: level -6 dBFS, QAM, blocks: 64 good, 0 repaired, 0 bad"},
  };
  for (const auto& c : cases) {
    Progress progress(out_, true, clock());
    progress.capture(c.source, c.level, c.kind, c.good, c.repaired, c.bad);
    EXPECT_EQ(written(), std::string("\r") + c.line + "\x1b[K");
    progress.clear();
    written();
  }
}

TEST_F(ProgressTest, NeverWrapsAnEightyColumnTerminal) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  Progress progress(out_, true, clock());
  // 1e300 is beyond any integer type, so it must be bounded before it is converted; each count has
  // 19 digits.
  progress.update(1e300, 1e300, kMost, kMost, kMost);
  const std::string s = written();
  // Fatal, because substr below would throw on a string shorter than the erase sequence.
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front(), '\r');
  EXPECT_EQ(s.substr(s.size() - 3), "\x1b[K");
  // The carriage return and the three-byte erase take up no columns.
  EXPECT_LE(s.size() - 4, 79u) << s;
}

TEST_F(ProgressTest, RedrawsAtMostTenTimesASecond) {
  Progress progress(out_, true, clock());
  progress.update(1, 10, 1, 0, 0);
  EXPECT_NE(written(), "");
  // A sixteenth of a second is exact in binary: 62.5 ms is too soon, two steps make 125 ms and are
  // enough.
  now_ += 0.0625;
  progress.update(2, 10, 2, 0, 0);
  EXPECT_EQ(written(), "");
  now_ += 0.0625;
  progress.update(3, 10, 3, 0, 0);
  EXPECT_NE(written().find("3 good"), std::string::npos);
  // After the line was erased for other output it comes back at once.
  now_ += 0.01;
  // Only 10 ms after the last draw, so without the clear the next update would be held back.
  progress.clear();
  EXPECT_EQ(written(), "\r\x1b[K");
  progress.update(4, 10, 4, 0, 0);
  EXPECT_NE(written().find("4 good"), std::string::npos);
}

TEST_F(ProgressTest, ClearErasesTheLineOnceAndOnlyWhenShown) {
  {
    Progress progress(out_, true, clock());
    progress.clear();
    EXPECT_EQ(written(), "");
    progress.update(1, 10, 0, 0, 0);
    written();
    progress.clear();
    EXPECT_EQ(written(), "\r\x1b[K");
    progress.clear();
    EXPECT_EQ(written(), "");
    progress.update(2, 10, 0, 0, 0);
    written();
  }
  // Going out of scope erases a line still shown.
  EXPECT_EQ(written(), "\r\x1b[K");
}

TEST_F(ProgressTest, DisabledWritesNothing) {
  {
    Progress progress(out_, false, clock());
    for (int k = 0; k < 5; ++k) {
      progress.update(k, 10, k, 0, 0);
      // A full second each time, so the redraw limit cannot be what keeps it silent.
      now_ += 1;
    }
    progress.clear();
  }
  // Checked after the scope ends, so the destructor's silence counts too.
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace tavik::listen
