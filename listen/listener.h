// A recording to the transmissions it holds, one after the other: the kind of signal is found
// from a few windows of audio, the recording streams through the receiver of that kind until
// the receiver says its transmission is over, and the search starts again where it ended.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "listen/audio_input.h"
#include "listen/receiver.h"
#include "listen/report_svg.h"

namespace tavik::listen {

// The frames looked at together when the kind of signal is found. A tone is measured on
// pieces of kToneFrames, whole cycles of the QAM carrier (8 samples) and of both FSK bits (10
// and 20 samples), so each tone falls on a bin. The pieces are short so that the bins are
// wide: a recording whose clock is off by 0.3 % still keeps most of a tone on its bin.
inline constexpr int kWindowFrames = 4400;
inline constexpr int kToneFrames = 880;
static_assert(kToneFrames % 8 == 0 && kToneFrames % 20 == 0 && kWindowFrames % kToneFrames == 0);

// How strongly one channel of one window looks like each kind of line. Each score is the
// share of the channel's energy on the line's tones: 1 for a pure tone on the bin, about
// 2 / kToneFrames a tone for white noise, 0 for silence.
struct KindScores {
  double fsk = 0;  // energy share on the two FSK bit tones (4 410 and 2 205 Hz)
  double qam = 0;  // on the QAM carrier (5 512.5 Hz)
};
// The scores of each channel of a window of kWindowFrames frames of channel_count channels
// (1 to kMostChannels, interleaved); zero beyond its channels.
using ChannelScores = std::array<KindScores, kMostChannels>;
ChannelScores kind_scores(const float* frames, int channel_count);

enum class Found {
  kTransmission,  // a signal was heard and went through its receiver
  kNothing,       // no (further) line signal in the recording
  kMonoQam,       // a QAM signal on a mono recording, which cannot carry it
  kOneChannelQam,  // a QAM carrier on one channel of a stereo recording only, not heard
};

// A window's level is taken in this many pieces, each its peak: a drop-out shorter than a
// window still shows.
inline constexpr int kTraceLevelPieces = 4;
static_assert(kWindowFrames % kTraceLevelPieces == 0);

// A window of a transmission as it was fed to its receiver: the peak level of each piece,
// what the receiver measured over it, and how many values it had given by its end. Kept small:
// a transmission keeps one for every tenth of a second.
struct TracePoint {
  std::int64_t end_frame = 0;  // one past the window's last frame, in the recording
  std::int64_t values = 0;
  std::int32_t frame_count = 0;
  std::array<float, kTraceLevelPieces> level_dbfs{};
  float snr_db = 0;     // NaN where not measured
  float clock_ppm = 0;  // NaN where not known
};

// The peak level of a whole recording along its length, for the page of a recording in which
// nothing was heard: a point for each piece of each window, as a transmission's trace has, up
// to kLevelTraceSpans; beyond that neighbours merge two by two, keeping the lowest and highest
// peak of both, so an hour of silence costs no more than a minute.
inline constexpr std::size_t kLevelTraceSpans = 2048;

class LevelTrace {
 public:
  // The peak of frame_count frames from first_frame on, in dBFS.
  void add(std::int64_t first_frame, std::int64_t frame_count, float level_dbfs);
  [[nodiscard]] std::size_t size() const { return spans_.size(); }
  // One past the last frame traced.
  [[nodiscard]] std::int64_t end_frame() const { return spans_.empty() ? 0 : spans_.back().end; }
  // As the report's points: the lowest and the highest peak of each span at its middle; no
  // SNR, no clock.
  [[nodiscard]] std::vector<ReportPoint> series() const;

 private:
  struct Span {
    std::int64_t first = 0;
    std::int64_t end = 0;
    float lowest = 0;
    float highest = 0;
    std::int64_t pieces = 0;
  };
  std::vector<Span> spans_;
  std::int64_t pieces_per_span_ = 1;
};

struct Listened {
  Found found = Found::kNothing;
  Heard heard;             // positions in frames of the recording at 44 100 Hz
  std::string read_error;  // set when the recording could not be read to its end
  std::unique_ptr<FskReceiver> fsk;
  std::unique_ptr<QamReceiver> qam;
  std::vector<TracePoint> trace;  // ten a second
  int only_channel = -1;          // QAM on this channel alone (0 left, 1 right...), else -1

  // Where value i of values() was heard, in seconds of the recording.
  [[nodiscard]] double seconds_of_value(std::int64_t i) const;
  // The trace as the report's points, one for each piece of each window.
  [[nodiscard]] std::vector<ReportPoint> series() const;

  [[nodiscard]] std::span<const std::uint8_t> values() const;
  // The blocks the receiver repaired (FSK: numbered from the header until the split numbers
  // them, see number_as_split).
  [[nodiscard]] std::span<const RepairedBlock> repaired() const;
  // Frees the receiver and its values.
  void release();
};

class Listener {
 public:
  explicit Listener(AudioInput& input);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next transmission, searched for from where the one before ended. Found::kNothing
  // once the recording holds no more; after that, or after Found::kMonoQam, it stays so.
  // Only the windows of the search and the last few fed are held, so the memory does not
  // grow with the recording or with the number of transmissions.
  [[nodiscard]] Listened next();

  // Called after every window read, with the frames of the recording read so far and what
  // the receiver at work measured (nothing while a signal is looked for).
  using Watch = std::function<void(std::int64_t frames, const Gauges& gauges)>;
  void watch(Watch watch);
  // The kind of signal the receiver at work takes; none while a signal is looked for.
  [[nodiscard]] std::optional<LineKind> receiving() const;

  // The level of the recording so far, of every frame read, searched or fed.
  [[nodiscard]] const LevelTrace& levels() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavik::listen
