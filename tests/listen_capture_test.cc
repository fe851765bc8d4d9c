// tavik_fw_listen --capture against a sound server of the test's own: a PulseAudio daemon in a
// scratch folder with null sinks at 44.1 and 48 kHz, reached by its socket's path alone, so
// no other sound server is touched. The encoder's WAV files are played into a sink with paplay
// while the listener captures the sink's monitor, in real time: each transmission must come
// back as tavik_fw_decode rebuilds its clean file. The timeouts are guards against a hang only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/listen_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::TempDir;

constexpr auto kGuard = std::chrono::seconds(180);

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// A program running on its own, found on PATH, with standard output and error in files and
// the environment changed by env ("NAME=value" sets, "NAME" removes).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& cwd) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out = (logs_ / "stdout").string();
    const std::string err = (logs_ / "stderr").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ != 0) return;
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    ::umask(022);
    for (const std::string& e : env) {
      const std::size_t equals = e.find('=');
      if (equals == std::string::npos)
        ::unsetenv(e.c_str());
      else
        ::setenv(e.substr(0, equals).c_str(), e.c_str() + equals + 1, 1);
    }
    // A signal ignored by whoever started the tests would stay ignored across exec.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reap(status);
    return false;
  }
  void signal(int signal_number) const {
    if (!reaped_) ::kill(pid_, signal_number);
  }
  // Its exit status, once it exited: -1 when a signal ended it, -2 when it had to be killed
  // after the guard.
  int wait(std::chrono::seconds guard = kGuard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (running()) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = -2;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  [[nodiscard]] std::string out() const { return test::read_text(logs_ / "stdout"); }
  [[nodiscard]] std::string err() const { return test::read_text(logs_ / "stderr"); }

 private:
  void reap(int status) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir logs_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Waits until what holds, for the guard at most; false when it never held.
template <class What>
bool eventually(What what, std::chrono::seconds guard = kGuard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!what()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The daemon, its runtime, state and configuration in a folder of its own (it runs as root in
// CI, where it warns and carries on), loading nothing but its modules named here.
class SoundServer {
 public:
  SoundServer() {
    test::write_text(dir_ / "client.conf", "");
    const std::string home = dir_.path().string();
    server_ = std::make_unique<Child>(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=no", "--high-priority=no", "--no-cpu-limit=yes", "--log-target=stderr",
            "--load=module-null-sink sink_name=tavik44 rate=44100",
            "--load=module-null-sink sink_name=tavik48 rate=48000",
            "--load=module-null-sink sink_name=mono rate=22050 channels=1",
            // Last: once its socket is there, the sinks are.
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()},
        std::vector<std::string>{
            "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home + "/config",
            "PULSE_RUNTIME_PATH=" + home + "/runtime", "PULSE_STATE_PATH=" + home + "/state",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus", "DISPLAY", "PULSE_SERVER"},
        dir_.path());
    struct stat st {};
    ready_ = eventually([this, &st] { return ::stat(socket().c_str(), &st) == 0; }, 30s);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string log() const { return server_->err(); }
  // What a client needs to reach this server and no other.
  [[nodiscard]] std::vector<std::string> client_env() const {
    return {"PULSE_SERVER=unix:" + socket(),
            "PULSE_CLIENTCONFIG=" + (dir_ / "client.conf").string()};
  }
  // Ends it as a crash would.
  void kill() {
    server_->signal(SIGKILL);
    (void)server_->wait();
  }

 private:
  [[nodiscard]] std::string socket() const { return (dir_ / "native").string(); }

  TempDir dir_;
  std::unique_ptr<Child> server_;
  bool ready_ = false;
};

// The listener's lines of a transmission rebuilt whole: the line of what was heard, whose
// measured figures vary, the decoder's lines for the clean file and the summary.
void expect_recovered(const std::string& out, const std::string& heard,
                      const test::CleanDecode& clean, const std::string& base) {
  const std::size_t at = out.find(heard);
  ASSERT_NE(at, std::string::npos) << heard << " in\n" << out;
  const std::size_t end = out.find('\n', at);
  ASSERT_NE(end, std::string::npos) << out;
  const std::string after = out.substr(end + 1);
  EXPECT_EQ(after.substr(0, clean.lines_from_header.size()), clean.lines_from_header) << out;
  EXPECT_EQ(after.substr(clean.lines_from_header.size(), test::recovered_line(base).size()),
            test::recovered_line(base))
      << out;
}

// Files the listener left under a temporary name.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> left;
  for (const std::string& name : test::list_tree(dir))
    if (name.starts_with(".")) left.push_back(name);
  return left;
}

class ListenCapture : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("pulseaudio") || !on_path("paplay") || !on_path("pactl")) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true")
        FAIL() << "pulseaudio, paplay and pactl are needed (Debian: pulseaudio pulseaudio-utils)";
      GTEST_SKIP() << "pulseaudio, paplay or pactl is not installed";
    }
    server_ = std::make_unique<SoundServer>();
    ASSERT_TRUE(server_->ready()) << server_->log();
  }

  // The listener, started in the work folder on this server.
  std::unique_ptr<Child> listen(std::vector<std::string> args,
                                const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), TAVIK_FW_LISTEN_PATH);
    std::vector<std::string> all = server_->client_env();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Child>(args, all, work_.path());
  }
  // Plays wav into sink, from its start: returns at once.
  std::unique_ptr<Child> start_playing(const Bytes& wav, const std::string& sink) {
    const fs::path file = scratch_ / ("play-" + std::to_string(played_++) + ".wav");
    test::write_file(file, wav);
    return std::make_unique<Child>(
        std::vector<std::string>{"paplay", "--device=" + sink, file.string()},
        server_->client_env(), scratch_.path());
  }
  // Plays wav into sink to its end.
  void play(const Bytes& wav, const std::string& sink) {
    const std::unique_ptr<Child> player = start_playing(wav, sink);
    ASSERT_EQ(player->wait(), 0) << player->err();
  }
  // Waits until the listener records: before that, what is played is not heard.
  void wait_until_recording(Child& listener) {
    const std::vector<std::string> list = {"pactl", "list", "short", "source-outputs"};
    ASSERT_TRUE(eventually([&] {
      if (!listener.running()) return true;
      Child pactl(list, server_->client_env(), scratch_.path());
      return pactl.wait() == 0 && !pactl.out().empty();
    }));
    ASSERT_TRUE(listener.running()) << listener.out() << listener.err();
  }

  std::unique_ptr<SoundServer> server_;
  TempDir work_;
  TempDir scratch_;
  int played_ = 0;
};

