// Helpers shared by the tests: test images, scratch folders, whole-file I/O, running a built
// program with its output captured, and the fields of a WAV header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signal/wav_format.h"

namespace tavik::test {

using Bytes = std::vector<std::uint8_t>;

// The pseudo-random test image: byte i = ((i * 2654435761) mod 2^32 >> 13) & 0xFF. None of
// its 256-byte blocks is a fill block.
Bytes base_image(std::size_t size);

// A fresh, empty folder under the system's temporary folder, removed with all its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
// Everything below a folder as paths relative to it, links under their own names, sorted;
// folders get a trailing "/".
std::vector<std::string> list_tree(const std::filesystem::path& path);

struct RunResult {
  int exit_status = -1;  // the program's exit status, or -1 when it did not exit normally
  std::string out, err;
};

struct RunOptions {
  std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  // RLIMIT_CPU in seconds: a program that runs on is killed (exit status -1) instead of
  // holding the test up for ever.
  std::optional<std::uint64_t> cpu_seconds_limit;
};

// Runs program with args as its whole argument vector (args[0] is the invocation name),
// in folder cwd, with umask 022, no standard input and both output streams captured.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const RunOptions& options = {});

// The fields of the 44-byte header at the start of wav; throws when wav is shorter.
WavHeaderFields wav_header_of(std::span<const std::uint8_t> wav);
// The samples after the 44-byte header.
std::vector<std::int16_t> wav_samples(std::span<const std::uint8_t> wav);

// "" when a equals b, else where and how they first differ, for a readable failure.
std::string first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tavik::test
