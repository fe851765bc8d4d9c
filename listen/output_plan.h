// The names a run of tavik_fw_listen gives its outputs: each transmission's base name, the
// numbering of the later ones, and the question whether a name is one the run may write, asked
// of the report's name before anything is read.
#pragma once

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

}  // namespace tavik::listen
