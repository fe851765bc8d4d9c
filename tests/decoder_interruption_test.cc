// tavik_fw_decode disturbed from outside while it works on a large file: the input shrinking
// under it, and the signals that stop a run. It must always end by an exit of its own or by
// the signal sent, never by another signal, and leave no temporary file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

const std::string kTempPrefix = ".tavik_fw_decode.";

// tavik_fw_decode started in the background on one file in cwd, output thrown away, with the
// signals it is sent at their default action and unblocked, whatever the test runner set.
class Background {
 public:
  Background(const std::string& wav, const fs::path& cwd) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0)
        ::_exit(127);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      char name[] = "tavik_fw_decode";
      std::string arg = wav;
      char* argv[] = {name, arg.data(), nullptr};
      ::execv(TAVIK_FW_DECODE_PATH, argv);
      ::_exit(127);
    }
  }
  ~Background() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  // The wait status once it has ended.
  int wait() {
    while (!reaped_) {
      if (::waitpid(pid_, &status_, 0) == pid_)
        reaped_ = true;
      else if (errno != EINTR)
        throw std::runtime_error("waitpid failed");
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

bool has_temporary_file(const fs::path& dir) {
  for (const std::string& name : names_in(dir))
    if (name.rfind(kTempPrefix, 0) == 0) return true;
  return false;
}

// Whether the process has file open, from its descriptors in /proc.
bool has_open(pid_t pid, const fs::path& file) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : names_in(fds)) {
    std::error_code ignored;
    if (fs::read_symlink(fds / name, ignored) == file) return true;
  }
  return false;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

constexpr long kMaxPolls = 20'000'000;  // bounds every wait on the decoder

// One large QAM recording for the suite, about 51 MB, in a folder of its own.
class DecoderInterruptions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempDir;
    test::write_file(*folder_ / "large.bin", test::base_image(1 << 20));
    const test::RunResult r = test::run_encoder({"-n", "Trell", "large.bin"}, folder_->path());
    if (r.exit_status != 0) throw std::runtime_error("cannot encode: " + r.out);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path large_wav() { return *folder_ / "large.wav"; }

  const test::TempDir dir_;

 private:
  static test::TempDir* folder_;
};
test::TempDir* DecoderInterruptions::folder_ = nullptr;

// Shrunk to sizes from nothing to one byte short, at moments spread over the decoder's run
// from the time it has the file open: a short file is a short data chunk, never a crash.
TEST_F(DecoderInterruptions, InputShrinkingWhileReadEndsInAnExit) {
  const std::uintmax_t size = fs::file_size(large_wav());
  const std::uintmax_t sizes[] = {0,        44,          45,       1 << 20,  10 << 20,
                                  size / 2, size - 4096, size - 1, size / 3, 3 << 20};
  const fs::path wav = dir_ / "rec.wav";
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uintmax_t new_size = sizes[attempt % std::size(sizes)];
    const auto delay = std::chrono::microseconds(1000 * attempt);
    SCOPED_TRACE("shrunk to " + std::to_string(new_size) + " bytes after " +
                 std::to_string(delay.count()) + " us");
    fs::copy_file(large_wav(), wav, fs::copy_options::overwrite_existing);
    const fs::path opened = fs::canonical(wav);
    Background decoder("rec.wav", dir_.path());
    for (long polls = 0;
         polls < kMaxPolls && decoder.running() && !has_open(decoder.pid(), opened);)
      ++polls;
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::truncate(wav.c_str(), static_cast<off_t>(new_size)), 0) << std::strerror(errno);
    const int status = decoder.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << describe(status);
  }
}

// Sent once a temporary output stands: the decoder removes it and ends by that very signal,
// as a shell or script expects. A run that finished before the signal is tried again.
TEST_F(DecoderInterruptions, SignalRemovesTheTemporaryFilesAndEndsTheProgramByIt) {
  fs::create_symlink(large_wav(), dir_ / "rec.wav");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    std::string outcomes;
    bool ended_by_it = false;
    for (int attempt = 0; attempt < 5 && !ended_by_it; ++attempt) {
      for (const char* name : {"rec.txt", "rec.fw", "rec.bin"}) fs::remove(dir_ / name);
      Background decoder("rec.wav", dir_.path());
      bool seen = false;
      for (long polls = 0; polls < kMaxPolls && !seen && decoder.running(); ++polls)
        seen = has_temporary_file(dir_.path());
      if (seen) ::kill(decoder.pid(), sig);
      const int status = decoder.wait();
      outcomes +=
          (seen ? "signalled, then " : "no temporary file seen, ") + describe(status) + "; ";
      EXPECT_FALSE(has_temporary_file(dir_.path())) << describe(status);
      ended_by_it = seen && WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
    EXPECT_TRUE(ended_by_it) << outcomes;
  }
}

}  // namespace
}  // namespace tavik
