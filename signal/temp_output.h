// An output file written under a temporary name in the output's folder and renamed onto its
// name only when complete, so that a failed write, or a program ended by a signal, never
// leaves a broken file or harms one already standing under the name. Both programs write
// every output this way.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavik {

// Installs handlers for SIGINT, SIGTERM and SIGHUP once (a signal that is ignored when the
// program starts stays ignored); later calls do nothing. On such a signal every live
// temporary file is removed, then the signal's default action is restored and the signal is
// raised again, so the shell sees the program end by it. Async-signal-safe handler.
void install_cleanup_handlers();

// A temporary file on the list that the signal handler removes; TempOutput's own. Its
// c_path is path.c_str(), set once the name is complete: the handler reads nothing else.
struct LiveTempFile {
  std::string path;
  const char* c_path = nullptr;
  std::atomic<LiveTempFile*> next{nullptr};
};

class TempOutput {
 public:
  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput();  // discard() unless committed

  // Creates a new temporary file "<folder of out_name>/.<program>.XXXXXX" (mkstemp; then
  // fchmod to 0666 & ~umask, as a plain create would give) and registers it for removal on
  // a signal. False when it cannot be created.
  [[nodiscard]] bool create(const std::string& out_name, std::string_view program);
  // The open descriptor of the temporary file; -1 when there is none.
  [[nodiscard]] int fd() const;
  // Wraps the descriptor in a stdio stream (fdopen with mode, e.g. "w+b"); the stream then
  // owns the descriptor. nullptr on failure. At most once.
  [[nodiscard]] std::FILE* stream(const char* mode);
  // Closes the stream (checking ferror and fclose) or the descriptor, then renames the file
  // onto the output name. False when anything written did not reach the file or the rename
  // failed; the temporary file is then removed and the name keeps what it had.
  [[nodiscard]] bool commit();
  // Closes and removes the temporary file; the name keeps what it had.
  void discard();
  [[nodiscard]] const std::string& name() const;  // the output name

 private:
  // Closes the stream or the descriptor; false when that lost anything written.
  bool close_file();
  // Removes the temporary file, or renames it onto the output name, and leaves the list,
  // in one step that no signal can split.
  bool finish(bool publish);

  std::string out_name_;
  LiveTempFile live_;  // on the list while the temporary file exists
  bool is_live_ = false;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool stream_taken_ = false;
  bool ok_ = true;  // false once something has failed that the file cannot recover from
};

}  // namespace tavik
