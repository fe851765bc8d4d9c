// The built tavik_fw_encode stopped by SIGTERM, SIGINT or SIGHUP while it writes a large WAV
// file: it must end by that very signal and leave no temporary file behind. The test waits
// until the hidden temporary file shows up, then sends the signal; a run that finishes
// before the signal reaches it is tried again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Starts tavik_fw_encode with args after its invocation name in folder cwd, its output
// streams thrown away and the three signals at their default actions, whatever the test
// runner left them at.
pid_t start_encoder(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv_text = {"tavik_fw_encode"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        chdir(cwd.c_str()) != 0)
      _exit(127);
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      signal(signal_number, SIG_DFL);
      sigaddset(&set, signal_number);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    execv(TAVIK_FW_ENCODE_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

bool is_temp_name(const std::string& name) { return name.rfind(".tavik_fw_encode.", 0) == 0; }

bool holds_temp_file(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (is_temp_name(entry.path().filename().string())) return true;
  return false;
}

// The wait status once the process has ended, or nothing while it runs.
std::optional<int> ended(pid_t pid, bool wait) {
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (got == pid) return status;
    if (got == 0) return std::nullopt;
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
}

TEST(EncoderSignals, ASignalDuringTheWriteRemovesTheTemporaryFileAndEndsTheEncoder) {
  // About 200 MB of QAM signal: the write takes long enough for the signal to find it.
  const test::Bytes image = test::base_image(4 << 20);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const test::TempDir dir;
    test::write_file(dir / "fw.bin", image);
    bool signalled = false;
    for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      fs::remove(dir / "fw.wav");
      const pid_t pid = start_encoder({"-n", "trell", "fw.bin"}, dir.path());
      std::optional<int> status;
      while (!(status = ended(pid, false)) && !holds_temp_file(dir.path())) usleep(100);
      if (status) {
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the run failed";
        continue;  // finished before the signal could be sent
      }
      ASSERT_EQ(kill(pid, signal_number), 0);
      status = ended(pid, true);
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) continue;  // finished just before
      signalled = true;
      ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
      EXPECT_EQ(WTERMSIG(*status), signal_number);
      const std::vector<std::string> left = test::list_tree(dir.path());
      for (const std::string& name : left) EXPECT_FALSE(is_temp_name(name)) << name;
      if (left.size() > 1) {  // the signal came after the rename
        EXPECT_EQ(left, (std::vector<std::string>{"fw.bin", "fw.wav"}));
      }
    }
    EXPECT_TRUE(signalled) << "every run finished before the signal reached it";
  }
}

}  // namespace
}  // namespace tavik
