#include "tests/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "signal/wav_format.h"

namespace tavik::test {

namespace fs = std::filesystem;

Bytes base_image(std::size_t size) {
  Bytes image(size);
  // Unsigned 32-bit wraparound does the mixing: i = 1 gives 0x9E3779B1 >> 13 = 0x4F1BB, stored as
  // 0xBB; i = 2 wraps to 0x3C6EF362 and stores 0x77. A shorter image is a prefix of a longer one.
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 13);
  return image;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tavik_test.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor, which would end the
  // test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, since it leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> list_tree(const fs::path& path) {
  std::vector<std::string> names;
  // Links to folders are not entered, yet is_directory() follows them, so such a link still gets
  // the "/".
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path))
    names.push_back(entry.path().lexically_relative(path).string() +
                    (entry.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& cwd, const RunOptions& options) {
  // The captures live outside cwd, so that they never show up among the program's files.
  TempDir capture;
  const std::string out_path = (capture / "stdout").string();
  const std::string err_path = (capture / "stderr").string();
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0)
      _exit(127);
    umask(022);
    if (options.file_size_limit) {
      // An ignored SIGXFSZ survives exec, so an oversized write fails instead of killing.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.cpu_seconds_limit) {
      const rlimit limit{*options.cpu_seconds_limit, *options.cpu_seconds_limit};
      if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  RunResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

WavHeaderFields wav_header_of(std::span<const std::uint8_t> wav) {
  if (wav.size() < static_cast<std::size_t>(kWavHeaderBytes))
    throw std::runtime_error("no WAV header");
  return read_wav_header(wav.data());
}

std::vector<std::int16_t> wav_samples(std::span<const std::uint8_t> wav) {
  std::vector<std::int16_t> samples;
  // An odd last byte is dropped: 49 bytes give samples at 44 and 46. Input no longer than the
  // header gives none.
  for (std::size_t i = kWavHeaderBytes; i + 1 < wav.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(get_le16(wav.data() + i)));
  return samples;
}

std::string first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::ostringstream text;
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) {
      // int{} prints numbers; a bare uint8_t would print as a character.
      text << "first difference at byte " << i << ": " << int{a[i]} << " vs " << int{b[i]};
      return text.str();
    }
  }
  // Lengths matter only when the shared prefix agrees: {1, 2, 3} against {1, 2} gives "lengths 3
  // vs 2".
  if (a.size() != b.size()) text << "lengths " << a.size() << " vs " << b.size();
  return text.str();
}

}  // namespace tavik::test
