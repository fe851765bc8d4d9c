// The stream that goes on in memory once its file refuses a write: what was written reads
// back either way, and the failure is kept for the caller to say.
#include "signal/spill_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tavik {
namespace {

std::vector<char> pattern(std::size_t n) {
  std::vector<char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Writes, reads the whole back from the start, appends after a seek to the end, reads again.
void expect_reads_back(std::FILE* f) {
  ASSERT_NE(f, nullptr);
  const std::vector<char> first = pattern(100000);
  ASSERT_EQ(std::fwrite(first.data(), 1, first.size(), f), first.size());
  std::rewind(f);
  std::vector<char> got(first.size());
  ASSERT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
  EXPECT_EQ(got, first);
  ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(f), static_cast<long>(first.size()));
  ASSERT_EQ(std::fputc('z', f), 'z');
  ASSERT_EQ(std::fseek(f, -1, SEEK_END), 0);
  EXPECT_EQ(std::fgetc(f), 'z');
  EXPECT_EQ(std::ferror(f), 0);
}

TEST(SpillStream, AFileThatTakesEverythingGetsEverything) {
  std::FILE* scratch = std::tmpfile();
  ASSERT_NE(scratch, nullptr);
  SpillStream s;
  expect_reads_back(s.open(::fileno(scratch), 0));
  EXPECT_TRUE(s.close());
  EXPECT_EQ(s.error(), 0);
  EXPECT_EQ(std::fseek(scratch, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(scratch), 100001);
  std::fclose(scratch);
}

TEST(SpillStream, AFullDiskIsKeptInMemoryAndSaid) {
  const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  SpillStream s;
  expect_reads_back(s.open(full, 0));
  EXPECT_FALSE(s.close());
  EXPECT_EQ(s.error(), ENOSPC);
  ::close(full);
}

TEST(SpillStream, NoFileAtAllWorksInMemoryAndKeepsTheReason) {
  SpillStream s;
  expect_reads_back(s.open(-1, ENOENT));
  EXPECT_FALSE(s.close());
  EXPECT_EQ(s.error(), ENOENT);
}

}  // namespace
}  // namespace tavik
