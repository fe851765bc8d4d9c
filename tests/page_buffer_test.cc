// The page-aligned buffer behind the big sample buffers.
#include "signal/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tavik {
namespace {

TEST(PageBuffer, AlignedZeroFilledAndAtLeastTheSizeAsked) {
  // The sizes sit on and just past a page boundary: 4097 needs a size() of at least 8192. From 2
  // << 20 bytes up, the start must also be aligned to 2 << 20.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{2 << 20}, std::size_t{(5 << 20) + 3}}) {
    SCOPED_TRACE(size);
    PageBuffer b(size);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u);
    if (size >= (2u << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (2u << 20), 0u);
    }
    EXPECT_GE(b.size(), size);
    EXPECT_EQ(b.size() % 4096, 0u);
    // Fresh memory reads as zero and every byte up to size() can be written.
    EXPECT_EQ(b.data()[0], 0);
    EXPECT_EQ(b.data()[size - 1], 0);
    b.data()[b.size() - 1] = 0xAB;
    EXPECT_EQ(b.data()[b.size() - 1], 0xAB);
  }
}

TEST(PageBuffer, NothingForZeroOrAnImpossibleSize) {
  EXPECT_EQ(PageBuffer(0).data(), nullptr);
  EXPECT_EQ(PageBuffer(0).size(), 0u);
  // Adding a page's rounding to the largest size_t would wrap round to a small number. The request
  // must end in a null data(), without an exception.
  EXPECT_EQ(PageBuffer(~std::size_t{0}).data(), nullptr);
  EXPECT_EQ(PageBuffer().data(), nullptr);
}

TEST(PageBuffer, MovesItsMemory) {
  PageBuffer a(10000);
  std::uint8_t* p = a.data();
  p[0] = 7;
  PageBuffer b(std::move(a));
  EXPECT_EQ(b.data(), p);
  // The source must give up its pointer, or two buffers would own the same memory.
  EXPECT_EQ(a.data(), nullptr);
  PageBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(c.data()[0], 7);
}

}  // namespace
}  // namespace tavik
