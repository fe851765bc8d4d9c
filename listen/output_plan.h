// The names a run of tavik_fw_listen gives its outputs: each transmission's base name, the
// numbering of the later ones, the question whether a name is one the run may write, asked
// of the report's name before anything is read, and whether an output would replace one of the
// run's recordings.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "decoder/rebuild.h"

namespace tavik::listen {

// The key that two spellings of the same path share: its folder resolved (symlinks, "." and
// "..", the working folder) as far as it exists, then its own last component as written. An
// output is renamed onto its name, so what stands there (a link, say) never matters.
[[nodiscard]] std::string path_key(const std::string& name);

// The outputs of a run. Without -o, a recording's first transmission is named after it
// (rec.wav: rec.*), the next ones rec-2.*, rec-3.*...; after -o BASE they are numbered across
// the run: BASE.*, BASE-2.*...; a BASE that ends in '/' or names a folder puts them in that
// folder, named after each recording as without -o. A name given once is never given again in
// the run: a later transmission that would take it gets the next number free.
class Namer {
 public:
  // base is -o's argument (not empty), or nullptr without -o.
  explicit Namer(const char* base);

  // The outputs of the next transmission, the index_in_recording-th (from 1) of recording
  // ("-" is standard input).
  OutputNames next(const std::string& recording, int index_in_recording);

  // True when name is one this run could give an output of one of the recordings, whatever
  // number its transmission takes.
  [[nodiscard]] bool may_name(const std::vector<std::string>& recordings,
                              const std::string& name) const;

  // The base of a recording's first transmission, before any numbering.
  [[nodiscard]] std::string first_base(const std::string& recording) const;

 private:
  [[nodiscard]] bool given(const std::string& base) const;

  std::string base_;    // -o's argument; the folder in folder mode
  bool beside_ = true;  // no -o
  bool folder_ = false;
  int numbered_ = 0;            // across the run, after a plain BASE
  std::set<std::string> keys_;  // of every name given out
};

// The run's recordings as they stood before any was read, so that no output replaces one: not
// the one being read, nor one read before, nor one still to come, whatever -f says.
class RecordingFiles {
 public:
  // "-" stands for the file standard input reads, when it is one.
  explicit RecordingFiles(const std::vector<std::string>& recordings);

  // True, after saying which, when an output would stand where a recording is: under its
  // name, or as the same file (a hard link, or a link either way). input_fd is the recording
  // being read, or -1.
  [[nodiscard]] bool replaced_by(const OutputNames& names, int input_fd) const;

 private:
  struct File {
    dev_t dev;
    ino_t ino;
  };
  std::set<std::string> keys_;  // of every recording named
  std::vector<File> files_;     // of those that stood
};

}  // namespace tavik::listen
