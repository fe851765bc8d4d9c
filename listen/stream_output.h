// Room for a demodulated stream whose length is not known in advance. The demodulator writes
// into one fixed buffer, so the buffer is reserved as address space: pages are committed as
// they are written and handed back once their bytes are copied out, which keeps the memory
// at the size of the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik::listen {

class StreamOutput {
 public:
  StreamOutput();
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  [[nodiscard]] std::uint8_t* data() const { return base_; }
  [[nodiscard]] std::int64_t capacity() const { return static_cast<std::int64_t>(size_); }

  // Brings out up to the first count bytes written. Only the last byte of the stream may
  // still change (a frame start replaces it), so what lies before it is copied once.
  void copy_out(std::int64_t count, std::vector<std::uint8_t>& out);

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // bytes from the start whose pages went back
};

}  // namespace tavik::listen
