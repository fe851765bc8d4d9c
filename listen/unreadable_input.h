// What a recording neither libsndfile nor FFmpeg reads holds, as far as its first bytes tell,
// and the line that says so: "Format not recognised" helps no user with a video that has no
// soundtrack.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "listen/media_input.h"

namespace tavik::listen {

enum class Content {
  kNotLooked,  // its bytes could not be looked at without taking them (a terminal, say)
  kUnknown,    // no container this program knows of
  kEmpty,
  kFolder,
  kText,
  kMp4,         // MP4, M4A, 3GP, MOV: an "ftyp" box first
  kMatroska,    // Matroska or WebM: an EBML header first
  kAdts,        // AAC in ADTS frames
  kFlac,        // which libsndfile reads from a file but not from a pipe
  kSndfileKind  // another container libsndfile reads from a file
};

// What head, the first bytes of a file or stream, says it holds.
[[nodiscard]] Content content_of(std::span<const std::uint8_t> head);

// What the descriptor holds, by its type and its first bytes, looked at without taking them
// from the reader that comes next: pread on a file, tee(2) on a pipe. Call it before
// libsndfile reads; on a pipe it waits for the first bytes, as libsndfile would.
[[nodiscard]] Content content_at(int fd);

// Whether standard input holding content goes to FFmpeg rather than libsndfile, which takes
// what it reads from a pipe (it cannot be given to the other reader after).
[[nodiscard]] bool for_ffmpeg(Content content);

// The message line for a recording ("-" for standard input) holding content that could not be
// read: library_error is libsndfile's reason, media what FFmpeg found (kNone when it did not
// look). One line, without its line end, but for the pipe's hint where it applies.
[[nodiscard]] std::string unreadable_message(const std::string& path, Content content,
                                             const std::string& library_error,
                                             const MediaFailure& media, bool pipe);

}  // namespace tavik::listen
