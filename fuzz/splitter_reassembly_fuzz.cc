// Fuzz target: split_frames and then firmware_to_binary on an arbitrary value stream. The
// first byte picks the modulation (odd: QAM, even: FSK), the rest is the stream. The buffers
// carry over from input to input, as the program carries them from file to file.
#include <cstdint>
#include <cstdio>
#include <limits>

#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"
#include "decoder/reassembly.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavik::fuzz::silence_stdout();
  if (size == 0 || size - 1 > std::numeric_limits<std::int32_t>::max()) return 0;
  // Heap-held, as the program holds them, so a sanitizer sees an overrun of the block.
  static auto* const buffers = new tavik::DecoderBuffers{};
  const int modulation =
      tavik::channel_count_of((data[0] & 1) != 0 ? tavik::LineKind::kQam : tavik::LineKind::kFsk);
  const auto count = static_cast<std::int32_t>(size - 1);

  std::FILE* dump = std::tmpfile();
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  tavik::fuzz::check(dump != nullptr && records != nullptr && image != nullptr,
                     "cannot create temporary files");
  // The listener's log of the frames rides along: its notes must stay inside it too.
  tavik::FrameLog log;
  const tavik::SplitResult split =
      tavik::split_frames(data + 1, count, modulation, dump, records, *buffers, &log);
  const tavik::ReassemblyResult rebuilt =
      tavik::firmware_to_binary(records, image, modulation, *buffers, &log);
  (void)tavik::report_incomplete_image(rebuilt, split, modulation);
  std::fclose(dump);
  std::fclose(records);
  std::fclose(image);
  return 0;
}
