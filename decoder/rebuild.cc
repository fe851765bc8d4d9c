// The split, the reassembly and the publishing of the three outputs, for both programs.
#include "decoder/rebuild.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "decoder/frame_splitter.h"
#include "decoder/reassembly.h"
#include "signal/output_name.h"
#include "signal/spill_stream.h"
#include "signal/temp_output.h"

namespace tavik {

OutputNames::OutputNames(std::string_view input)
    : names{output_name(input, ".txt"), output_name(input, ".fw"), output_name(input, ".bin")} {}

OutputNames OutputNames::after_base(const std::string& base) {
  OutputNames n;
  n.names[kDump] = base + ".txt";
  n.names[kRecords] = base + ".fw";
  n.names[kImage] = base + ".bin";
  return n;
}

bool output_is_input(int fd, const OutputNames& outputs) {
  struct stat in {};
  if (::fstat(fd, &in) != 0 || S_ISDIR(in.st_mode)) return false;
  for (const std::string& name : outputs.names) {
    struct stat out {};
    if (::stat(name.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
      std::printf("Output %s is the input file\n", name.c_str());
      return true;
    }
  }
  return false;
}

namespace {

// The temporary files behind the three outputs, published together or not at all.
class Outputs {
 public:
  Outputs(const OutputNames& names, std::string_view program, WriteFailure* failure)
      : names_(names), program_(program), failure_(failure) {}

  // False, after saying which, when an output cannot be created. With a failure to note, a
  // file that cannot be created is noted there and its output goes to memory.
  bool create() {
    static constexpr const char* kModes[kOutputCount] = {"w", "w+b", "w+b"};
    for (int k = 0; k < kOutputCount; ++k) {
      const std::string& name = names_.names[k];
      struct stat st {};
      // A folder at the name could never take the file.
      const bool folder = ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (failure_ != nullptr) {
        const bool created = !folder && files_[k].create(name, program_);
        const int error = folder ? EISDIR : errno;
        streams_[k] = spills_[k].open(created ? files_[k].fd() : -1, created ? 0 : error);
        if (!created) note(k, error);
        // Only memory for the stream itself can be lacking.
        if (streams_[k] == nullptr) note(k, ENOMEM);
      } else {
        streams_[k] =
            !folder && files_[k].create(name, program_) ? files_[k].stream(kModes[k]) : nullptr;
      }
      if (streams_[k] == nullptr) {
        if (failure_ == nullptr) std::printf("Cannot write to file %s\n", name.c_str());
        discard();
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] std::FILE* stream(Output k) const { return streams_[k]; }

  // Renames all three onto their names; false, after saying which, when one fails, and the
  // ones not yet renamed are removed.
  bool publish() {
    if (failure_ != nullptr) {
      for (int k = 0; k < kOutputCount; ++k) {
        if (!spills_[k].close()) note(k, spills_[k].error());
      }
      for (int k = 0; k < kOutputCount && failure_->output == kOutputCount; ++k) {
        if (!files_[k].commit()) note(k, errno);
      }
      if (failure_->output == kOutputCount) return true;
      discard();
      return false;
    }
    for (int k = 0; k < kOutputCount; ++k) {
      if (!files_[k].commit()) {
        std::printf("Cannot write to file %s\n", names_.names[k].c_str());
        discard();
        return false;
      }
    }
    return true;
  }
  void discard() {
    for (SpillStream& s : spills_) (void)s.close();
    for (TempOutput& f : files_) f.discard();
  }

 private:
  // The first failure is the one said.
  void note(int k, int error) {
    if (failure_->output == kOutputCount) *failure_ = WriteFailure{k, error};
  }

  const OutputNames& names_;
  std::string_view program_;
  WriteFailure* failure_;
  TempOutput files_[kOutputCount];
  // Declared after the files: each stream is closed before its descriptor.
  SpillStream spills_[kOutputCount];
  std::FILE* streams_[kOutputCount] = {};
};

// Pushes a stream's buffered bytes to its file; false when any write to it has failed.
bool flushed(std::FILE* f) { return std::fflush(f) == 0 && std::ferror(f) == 0; }

}  // namespace

RebuildResult split_and_rebuild(const OutputNames& names, std::string_view program, int modulation,
                                const std::uint8_t* values, std::int32_t count,
                                const std::function<void()>& release_values,
                                DecoderBuffers& buffers, FrameLog* log, WriteFailure* failure) {
  RebuildResult result;
  Outputs outputs(names, program, failure);
  if (!outputs.create()) return RebuildResult{true, true};
  const SplitResult split = split_frames(values, count, modulation, outputs.stream(kDump),
                                         outputs.stream(kRecords), buffers, log);
  // Tells the two streams apart before the reassembly's rewind clears the error indicator.
  const bool records_split_ok = std::ferror(outputs.stream(kRecords)) == 0;
  release_values();
  const ReassemblyResult rebuilt = firmware_to_binary(
      outputs.stream(kRecords), outputs.stream(kImage), modulation, buffers, log);
  if (rebuilt.check_failed) result.failed = true;
  if (rebuilt.header_found) result.image_size = rebuilt.header_size;
  if (report_incomplete_image(rebuilt, split, modulation)) result.failed = true;

  // A write that did not reach the disk is no success, and nothing of it is published.
  const bool records_ok = flushed(outputs.stream(kRecords)) && records_split_ok;
  const bool image_ok = flushed(outputs.stream(kImage)) && !rebuilt.write_failed;
  const int unwritten = !records_ok      ? kRecords
                        : !split.written ? kDump
                        : !image_ok      ? kImage
                                         : kOutputCount;
  if (unwritten != kOutputCount) {
    if (failure == nullptr) {
      std::printf("Cannot write to file %s\n", names.names[unwritten].c_str());
      outputs.discard();
      return RebuildResult{true, true};
    }
    // Only memory for what a stream went on holding can have been lacking.
    if (failure->output == kOutputCount) *failure = WriteFailure{unwritten, ENOMEM};
    outputs.discard();
    return RebuildResult{true, true, result.image_size};
  }
  if (!outputs.publish()) {
    if (failure == nullptr) return RebuildResult{true, true};
    return RebuildResult{result.failed || rebuilt.unknown_marker, true, result.image_size};
  }
  // The image so far is published all the same: it is what the signal held.
  if (rebuilt.unknown_marker) return RebuildResult{true, true};
  return result;
}

}  // namespace tavik