// Two images: the second one's bytes in the reverse order.
Bytes first_image() { return test::base_image(16384); }
Bytes second_image() {
  Bytes image = test::base_image(16384);
  return Bytes(image.rbegin(), image.rend());
}

// A session at 48 kHz, resampled by the server on the way in and by the listener on the way
// out: an FSK transmission, then a QAM one, each written as it ends; --count ends the run.
TEST_F(ListenCapture, RebuildsEachTransmissionOfASession) {
  const Bytes fsk = test::encoded_wav(first_image(), "Fenwa");
  const Bytes qam = test::encoded_wav(second_image(), "Zuvo");
  const test::CleanDecode fsk_clean = test::clean_decode(fsk);
  const test::CleanDecode qam_clean = test::clean_decode(qam);
  const std::unique_ptr<Child> listener =
      listen({"--capture=tavik48.monitor", "-o", "fw", "--count", "2"});
  wait_until_recording(*listener);
  play(fsk, "tavik48");
  // Written as it ended, before the next one came.
  EXPECT_TRUE(eventually([&] { return fs::exists(work_ / "fw.bin"); }, 30s));
  EXPECT_EQ(test::read_file(work_ / "fw.bin"), fsk_clean.bin);
  play(qam, "tavik48");
  ASSERT_EQ(listener->wait(), 0) << listener->out() << listener->err();
  const std::string out = listener->out();
  expect_recovered(out, "Heard FSK Fenwa from ", fsk_clean, "fw");
  expect_recovered(out, "Heard QAM Zuvo from ", qam_clean, "fw-2");
  // The dump (.txt) is not compared: its counts of the lead-in and closing runs are of what
  // was heard, which the server's resampler can shift by a value.
  EXPECT_EQ(test::read_file(work_ / "fw.fw"), fsk_clean.fw);
  EXPECT_EQ(test::read_file(work_ / "fw-2.bin"), qam_clean.bin);
  EXPECT_EQ(test::read_file(work_ / "fw-2.fw"), qam_clean.fw);
  EXPECT_EQ(listener->err(), "");
}

// An FSK transmission through a sink at the line's own rate, where neither side resamples.
TEST_F(ListenCapture, RebuildsAnFskTransmissionAtTheLineRate) {
  const Bytes fsk = test::encoded_wav(first_image(), "Fenwa");
  const test::CleanDecode clean = test::clean_decode(fsk);
  const std::unique_ptr<Child> listener =
      listen({"--capture=tavik44.monitor", "-o", "fw", "--count", "1"});
  wait_until_recording(*listener);
  play(fsk, "tavik44");
  ASSERT_EQ(listener->wait(), 0) << listener->out() << listener->err();
  expect_recovered(listener->out(), "Heard FSK Fenwa from ", clean, "fw");
  EXPECT_EQ(test::read_file(work_ / "fw.bin"), clean.bin);
  EXPECT_EQ(test::read_file(work_ / "fw.fw"), clean.fw);
}

// A capture ended mid-way, by a signal while a transmission comes in, or by the server going
// away: the transmission written before stays, and no temporary file is left.
enum class Ending { kSigint, kSigterm, kServerGone };

struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class ListenCaptureEnding : public ListenCapture, public testing::WithParamInterface<EndingCase> {};

