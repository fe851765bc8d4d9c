/*
 * Serves a stdio stream through three callbacks that share one position and one size. Reads and
 * writes go to the descriptor at that position until a write fails; spill() then copies the file's
 * bytes into a vector, which serves the callbacks from there on. The first error is kept and
 * decides what close() returns.
 */
#include "signal/spill_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavik {

SpillStream::~SpillStream() { (void)close(); }

std::FILE* SpillStream::open(int fd, int error) {
  if (stream_ != nullptr) return nullptr;
  fd_ = fd;
  in_memory_ = fd < 0;
  error_ = in_memory_ ? (error != 0 ? error : EIO) : 0;
  struct stat st {};
  size_ = !in_memory_ && ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // The null close callback makes fclose leave the descriptor open.
  const cookie_io_functions_t io{read_cookie, write_cookie, seek_cookie, nullptr};
  stream_ = fopencookie(this, "w+", io);
  return stream_;
}

bool SpillStream::close() {
  if (stream_ == nullptr) return error_ == 0;
  const bool flushed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  // A failed flush that recorded no errno still has to count as an error; an earlier one is kept.
  if (!flushed && error_ == 0) error_ = EIO;
  return error_ == 0;
}

bool SpillStream::spill(int error) {
  memory_.resize(static_cast<std::size_t>(size_));
  std::int64_t done = 0;
  while (done < size_) {
    const ssize_t got = ::pread(fd_, memory_.data() + done, static_cast<std::size_t>(size_ - done),
                                done);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ends before size_, so the copy would be incomplete.
    if (got <= 0) return false;
    done += got;
  }
  in_memory_ = true;
  if (error_ == 0) error_ = error;
  return true;
}

ssize_t SpillStream::read_cookie(void* cookie, char* buffer, std::size_t size) {
  auto& s = *static_cast<SpillStream*>(cookie);
  if (!s.in_memory_) {
    ssize_t got = -1;
    do {
      got = ::pread(s.fd_, buffer, size, s.position_);
    } while (got < 0 && errno == EINTR);
    if (got > 0) s.position_ += got;
    return got;
  }
  // After a seek past the end the difference is negative; the clamp turns it into 0, end of file.
  const std::int64_t n = std::clamp<std::int64_t>(s.size_ - s.position_, 0,
                                                  static_cast<std::int64_t>(size));
  if (n > 0) std::memcpy(buffer, s.memory_.data() + s.position_, static_cast<std::size_t>(n));
  s.position_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t SpillStream::write_cookie(void* cookie, const char* buffer, std::size_t size) {
  auto& s = *static_cast<SpillStream*>(cookie);
  std::size_t done = 0;
  while (!s.in_memory_ && done < size) {
    const ssize_t put = ::pwrite(s.fd_, buffer + done, size - done,
                                 s.position_ + static_cast<std::int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      // Partial writes count at once, so that spill() reads them back: if 20 of 50 bytes at
      // position 100 get through, size_ becomes 120, and the other 30 are copied to offset 120 in
      // memory.
      s.size_ = std::max(s.size_, s.position_ + static_cast<std::int64_t>(done));
      continue;
    }
    // A write that takes nothing without saying why is a full disk as far as anyone can tell.
    if (!s.spill(put < 0 ? errno : ENOSPC)) return 0;
  }
  const std::int64_t end = s.position_ + static_cast<std::int64_t>(size);
  if (s.in_memory_) {
    // Growing zero-fills any gap that a seek past the end left.
    if (end > static_cast<std::int64_t>(s.memory_.size()))
      s.memory_.resize(static_cast<std::size_t>(end));
    std::memcpy(s.memory_.data() + s.position_ + done, buffer + done, size - done);
  }
  s.position_ = end;
  s.size_ = std::max(s.size_, end);
  return static_cast<ssize_t>(size);
}

int SpillStream::seek_cookie(void* cookie, off64_t* offset, int whence) {
  auto& s = *static_cast<SpillStream*>(cookie);
  const std::int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position_ : s.size_;
  const std::int64_t to = from + *offset;
  if (to < 0) return -1;
  s.position_ = to;
  *offset = to;
  return 0;
}

}  // namespace tavik
