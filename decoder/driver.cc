// Decoder driver: one WAV file after the other, each in a few steps: open and check, the
// header, the samples and their demodulation, the split into frames, the reassembly, the
// checks at the end. The outputs are written under temporary names and take their own names
// only when complete, so a failed run leaves the files that stood there as they were.
#include "decoder/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "decoder/rebuild.h"
#include "decoder/wav_input.h"
#include "signal/line_format.h"
#include "signal/temp_output.h"
#include "signal/wav_format.h"

namespace tavik {

namespace {

constexpr std::string_view kProgram = "tavik_fw_decode";

// Mono carries FSK, stereo QAM; nothing else is a line.
bool is_line_channel_count(std::uint32_t n) { return n == kFskChannels || n == kQamChannels; }

FileResult end_run(int status) { return FileResult{true, status, true}; }
FileResult file_failed() { return FileResult{false, kDecoderOk, true}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using ValueBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// What the header tells, once it has passed its checks.
struct Format {
  std::uint32_t channel_count = 0;
  std::uint32_t frame_count = 0;  // as the header announces
  std::uint32_t present = 0;      // as the file's size allows
};

// Reads and checks the header and prints the "Channels" line and the header's faults; an
// empty result ends the run with the result given.
std::optional<Format> read_format(int fd, DecoderBuffers& buffers, FileResult& result) {
  std::uint8_t* header = buffers.fill.data();
  read_wav_header_bytes(fd, header);
  const WavHeaderFields h = read_wav_header(header);
  if (!h.ids_match || h.format_tag != kWavPcmFormat) {
    std::printf("Invalid format %d\n", static_cast<int>(h.format_tag));
    result = end_run(kDecoderFailed);
    return std::nullopt;
  }
  if (h.bits_per_sample != kBitsPerSample) {
    std::printf("Invalid sample format\n");
    result = end_run(kDecoderFailed);
    return std::nullopt;
  }
  Format f;
  f.channel_count = h.channel_count;
  f.frame_count = h.block_align == 0 ? 0 : h.data_size / h.block_align;
  std::printf("Channels %u, width %d frames %u, rate %.0f\n", f.channel_count, kBitsPerSample,
              f.frame_count, static_cast<double>(h.sample_rate));
  if (f.frame_count / 8 == 0) {
    std::printf("Malloc\n");
    result = end_run(kDecoderFailed);
    return std::nullopt;
  }
  if (!is_line_channel_count(f.channel_count)) {
    std::printf("Unsupported channel count %u\n", f.channel_count);
    result.failed = true;
    return f;
  }
  struct stat st {};
  std::uint64_t file_bytes = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) file_bytes = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t body = file_bytes >= kWavHeaderBytes ? file_bytes - kWavHeaderBytes : 0;
  const std::uint64_t available = body / (f.channel_count * kBytesPerSample);
  f.present = available < f.frame_count ? static_cast<std::uint32_t>(available) : f.frame_count;
  return f;
}

// Reads the samples and demodulates them into values: one byte per 8 frames at the most.
// False, after saying so, when the memory for them cannot be had.
bool demodulate(int fd, const Format& format, ValueBuffer& values, Demodulated& demodulated,
                FileResult& result) {
  if (!is_line_channel_count(format.channel_count)) return true;
  // Too few frames for one value: nothing to read.
  demodulated.frames_read = format.present;
  if (format.present / 8 != 0) {
    values.reset(static_cast<std::uint8_t*>(std::malloc(format.present / 8)));
    if (!values ||
        !read_and_demodulate(fd, format.channel_count, format.present, values.get(), demodulated)) {
      std::printf("Malloc\n");
      return false;
    }
  }
  if (demodulated.frames_read < format.frame_count) {
    std::printf("Short data chunk: %u of %u frames\n", demodulated.frames_read, format.frame_count);
    result.failed = true;
  }
  return true;
}

// Splits the values into frames, reassembles the image and publishes the three outputs.
FileResult split_and_rebuild(const OutputNames& names, int modulation, ValueBuffer values,
                             std::int32_t value_count, DecoderBuffers& buffers, FileResult result) {
  const RebuildResult r = split_and_rebuild(
      names, kProgram, modulation, values.get(), value_count, [&values] { values.reset(); },
      buffers);
  if (r.end_run) return end_run(kDecoderFailed);
  if (r.failed) result.failed = true;
  return result;
}

}  // namespace

FileResult decode_file(const char* path, DecoderBuffers& buffers) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    std::printf("File %s not found\n", path);
    return end_run(kDecoderNotFound);
  }
  const Descriptor in(::open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::printf("Cannot open file %s for reading\n", path);
    return end_run(kDecoderCannotOpen);
  }
  const OutputNames names(path);
  if (output_is_input(in.get(), names)) return file_failed();

  FileResult result;
  const std::optional<Format> format = read_format(in.get(), buffers, result);
  if (!format) return result;
  ValueBuffer values;
  Demodulated demodulated;
  if (!demodulate(in.get(), *format, values, demodulated, result)) return end_run(kDecoderFailed);
  return split_and_rebuild(names, static_cast<int>(format->channel_count), std::move(values),
                           demodulated.value_count, buffers, result);
}

int run_decoder(int argc, char** argv) {
  std::printf("Tavik Firmware Decoder version %s\n", "1.2");
  if (argc < 2) {
    std::printf("Usage: %s wav_file(s)\n", argc > 0 && argv[0] ? argv[0] : "tavik_fw_decode");
    return kDecoderNoArgument;
  }
  install_cleanup_handlers();
  // Heap-held: the buffers outlive every file of the run.
  auto buffers = std::make_unique<DecoderBuffers>();
  int status = kDecoderOk;
  for (int i = 1; i < argc; ++i) {
    const FileResult r = decode_file(argv[i], *buffers);
    if (r.end_run) return r.exit_status;
    if (r.failed) status = kDecoderFailed;
  }
  return status;
}

}  // namespace tavik