TEST_P(ListenCaptureEnding, KeepsWhatWasWritten) {
  const EndingCase& c = GetParam();
  const Bytes wav = test::encoded_wav(first_image(), "Pello");
  const test::CleanDecode clean = test::clean_decode(wav);
  const std::unique_ptr<Child> listener = listen({"--capture=tavik44.monitor", "-o", "fw"});
  wait_until_recording(*listener);
  play(wav, "tavik44");
  ASSERT_TRUE(eventually([&] { return fs::exists(work_ / "fw.bin"); }, 30s)) << listener->out();
  std::unique_ptr<Child> player;
  if (c.ending == Ending::kServerGone) {
    server_->kill();
  } else {
    // Well into the second transmission's blocks.
    player = start_playing(wav, "tavik44");
    std::this_thread::sleep_for(4s);
    listener->signal(c.ending == Ending::kSigint ? SIGINT : SIGTERM);
  }
  // Not recovered: the second transmission was cut, or the capture failed.
  EXPECT_EQ(listener->wait(), 1) << listener->out() << listener->err();
  const std::string out = listener->out();
  expect_recovered(out, "Heard QAM Pello from ", clean, "fw");
  EXPECT_EQ(test::read_file(work_ / "fw.bin"), clean.bin);
  if (c.ending == Ending::kServerGone) {
    EXPECT_TRUE(
        out.ends_with("Wrote fw.bin, fw.fw, fw.txt: recovered\n"
                      "Capture ended: the connection to the sound server was lost\n"))
        << out;
  } else {
    // The one cut short is said and written as far as it came.
    const std::size_t second = out.find("Heard QAM Pello from ", out.find("recovered\n"));
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find(test::summary_start("fw-2") + "not recovered, ", second), std::string::npos)
        << out;
  }
  EXPECT_EQ(temporary_files(work_.path()), std::vector<std::string>{});
  EXPECT_EQ(listener->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, ListenCaptureEnding,
                         testing::Values(EndingCase{"Sigint", Ending::kSigint},
                                         EndingCase{"Sigterm", Ending::kSigterm},
                                         EndingCase{"ServerGone", Ending::kServerGone}),
                         [](const testing::TestParamInfo<EndingCase>& info) {
                           return std::string(info.param.name);
                         });

// A source that delivers nothing: a sink suspended by hand sends its monitor no audio.
TEST_F(ListenCapture, SaysWhenTheSourceDeliversNothing) {
  Child suspend({"pactl", "suspend-sink", "tavik48", "1"}, server_->client_env(), work_.path());
  ASSERT_EQ(suspend.wait(), 0) << suspend.err();
  const std::unique_ptr<Child> listener = listen({"--capture=tavik48.monitor", "-o", "fw"});
  EXPECT_EQ(listener->wait(), 1);
  EXPECT_EQ(listener->out(),
            "Capture ended: no audio came from tavik48.monitor in 5 s\nNo transmission found\n");
  EXPECT_EQ(listener->err(), "");
  EXPECT_EQ(test::list_tree(work_.path()), std::vector<std::string>{});
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string out;
};

// What stops a capture before it starts, or ends it with nothing heard, in one line and
// status 1, no output written.
TEST_F(ListenCapture, SaysWhyNothingCameBack) {
  const std::string no_server = "PULSE_SERVER=unix:" + (work_ / "none").string();
  const RefusedCase cases[] = {
      {"no server",
       {"--capture", "-o", "fw"},
       {no_server},
       "Cannot connect to the sound server: Connection refused\n"},
      {"no server to list",
       {"--list-sources"},
       {no_server},
       "Cannot connect to the sound server: Connection refused\n"},
      {"an unknown source",
       {"--capture=nothing.here", "-o", "fw"},
       {},
       "The sound server has no source named nothing.here (--list-sources lists them)\n"},
      // Not the default one, which plays on: --for counts the source's audio.
      {"nothing heard for a while",
       {"--capture=tavik48.monitor", "--for", "1.5", "-o", "fw"},
       {},
       "No transmission found\n"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Child> listener = listen(c.args, c.env);
    EXPECT_EQ(listener->wait(), 1);
    EXPECT_EQ(listener->out(), c.out);
    EXPECT_EQ(listener->err(), "");
    EXPECT_EQ(test::list_tree(work_.path()), std::vector<std::string>{});
  }
}

TEST_F(ListenCapture, ListsTheSources) {
  const std::unique_ptr<Child> listener = listen({"--list-sources"});
  EXPECT_EQ(listener->wait(), 0);
  std::string out = "\n";
  out += listener->out();
  for (const char* line :
       {"tavik44.monitor: 44100 Hz, 2 channels, ", "tavik48.monitor: 48000 Hz, 2 channels, ",
        "mono.monitor: 22050 Hz, 1 channel, "})
    EXPECT_NE(out.find(std::string("\n") + line), std::string::npos) << line << " in\n" << out;
  EXPECT_EQ(test::lines_of(listener->out()).size(), 3U) << out;
  EXPECT_EQ(listener->err(), "");
}

}  // namespace
}  // namespace tavik
