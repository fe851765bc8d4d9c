// Output names: only the last path component's extension is replaced.
#include "signal/output_name.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(OutputName, ReplacesOnlyTheLastComponentsExtension) {
  // A dot that opens the last component belongs to the name, so .hidden gains .wav, while a/.b.bin
  // loses only .bin. A bare trailing dot is replaced too, and dots in directory names stay as they
  // are.
  const struct {
    const char *input, *output;
  } kCases[] = {
      {"fw.bin", "fw.wav"},
      {"fw.old.bin", "fw.old.wav"},
      {"fw", "fw.wav"},
      {"fw.", "fw.wav"},
      {"dir.d/fw", "dir.d/fw.wav"},
      {"../fw", "../fw.wav"},
      {"./fw.bin", "./fw.wav"},
      {".hidden", ".hidden.wav"},
      {"a/.b", "a/.b.wav"},
      {"a/.b.bin", "a/.b.wav"},
      {"/abs.d/x.y/fw.bin", "/abs.d/x.y/fw.wav"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(output_name(c.input, ".wav"), c.output);
  }
  EXPECT_EQ(output_name("dir.d/fw.wav", ".txt"), "dir.d/fw.txt");
}

}  // namespace
}  // namespace tavik
