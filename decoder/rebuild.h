// The step both programs share once they hold a value stream: the split into frames, the
// reassembly, the checks at the end and the three outputs, published together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"

namespace tavik {

// The three outputs in the order they are created, checked and reported.
enum Output { kDump, kRecords, kImage, kOutputCount };

struct OutputNames {
  // Beside the input, by the encoder's naming rule: rec.wav gives rec.txt, rec.fw, rec.bin.
  explicit OutputNames(std::string_view input);
  // After a base name as it stands: base gives base.txt, base.fw, base.bin.
  static OutputNames after_base(const std::string& base);
  std::string names[kOutputCount];

 private:
  OutputNames() = default;
};

// True, after saying so, when an output name is the file open on fd under any name: its
// outputs would destroy it. A folder has no outputs to fear for.
[[nodiscard]] bool output_is_input(int fd, const OutputNames& outputs);

// The first output that could not be written, and why, for a caller that says so itself.
struct WriteFailure {
  int output = kOutputCount;  // kOutputCount while every output was written
  int error = 0;              // its errno
};

struct RebuildResult {
  bool failed = false;   // a check did not pass or the image is incomplete
  bool end_run = false;  // an output could not be written, or an unknown marker stopped it
  std::uint32_t image_size = 0;  // as the header record gives it; 0 when none did
};

// Splits count values (modulation 1: FSK bytes, 2: QAM cycle values) into frames,
// reassembles the image, says what it lacks and publishes the three outputs through
// temporary files named after program, or none of them when a write failed.
// release_values is called once the values are no longer read. With log, each frame is noted
// there as the split found it and the reassembly judged it. With failure, an output that cannot
// be created or written goes on in memory, so that what is printed is what a good disk would
// give; nothing is published then, failure says what failed instead of a "Cannot write" line,
// and failed tells the checks alone.
[[nodiscard]] RebuildResult split_and_rebuild(const OutputNames& names, std::string_view program,
                                              int modulation, const std::uint8_t* values,
                                              std::int32_t count,
                                              const std::function<void()>& release_values,
                                              DecoderBuffers& buffers, FrameLog* log = nullptr,
                                              WriteFailure* failure = nullptr);

}  // namespace tavik
