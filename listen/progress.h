// The status line tavik_fw_listen keeps on a terminal while it works: how far into the
// recording it is and how the blocks came through so far, or, while it captures, what it
// hears; rewritten in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace tavik::listen {

class Progress {
 public:
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  // Disabled, it writes nothing at all: the caller enables it only for a terminal.
  Progress(std::FILE* out, bool enabled);
  Progress(std::FILE* out, bool enabled, Clock clock);
  ~Progress();  // clear()
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Shows the position (total_seconds negative when the length is not known) and the block
  // counts; skipped when the line was drawn less than a tenth of a second ago.
  void update(double done_seconds, double total_seconds, std::int64_t good, std::int64_t repaired,
              std::int64_t bad);
  // While capturing: the source, the peak level heard lately (dBFS; below -99, or not finite,
  // is shown as silence) and what is heard: kind is nullptr while a transmission is waited
  // for, else the kind of the one coming in ("QAM", "FSK"), with its blocks so far. The
  // source's name is shortened so the rest fits. Skipped as update is.
  void capture(const std::string& source, double level_dbfs, const char* kind, std::int64_t good,
               std::int64_t repaired, std::int64_t bad);
  // Erases the line, e.g. before other output goes to the same terminal; the next update
  // draws at once.
  void clear();

 private:
  // True when a line drawn now would come too soon after the last.
  bool too_soon(double now) const;
  void draw(const char* line, std::size_t n, double now);

  std::FILE* out_;
  bool enabled_;
  Clock clock_;
  bool shown_ = false;
  double drawn_at_ = 0;
};

}  // namespace tavik::listen
