// A read-write stream over an output file that goes on in memory once a write to the file
// fails (a full disk, a size limit), or from the start when there is no file. Whoever writes
// through it reads back everything written, so what is worked out from the output does not
// depend on the disk; afterwards the stream says whether the file got it all, and why not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tavik {

class SpillStream {
 public:
  SpillStream() = default;
  SpillStream(const SpillStream&) = delete;
  SpillStream& operator=(const SpillStream&) = delete;
  ~SpillStream();

  // A stream on fd, which stays the caller's; with fd -1 a stream in memory alone, error
  // being why there is no file. nullptr when no stream can be made. At most once.
  [[nodiscard]] std::FILE* open(int fd, int error);
  // Writes out what the stream buffers and closes it; true when the file got everything.
  [[nodiscard]] bool close();
  // The errno of the first failure; 0 while the file has got everything.
  [[nodiscard]] int error() const { return error_; }

 private:
  static ssize_t read_cookie(void* cookie, char* buffer, std::size_t size);
  static ssize_t write_cookie(void* cookie, const char* buffer, std::size_t size);
  static int seek_cookie(void* cookie, off64_t* offset, int whence);
  // Takes what the file holds into memory; false when it cannot be read back.
  bool spill(int error);

  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  bool in_memory_ = false;
  std::vector<std::uint8_t> memory_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  int error_ = 0;
};

}  // namespace tavik
