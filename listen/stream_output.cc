#include "listen/stream_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavik::listen {

namespace {

// The demodulator counts its bytes in 32 bits.
constexpr std::size_t kLargest = std::size_t{1} << 31;
constexpr std::size_t kSmallest = std::size_t{1} << 20;
// Pages go back in steps of this much, not one system call per copy.
constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

}  // namespace

StreamOutput::StreamOutput() {
  // Address space can be limited (ulimit -v): take the largest reservation granted.
  for (std::size_t size = kLargest; size >= kSmallest; size /= 2) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      base_ = static_cast<std::uint8_t*>(p);
      size_ = size;
      return;
    }
  }
}

StreamOutput::~StreamOutput() {
  if (base_ != nullptr) munmap(base_, size_);
}

void StreamOutput::copy_out(std::int64_t count, std::vector<std::uint8_t>& out) {
  const std::size_t n = count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), size_);
  const std::size_t from = std::min(out.empty() ? 0 : out.size() - 1, n);
  out.resize(n);
  if (n > from) std::memcpy(out.data() + from, base_ + from, n - from);
  if (n == 0) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t settled = (n - 1) / page * page;
  if (settled >= released_ + kReleaseStep) {
    // The pages read back as zeros afterwards; nothing before the last byte is read again.
    madvise(base_ + released_, settled - released_, MADV_DONTNEED);
    released_ = settled;
  }
}

}  // namespace tavik::listen
