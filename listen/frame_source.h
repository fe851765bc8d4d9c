// A recording's frames as a reader other than libsndfile gives them (a media container through
// FFmpeg, the sound server): at the source's own rate, interleaved, as floats with full scale
// at 1. The audio input takes it from there as it takes a file's frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik::listen {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  [[nodiscard]] virtual int channel_count() const = 0;  // up to kMostChannels are read
  [[nodiscard]] virtual int rate() const = 0;           // frames per second
  // The frames the recording holds, negative when not known (a stream, a capture).
  [[nodiscard]] virtual std::int64_t frame_total() const { return -1; }
  // The descriptor the frames come from, -1 when none (checked against the outputs).
  [[nodiscard]] virtual int fd() const { return -1; }
  // Reads up to frame_count frames; 0 at the end, or after a failure that error() then tells.
  virtual std::size_t read(float* frames, std::size_t frame_count) = 0;
  [[nodiscard]] virtual const std::string& error() const = 0;
};

}  // namespace tavik::listen
