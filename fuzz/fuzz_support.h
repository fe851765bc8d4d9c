// What the fuzz targets share: a quiet standard output and a check that turns a broken
// contract into a crash the fuzzer records.
#pragma once

#include <cstdio>

namespace tavik::fuzz {

// Sends standard output to /dev/null for the rest of the run: the programs' reports are not
// what a target checks, and printing them costs time on every input.
inline void silence_stdout() {
  static const bool silenced = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)silenced;
}

// A target cannot hand a failure back to the fuzzing engine: it reports it and traps, so the
// engine keeps the input as a crash and ctest's replay fails.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  __builtin_trap();
}

}  // namespace tavik::fuzz
