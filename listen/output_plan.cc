// Output names of a run: the folder of a name is compared resolved, so "./rec.bin",
// "sub/../rec.bin" and a link to the working folder all name the same output.
#include "listen/output_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "signal/output_name.h"

namespace tavik::listen {

namespace {

// base for the first transmission, base-2, base-3... for the next ones.
std::string numbered(const std::string& base, int n) {
  return n <= 1 ? base : base + '-' + std::to_string(n);
}

// True for the digits of a number the numbering gives after the first: 2 and up, as written.
bool later_number(std::string_view digits) {
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return false;
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  return digits.size() > 1 || digits.front() >= '2';
}

}  // namespace

std::string path_key(const std::string& name) {
  namespace fs = std::filesystem;
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  std::error_code error;
  fs::path resolved = fs::absolute(folder, error);
  if (!error) resolved = fs::weakly_canonical(resolved, error);
  std::string key = error ? fs::path(folder).lexically_normal().string() : resolved.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key != "/") key += '/';
  return key + last;
}

Namer::Namer(const char* base) {
  if (base == nullptr) return;
  beside_ = false;
  base_ = base;
  struct stat st {};
  folder_ = base_.ends_with('/') || (::stat(base, &st) == 0 && S_ISDIR(st.st_mode));
  if (folder_ && !base_.ends_with('/')) base_ += '/';
}

std::string Namer::first_base(const std::string& recording) const {
  if (beside_) return output_name(recording, "");
  if (!folder_) return base_;
  // Standard input has no name of its own to give.
  if (recording == "-") return base_ + "stdin";
  const std::size_t slash = recording.rfind('/');
  return base_ +
         output_name(slash == std::string::npos ? recording : recording.substr(slash + 1), "");
}

bool Namer::given(const std::string& base) const {
  const OutputNames names = OutputNames::after_base(base);
  for (const std::string& name : names.names)
    if (keys_.contains(path_key(name))) return true;
  return false;
}

OutputNames Namer::next(const std::string& recording, int index_in_recording) {
  const bool across_run = !beside_ && !folder_;
  const std::string base = first_base(recording);
  int n = across_run ? numbered_ + 1 : index_in_recording;
  while (given(numbered(base, n))) ++n;
  if (across_run) numbered_ = n;
  OutputNames names = OutputNames::after_base(numbered(base, n));
  for (const std::string& name : names.names) keys_.insert(path_key(name));
  return names;
}

bool Namer::may_name(const std::vector<std::string>& recordings, const std::string& name) const {
  const std::string key = path_key(name);
  const auto of_family = [&key](const std::string& base) {
    const std::string stem_of_base = path_key(base);
    for (const std::string_view suffix : {".txt", ".fw", ".bin"}) {
      if (!key.ends_with(suffix)) continue;
      const std::string_view stem = std::string_view(key).substr(0, key.size() - suffix.size());
      if (stem == stem_of_base) return true;
      if (stem.starts_with(stem_of_base) && stem.size() > stem_of_base.size() &&
          stem[stem_of_base.size()] == '-' && later_number(stem.substr(stem_of_base.size() + 1)))
        return true;
    }
    return false;
  };
  if (!beside_ && !folder_) return of_family(base_);
  for (const std::string& recording : recordings)
    if (of_family(first_base(recording))) return true;
  return false;
}

RecordingFiles::RecordingFiles(const std::vector<std::string>& recordings) {
  for (const std::string& recording : recordings) {
    struct stat st {};
    const bool stands =
        recording == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(recording.c_str(), &st) == 0;
    // A folder is never written over, nor read.
    if (stands && S_ISDIR(st.st_mode)) continue;
    // A name is kept even for a file not there: the run would read its own output under it.
    if (recording != "-") keys_.insert(path_key(recording));
    if (stands) files_.push_back({st.st_dev, st.st_ino});
  }
}

bool RecordingFiles::replaced_by(const OutputNames& names, int input_fd) const {
  struct stat in {};
  const bool reading = input_fd >= 0 && ::fstat(input_fd, &in) == 0 && !S_ISDIR(in.st_mode);
  for (const std::string& name : names.names) {
    struct stat out {};
    const bool stands = ::stat(name.c_str(), &out) == 0;
    const auto is_out = [&out](dev_t dev, ino_t ino) {
      return out.st_dev == dev && out.st_ino == ino;
    };
    const bool same_file =
        stands && ((reading && is_out(in.st_dev, in.st_ino)) ||
                   std::any_of(files_.begin(), files_.end(),
                               [&is_out](const File& f) { return is_out(f.dev, f.ino); }));
    if (same_file || keys_.contains(path_key(name))) {
      // Said as the decoder says it of its own input.
      std::printf("Output %s is the input file\n", name.c_str());
      return true;
    }
  }
  return false;
}

}  // namespace tavik::listen
