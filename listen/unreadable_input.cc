// Naming what neither reader could open, from the first bytes, which are looked at before
// either reads: on a pipe they are gone once one has.
#include "listen/unreadable_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavik::listen {

namespace {

constexpr std::size_t kHeadBytes = 64;  // enough for every mark below and a line of text

bool starts_with(std::span<const std::uint8_t> head, std::string_view mark, std::size_t at = 0) {
  return head.size() >= at + mark.size() &&
         std::memcmp(head.data() + at, mark.data(), mark.size()) == 0;
}

// True when head reads as text: printable ASCII, white space and whole UTF-8 sequences (one
// cut by the end of head counts as whole).
bool is_text(std::span<const std::uint8_t> head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const std::uint8_t c = head[i];
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
    const std::size_t more = c >= 0xC2 && c <= 0xDF   ? 1
                             : c >= 0xE0 && c <= 0xEF ? 2
                             : c >= 0xF0 && c <= 0xF4 ? 3
                                                      : 0;
    if (more == 0) return false;
    for (std::size_t k = 1; k <= more && i + k < head.size(); ++k)
      if ((head[i + k] & 0xC0) != 0x80) return false;
    i += more;
  }
  return true;
}

// Up to head.size() bytes of the pipe fd, left in it for the next reader; -1 on failure.
ssize_t peek_pipe(int fd, std::span<std::uint8_t> head) {
  int copy[2];
  if (::pipe2(copy, O_CLOEXEC) != 0) return -1;
  ssize_t got = -1;
  do {
    got = ::tee(fd, copy[1], head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) got = ::read(copy[0], head.data(), static_cast<std::size_t>(got));
  ::close(copy[0]);
  ::close(copy[1]);
  return got;
}

}  // namespace

Content content_of(std::span<const std::uint8_t> head) {
  if (head.empty()) return Content::kEmpty;
  if (starts_with(head, "ftyp", 4)) return Content::kMp4;
  if (starts_with(head, "\x1A\x45\xDF\xA3")) return Content::kMatroska;
  // The 12-bit sync, then MPEG-4 or MPEG-2, then the layer, which is 0 in ADTS.
  if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return Content::kAdts;
  if (starts_with(head, "fLaC")) return Content::kFlac;
  // libsndfile's containers by their marks (WavPack is not one: FFmpeg reads it).
  for (const std::string_view mark :
       {"RIFF", "RIFX", "RF64", "FORM", "caff", "OggS", ".snd", "riff", "ID3", "NIST_1A",
        "Creative Voice File", "Extended Instrument", "2BIT", "PVF1", "ALawSoundFile", "MATLAB 5.0",
        " paf", "fap "})
    if (starts_with(head, mark)) return Content::kSndfileKind;
  // An MPEG audio frame: the 11-bit sync, a layer that is not 0, and a bit rate and sample rate
  // that are not the reserved ones, so that a run of 0xFF (a firmware image's padding, say) is
  // not taken for one.
  if (head.size() >= 3 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0 &&
      (head[2] & 0xF0) != 0xF0 && (head[2] & 0x0C) != 0x0C)
    return Content::kSndfileKind;
  return is_text(head) ? Content::kText : Content::kUnknown;
}

Content content_at(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Content::kNotLooked;
  if (S_ISDIR(st.st_mode)) return Content::kFolder;
  // Empty input given as < /dev/null, which can be told from its device alone.
  struct stat null {};
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
      st.st_rdev == null.st_rdev)
    return Content::kEmpty;
  std::array<std::uint8_t, kHeadBytes> head{};
  ssize_t got = -1;
  if (S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) got = ::pread(fd, head.data(), head.size(), at);
  } else if (S_ISFIFO(st.st_mode)) {
    got = peek_pipe(fd, head);
  }
  if (got < 0) return Content::kNotLooked;
  return content_of(std::span(head.data(), static_cast<std::size_t>(got)));
}

bool for_ffmpeg(Content content) {
  return content == Content::kMp4 || content == Content::kMatroska || content == Content::kAdts ||
         content == Content::kUnknown;
}

std::string unreadable_message(const std::string& path, Content content,
                               const std::string& library_error, const MediaFailure& media,
                               bool pipe) {
  const bool from_stdin = path == "-";
  const std::string cannot = "Cannot read " + (from_stdin ? std::string("standard input") : path);
  using Kind = MediaFailure::Kind;
  switch (content) {
    case Content::kFolder:
      return cannot + ": it is a folder";
    case Content::kEmpty:
      return cannot + (from_stdin ? ": it is empty" : ": the file is empty");
    case Content::kText:
      return cannot + ": it holds text, not audio";
    default:
      break;
  }
  if (media.kind == Kind::kNoSuchStream) {
    const int n = media.audio_streams;
    return cannot + ": --stream " + std::to_string(media.stream_asked) +
           " asked for, but it holds " + std::to_string(n) +
           (n == 1 ? " audio stream" : " audio streams");
  }
  // Its index is read last, and a pipe cannot go back for the audio before it.
  if (pipe && content == Content::kMp4 &&
      (media.kind == Kind::kNotRecognised || media.kind == Kind::kUnreadable))
    return cannot +
           ": an MP4 file with its index (moov box) after its audio cannot be read from a pipe: "
           "give the file name";
  const char* named = content == Content::kMp4        ? "an MP4 file"
                      : content == Content::kMatroska ? "a WebM/Matroska file"
                      : content == Content::kAdts     ? "an AAC (ADTS) file"
                                                      : nullptr;
  // What FFmpeg found, said of the container the first bytes name, else with FFmpeg's name.
  const std::string what = named != nullptr ? std::string(named) : "it";
  const std::string as_read = named != nullptr ? "" : " (" + media.container + ")";
  switch (media.kind) {
    case Kind::kNoAudio:
      return cannot + ": " + (named != nullptr ? what + " with" : "it holds") + " no audio stream" +
             as_read;
    case Kind::kUndecodable:
      return cannot + ": " + (named != nullptr ? what + " whose" : "its") + " audio (" +
             media.codec + ") cannot be decoded" +
             (media.reason.empty() ? "" : ": " + media.reason);
    case Kind::kUnreadable:
      return cannot + ": " + (named != nullptr ? what + " whose" : "its") +
             " audio cannot be read: " + media.reason;
    case Kind::kNone:
    case Kind::kNotRecognised:
    case Kind::kNoSuchStream:
      break;
  }
  switch (content) {
    case Content::kMp4:
      return cannot +
             ": an MP4 file whose index (moov box) is missing or damaged, as when a recording is "
             "cut short";
    case Content::kMatroska:
    case Content::kAdts:
      return cannot + ": " + what + " that cannot be read: " + media.reason;
    case Content::kUnknown:
      if (media.kind == Kind::kNotRecognised)
        return cannot + ": it holds no audio in a format this program reads";
      break;
    default:
      break;
  }
  std::string message = cannot + " as audio: " + library_error;
  // Only where the name would help: a container libsndfile reads from a file.
  if (pipe && content != Content::kUnknown)
    message += "\nSome formats (FLAC, for one) cannot be read from a pipe: give the file name";
  return message;
}

}  // namespace tavik::listen
