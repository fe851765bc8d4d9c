// The status line tavik_fw_listen keeps on a terminal while it works: how far into the
// recording it is and how the blocks came through so far, rewritten in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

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
  // Erases the line, e.g. before other output goes to the same terminal; the next update
  // draws at once.
  void clear();

 private:
  std::FILE* out_;
  bool enabled_;
  Clock clock_;
  bool shown_ = false;
  double drawn_at_ = 0;
};

}  // namespace tavik::listen
