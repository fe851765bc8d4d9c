// Audio in, as the receivers want it: any file libsndfile or FFmpeg reads (or a stream on
// standard input), of up to kMostChannels channels, brought to 44 100 frames per second through
// libsoxr, DC removed, read in bounded pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tavik::listen {

class FrameSource;

inline constexpr int kLowestRate = 22050;
inline constexpr int kHighestRate = 192000;
// The most channels a recording is read with: 7.1, the widest layout common tools write.
inline constexpr int kMostChannels = 8;

class AudioInput {
 public:
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  // Opens a recording by name; "-" is standard input. What libsndfile does not read is read
  // through FFmpeg: its audio stream numbered stream, from 1 among the audio streams, or its
  // first when stream is 0 (not chosen). Empty, with the reason in error (a whole message line
  // without its line end), when it cannot be read as a recording.
  static std::unique_ptr<AudioInput> open(const std::string& path, std::string& error,
                                          int stream = 0);
  // The frames of another reader (shown: the recording as messages name it); empty, with the
  // reason in error, when their layout or rate is not one the receivers can take.
  static std::unique_ptr<AudioInput> from_source(std::unique_ptr<FrameSource> source,
                                                 const std::string& shown, std::string& error);
  // The bytes of a whole file in memory, which must outlive the input (for the fuzz target).
  static std::unique_ptr<AudioInput> open_memory(std::span<const std::uint8_t> bytes,
                                                 std::string& error);

  [[nodiscard]] int channel_count() const;  // 1 to kMostChannels
  [[nodiscard]] int file_rate() const;      // the recording's own rate
  // The descriptor the recording is read from, -1 when it is read from memory.
  [[nodiscard]] int fd() const;
  // The length of the recording, negative when it is not known (a stream).
  [[nodiscard]] double total_seconds() const;

  // Reads up to frame_count frames at 44 100 Hz into frames (interleaved, in the file's order) and
  // returns how many it read; 0 at the end of the recording or after a read error, which
  // error() then tells.
  std::size_t read(float* frames, std::size_t frame_count);
  [[nodiscard]] const std::string& error() const;
  // What to say once about how the recording was read (a header that undercounts its audio);
  // empty when nothing.
  [[nodiscard]] const std::string& notice() const;
  // The samples of the recording read so far (of every channel, at its own rate) that stand
  // at full scale.
  [[nodiscard]] std::int64_t full_scale_samples() const;

 private:
  struct State;
  explicit AudioInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavik::listen
