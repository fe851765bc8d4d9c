// Whole-range positioned reads and writes on a file descriptor, retried across partial
// transfers and interrupted calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tavik {

// Moves size bytes at offset through transfer(fd, data, count, offset) (pread or pwrite)
// in pieces of at most piece_bytes; false when a call fails or moves nothing.
template <typename Byte, typename Transfer>
bool transfer_all_at(int fd, Byte* data, std::size_t size, off_t offset, Transfer transfer,
                     std::size_t piece_bytes) {
  while (size > 0) {
    const ssize_t n = transfer(fd, data, std::min(size, piece_bytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Reads size bytes from offset on; false when fewer are there or a read fails.
inline bool read_all_at(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
  return transfer_all_at(fd, data, size, offset, ::pread, size);
}

// Writes size bytes from offset on in pieces of at most 1 MiB: the kernel fills the page
// cache for one huge write more slowly, and far less evenly, than a megabyte at a time.
inline bool write_all_at(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  return transfer_all_at(fd, data, size, offset, ::pwrite, std::size_t{1} << 20);
}

}  // namespace tavik
