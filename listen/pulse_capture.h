// Live capture from the sound server (PulseAudio, or PipeWire through its PulseAudio service):
// a source or a monitor, recorded at its own rate, as frames for the audio input. The list of
// the server's sources, and the signals that end a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "listen/frame_source.h"

namespace tavik::listen {

// A source that delivers no audio for this long has stopped: the capture ends, said so.
inline constexpr double kSilentSourceSeconds = 5;

struct SourceEntry {
  std::string name;         // as --capture=NAME takes it
  std::string description;  // as the server describes it
  int rate = 0;
  int channel_count = 0;
  bool is_default = false;
};

class PulseCapture final : public FrameSource {
 public:
  // Connects to the sound server and records from source ("" for the default one; the server
  // also takes @DEFAULT_SOURCE@ and @DEFAULT_MONITOR@) at its own rate, as floats, its first
  // two channels where it has more. Empty, with a whole message line in error, when there is
  // no server or no such source.
  static std::unique_ptr<PulseCapture> open(const std::string& source, std::string& error);
  // The server's sources and monitors; false, with a message line in error, without a server.
  static bool list_sources(std::vector<SourceEntry>& sources, std::string& error);

  ~PulseCapture() override;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  [[nodiscard]] int channel_count() const override;
  [[nodiscard]] int rate() const override;
  // Blocks until frame_count frames came, the capture was asked to stop (by a signal, see
  // stop_capture_on_signal, or by stop_after), or it failed: the server went away, the source
  // went away or delivered nothing for kSilentSourceSeconds (error() then says which).
  std::size_t read(float* frames, std::size_t frame_count) override;
  [[nodiscard]] const std::string& error() const override;

  // The source's own name, as the server resolved the one asked for.
  [[nodiscard]] const std::string& source_name() const;
  // Ends the stream once this many frames were read.
  void stop_after(std::int64_t frames);
  // The largest magnitude of the samples read since the last call, full scale 1.
  float take_peak();

 private:
  struct State;
  explicit PulseCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// From now on the first SIGINT or SIGTERM ends every capture as the end of its stream, so the
// transmission in progress is finished as a cut one and the run ends as for a file; a second
// one acts as the handler that stood before (the one that removes temporary files and ends the
// program). A signal that was ignored stays ignored. Async-signal-safe handler.
void stop_capture_on_signal();
// True once such a signal came.
[[nodiscard]] bool capture_stop_requested();

}  // namespace tavik::listen
