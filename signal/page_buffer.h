// A large buffer taken straight from mmap: page-aligned, and from 2 MiB up aligned to and
// asked to be backed by transparent huge pages. A fresh heap block of tens of megabytes costs
// a page fault per 4 KiB on first touch, more than writing it out; huge pages cut that to one
// fault per 2 MiB, and read() fills a page-aligned buffer much faster than an unaligned one.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tavik {

class PageBuffer {
 public:
  PageBuffer() = default;
  // data() is null when byte_count is 0 or the memory cannot be had.
  explicit PageBuffer(std::size_t byte_count) {
    if (byte_count == 0 || byte_count > kMaxBytes) return;
    const bool huge = byte_count >= kHugePageBytes;
    const std::size_t size = round_up(byte_count, huge ? kHugePageBytes : kPageBytes);
    // Over-map by one huge page so that an aligned start can be cut out of it.
    const std::size_t mapped = huge ? size + kHugePageBytes : size;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    auto* start = static_cast<std::uint8_t*>(p);
    if (huge) {
      const auto address = reinterpret_cast<std::uintptr_t>(start);
      const std::size_t head = round_up(address, kHugePageBytes) - address;
      if (head > 0) ::munmap(start, head);
      if (kHugePageBytes - head > 0) ::munmap(start + head + size, kHugePageBytes - head);
      start += head;
      // Only advice: without huge pages the buffer works the same, just slower to fill.
      (void)::madvise(start, size, MADV_HUGEPAGE);
    }
    data_ = start;
    size_ = size;
  }
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  // At least the byte count asked for, rounded up to whole pages.
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kPageBytes = 4096;
  static constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
  // Far beyond any buffer of these programs; keeps the rounding below from wrapping.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 40;
  static constexpr std::size_t round_up(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavik
