// Recordings libsndfile does not read (AAC in M4A, the soundtrack of an MP4, MOV, MKV or WebM
// video, Opus in WebM, AMR, WMA...), read through FFmpeg's libraries: one audio stream,
// decoded packet by packet to interleaved floats at the stream's own rate, every channel in
// the decoder's order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "listen/frame_source.h"

namespace tavik::listen {

// Why no frames came, when none did.
struct MediaFailure {
  enum class Kind {
    kNone,
    kNotRecognised,  // no container FFmpeg reads, or its header is damaged
    kNoAudio,        // a container without an audio stream
    kNoSuchStream,   // fewer audio streams than the one asked for
    kUndecodable,    // an audio stream of a codec FFmpeg has no decoder for
    kUnreadable,     // the stream's first frames could not be read or decoded
  };
  Kind kind = Kind::kNone;
  std::string reason;     // FFmpeg's, where it gave one
  std::string container;  // FFmpeg's name for the container, once it is recognised
  std::string codec;      // and for the stream's codec
  int audio_streams = 0;  // the audio streams the container holds
  int stream_asked = 0;   // the one asked for, from 1; 0 when none was
};

// What a reader of the source says once: the stream read of several; empty when nothing.
struct MediaSource {
  std::unique_ptr<FrameSource> source;
  std::string notice;
};

// The audio stream numbered stream (from 1, among the audio streams; 0 for the first, not
// chosen) of what descriptor fd holds from its current offset, which a regular file is read
// from by position and anything else as a stream; the source closes fd when it owns it.
// shown names the recording in the notice. Empty, with why, when it holds no frames to read.
[[nodiscard]] MediaSource open_media(int fd, bool own_fd, int stream, const std::string& shown,
                                     MediaFailure& failure);
// The same of a whole file in memory, which must outlive the source (for the fuzz target).
[[nodiscard]] MediaSource open_media_memory(std::span<const std::uint8_t> bytes,
                                            MediaFailure& failure);

}  // namespace tavik::listen
