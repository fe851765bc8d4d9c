#include "listen/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

namespace tavik::listen {

namespace {

constexpr double kInterval = 0.1;  // seconds between redraws at most
constexpr int kColumns = 79;       // the line never wraps on an 80-column terminal

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// m:ss, or h:mm:ss when hours is set.
int put_time(char* at, std::size_t size, double seconds, bool hours) {
  // Casting NaN or infinity to an integer is undefined, so they become 0 first. 3725 s gives
  // 1:02:05 with hours and 62:05 without.
  const auto s = static_cast<long long>(std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e8) : 0);
  if (hours) return std::snprintf(at, size, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return std::snprintf(at, size, "%lld:%02lld", s / 60, s % 60);
}

long long count(std::int64_t n) { return std::max<std::int64_t>(n, 0); }

}  // namespace

Progress::Progress(std::FILE* out, bool enabled) : Progress(out, enabled, steady_seconds) {}

Progress::Progress(std::FILE* out, bool enabled, Clock clock)
    : out_(out), enabled_(enabled && out != nullptr), clock_(std::move(clock)) {
  // Calling an empty std::function would throw in update().
  if (!clock_) clock_ = steady_seconds;
}

Progress::~Progress() { clear(); }

void Progress::update(double done_seconds, double total_seconds, std::int64_t good,
                      std::int64_t repaired, std::int64_t bad) {
  if (!enabled_) return;
  const double now = clock_();
  if (too_soon(now)) return;

  const bool known = total_seconds >= 0 && std::isfinite(total_seconds);
  const bool hours = (known ? total_seconds : done_seconds) >= 3600;
  char line[160];
  std::size_t n = 0;
  const auto advance = [&](int written) {
    if (written > 0) n = std::min(n + static_cast<std::size_t>(written), sizeof line - 1);
  };
  advance(put_time(line, sizeof line, done_seconds, hours));
  if (known) {
    advance(std::snprintf(line + n, sizeof line - n, " of "));
    advance(put_time(line + n, sizeof line - n, total_seconds, hours));
    const double fraction =
        total_seconds > 0 ? std::clamp(done_seconds / total_seconds, 0.0, 1.0) : 1.0;
    advance(std::snprintf(line + n, sizeof line - n, " (%d%%)",
                          static_cast<int>(std::isfinite(fraction) ? fraction * 100 : 0)));
  }
  advance(std::snprintf(line + n, sizeof line - n, "  blocks: %lld good, %lld repaired, %lld bad",
                        count(good), count(repaired), count(bad)));
  draw(line, n, now);
}

void Progress::capture(const std::string& source, double level_dbfs, const char* kind,
                       std::int64_t good, std::int64_t repaired, std::int64_t bad) {
  if (!enabled_) return;
  const double now = clock_();
  if (too_soon(now)) return;
  char rest[160];
  const int level = std::isfinite(level_dbfs) && level_dbfs >= -99
                        ? std::snprintf(rest, sizeof rest, ": level %.0f dBFS, ", level_dbfs)
                        : std::snprintf(rest, sizeof rest, ": silence, ");
  auto n = static_cast<std::size_t>(std::max(level, 0));
  if (kind == nullptr)
    std::snprintf(rest + n, sizeof rest - n, "waiting for a transmission");
  else
    std::snprintf(rest + n, sizeof rest - n, "%s, blocks: %lld good, %lld repaired, %lld bad",
                  kind, count(good), count(repaired), count(bad));
  const std::string tail = rest;
  // The name gives way to what is heard: cut with an ellipsis, but never below a few letters.
  constexpr std::size_t kShortestName = 12;
  std::string name = source;
  const std::size_t room =
      std::max<std::size_t>(kColumns > tail.size() ? kColumns - tail.size() : 0, kShortestName);
  if (name.size() > room) name = name.substr(0, room - 3) + "...";
  const std::string line = name + tail;
  draw(line.data(), line.size(), now);
}

bool Progress::too_soon(double now) const { return shown_ && now - drawn_at_ < kInterval; }

void Progress::draw(const char* line, std::size_t n, double now) {
  std::fputs("\r", out_);
  std::fwrite(line, 1, std::min<std::size_t>(n, kColumns), out_);
  std::fputs("\x1b[K", out_);
  std::fflush(out_);
  shown_ = true;
  drawn_at_ = now;
}

void Progress::clear() {
  if (!shown_) return;
  std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
  shown_ = false;
}

}  // namespace tavik::listen
