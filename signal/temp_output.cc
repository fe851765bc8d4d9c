// The live temporary files form a list that the signal handler walks. The list changes only
// while the three signals are blocked, and so does a temporary file's name on disk (created,
// renamed onto the output, removed): a handler therefore sees either a file that exists
// under a path on the list or none at all, never a list or a file half changed.
#include "signal/temp_output.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace tavik {

namespace {

static_assert(std::atomic<LiveTempFile*>::is_always_lock_free,
              "the signal handler reads the list through lock-free atomics only");

constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<LiveTempFile*> live_files{nullptr};

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
  return set;
}

// Holds the three signals back for its lifetime; one that arrives meanwhile is delivered
// when they are let through again.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    const sigset_t set = cleanup_signal_set();
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

void add_to_list(LiveTempFile* file) {
  file->next.store(live_files.load());
  live_files.store(file);
}

void remove_from_list(const LiveTempFile* file) {
  for (std::atomic<LiveTempFile*>* link = &live_files; link->load() != nullptr;
       link = &link->load()->next) {
    if (link->load() == file) {
      link->store(file->next.load());
      return;
    }
  }
}

// Only async-signal-safe calls: unlink, sigaction, sigprocmask, raise.
void remove_temp_files_and_reraise(int signal_number) {
  for (LiveTempFile* file = live_files.load(); file != nullptr; file = file->next.load())
    ::unlink(file->c_path);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // The signal is blocked while its handler runs; let it through so that it ends the
  // program here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = remove_temp_files_and_reraise;
  // No second signal breaks into the removal.
  action.sa_mask = cleanup_signal_set();
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kCleanupSignals) {
    struct sigaction previous = {};
    // A signal ignored from the start (nohup, a background job) was meant to be ignored.
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
}

TempOutput::~TempOutput() { discard(); }

bool TempOutput::create(const std::string& out_name, std::string_view program) {
  discard();
  out_name_ = out_name;
  ok_ = true;
  stream_taken_ = false;
  const std::size_t slash = out_name.rfind('/');
  live_.path.assign(out_name, 0, slash == std::string::npos ? 0 : slash + 1);
  live_.path += '.';
  live_.path += program;
  live_.path += ".XXXXXX";
  {
    // A signal between the creation and the list would leave the file behind.
    const CleanupSignalsBlocked blocked;
    fd_ = mkstemp(live_.path.data());
    if (fd_ < 0) return false;
    live_.c_path = live_.path.c_str();
    add_to_list(&live_);
    is_live_ = true;
  }
  // mkstemp creates the file 0600; give it the mode a plain create would have.
  ok_ = fchmod(fd_, 0666 & ~current_umask()) == 0;
  return true;
}

int TempOutput::fd() const { return fd_; }

std::FILE* TempOutput::stream(const char* mode) {
  if (fd_ < 0 || stream_taken_) return nullptr;
  stream_taken_ = true;
  stream_ = fdopen(fd_, mode);
  return stream_;
}

bool TempOutput::close_file() {
  bool ok = true;
  if (stream_ != nullptr) {
    ok = std::ferror(stream_) == 0;
    // fclose writes out what the stream still buffers: a full disk may show only here.
    ok = std::fclose(stream_) == 0 && ok;
    stream_ = nullptr;
  } else if (fd_ >= 0) {
    ok = ::close(fd_) == 0;
  }
  fd_ = -1;
  return ok;
}

bool TempOutput::finish(bool publish) {
  bool published = false;
  {
    const CleanupSignalsBlocked blocked;
    // rename replaces whatever stands at the name, a symbolic link included, and never
    // follows it.
    if (publish) published = std::rename(live_.c_path, out_name_.c_str()) == 0;
    if (!published) ::unlink(live_.c_path);
    remove_from_list(&live_);
    is_live_ = false;
  }
  return published;
}

bool TempOutput::commit() {
  if (!is_live_) return false;
  const bool written = close_file() && ok_;
  return finish(written);
}

void TempOutput::discard() {
  (void)close_file();
  if (is_live_) (void)finish(false);
}

const std::string& TempOutput::name() const { return out_name_; }

}  // namespace tavik
