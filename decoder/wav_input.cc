// Decoder driver and WAV input.
#include "decoder/wav_input.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "decoder/frame_splitter.h"
#include "decoder/fsk_demod.h"
#include "decoder/qam_demod.h"
#include "decoder/reassembly.h"
#include "signal/fd_io.h"
#include "signal/output_name.h"
#include "signal/page_buffer.h"
#include "signal/wav_format.h"

namespace tavik {

static_assert(std::endian::native == std::endian::little,
              "samples are read from the WAV data in host order");

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using HeapBuffer = std::unique_ptr<T[], FreeDeleter>;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

FileResult end_run(int status) { return FileResult{true, status, true}; }

bool header_ids_match(const std::uint8_t* h) {
  return std::memcmp(h + kWavRiffId, "RIFF", 4) == 0 && std::memcmp(h + kWavWaveId, "WAVE", 4) == 0 &&
         std::memcmp(h + kWavFmtId, "fmt ", 4) == 0 && std::memcmp(h + kWavDataId, "data", 4) == 0 &&
         get_le16(h + kWavFormatTag) == 1;
}

// The bytes of a WAV file from its start. Mapped from the page cache where the file allows
// it: no copy, and no fresh memory to fault in and clear, which costs more than the copy.
// Otherwise read into a page-aligned buffer: the header is read again with the samples so
// that the file and the buffer are both page-aligned for the one large read.
class WavBytes {
 public:
  WavBytes() = default;
  WavBytes(const WavBytes&) = delete;
  WavBytes& operator=(const WavBytes&) = delete;
  ~WavBytes() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_bytes_);
  }

  // True when the first byte_count bytes of fd are mapped.
  bool map(int fd, std::size_t byte_count) {
    void* p = ::mmap(nullptr, byte_count, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    mapped_ = static_cast<std::uint8_t*>(p);
    mapped_bytes_ = byte_count;
    return true;
  }
  // The buffer to read into instead; false when it cannot be had.
  bool allocate(std::size_t byte_count) {
    buffer_ = PageBuffer(byte_count);
    return buffer_.data() != nullptr;
  }
  [[nodiscard]] std::uint8_t* buffer() const { return buffer_.data(); }
  [[nodiscard]] const std::uint8_t* data() const {
    return mapped_ != nullptr ? mapped_ : buffer_.data();
  }

 private:
  std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  PageBuffer buffer_;
};

// Closes a stream and tells whether everything written to it reached the file.
bool close_ok(File& f) {
  if (!f) return true;
  const bool ok = std::ferror(f.get()) == 0;
  return std::fclose(f.release()) == 0 && ok;
}

}  // namespace

FileResult decode_file(const char* path, DecoderBuffers& buffers) {
  struct stat st{};
  if (::stat(path, &st) != 0) {
    std::printf("File %s not found\n", path);
    return end_run(254);
  }
  File in(std::fopen(path, "rb"));
  if (!in) {
    std::printf("Cannot open file %s for reading\n", path);
    return end_run(253);
  }

  // A file shorter than the header reads as if the missing bytes were 0.
  std::uint8_t* header = buffers.fill.data();
  std::memset(header, 0, kWavHeaderBytes);
  (void)std::fread(header, 1, kWavHeaderBytes, in.get());
  if (!header_ids_match(header)) {
    std::printf("Invalid format %d\n", static_cast<int>(get_le16(header + kWavFormatTag)));
    return end_run(1);
  }
  const std::uint32_t channels = get_le16(header + kWavChannels);
  const std::uint32_t rate = get_le32(header + kWavSampleRate);
  if (get_le16(header + kWavBitsPerSample) != kBitsPerSample) {
    std::printf("Invalid sample format\n");
    return end_run(1);
  }
  const std::uint32_t block_align = get_le16(header + kWavBlockAlign);
  const std::uint32_t data_size = get_le32(header + kWavDataSize);
  const std::uint32_t frames = block_align == 0 ? 0 : data_size / block_align;
  std::printf("Channels %u, width %d frames %u, rate %.0f\n", channels, kBitsPerSample, frames,
              static_cast<double>(rate));
  if (frames / 8 == 0) {
    std::printf("Malloc\n");
    return end_run(1);
  }

  FileResult result;
  std::uint32_t present = 0;  // frames the file really holds
  if (channels != 1 && channels != 2) {
    std::printf("Unsupported channel count %u\n", channels);
    result.failed = true;
  } else {
    struct stat in_st{};
    std::uint64_t file_bytes = 0;
    if (::fstat(fileno(in.get()), &in_st) == 0 && in_st.st_size > 0)
      file_bytes = static_cast<std::uint64_t>(in_st.st_size);
    const std::uint64_t body = file_bytes >= kWavHeaderBytes ? file_bytes - kWavHeaderBytes : 0;
    const std::uint64_t available = body / (channels * kBytesPerSample);
    present = available < frames ? static_cast<std::uint32_t>(available) : frames;
    if (present < frames) {
      std::printf("Short data chunk: %u of %u frames\n", present, frames);
      result.failed = true;
    }
  }

  HeapBuffer<std::uint8_t> values;
  std::int32_t value_count = 0;
  if (present / 8 != 0) {
    const std::size_t file_bytes =
        kWavHeaderBytes + std::size_t{present} * channels * kBytesPerSample;
    values.reset(static_cast<std::uint8_t*>(std::malloc(present / 8)));
    if (!values) {
      std::printf("Malloc\n");
      return end_run(1);
    }
    WavBytes wav;
    bool have_samples = wav.map(fileno(in.get()), file_bytes);
    if (!have_samples) {
      if (!wav.allocate(file_bytes)) {
        std::printf("Malloc\n");
        return end_run(1);
      }
      have_samples = read_all_at(fileno(in.get()), wav.buffer(), file_bytes, 0);
    }
    if (have_samples) {
      const auto* samples = reinterpret_cast<const std::int16_t*>(wav.data() + kWavHeaderBytes);
      const auto n = static_cast<std::int32_t>(present);
      value_count = channels == 1 ? decode_fsk(samples, n, values.get())
                                  : decode_qam(samples, n, values.get());
    } else {
      result.failed = true;
    }
  }
  in.reset();

  const std::string names[3] = {output_name(path, ".txt"), output_name(path, ".fw"),
                                output_name(path, ".bin")};
  File dump(std::fopen(names[0].c_str(), "w"));
  if (!dump) {
    std::printf("Cannot write to file %s\n", names[0].c_str());
    return end_run(1);
  }
  File records(std::fopen(names[1].c_str(), "w+b"));
  if (!records) {
    std::printf("Cannot write to file %s\n", names[1].c_str());
    return end_run(1);
  }
  File image(std::fopen(names[2].c_str(), "w+b"));
  if (!image) {
    std::printf("Cannot write to file %s\n", names[2].c_str());
    return end_run(1);
  }

  const bool split_ok = split_frames(values.get(), value_count, static_cast<int>(channels),
                                     dump.release(), records.get(), buffers);
  // Tells the two streams apart before the reassembly's rewind clears the error indicator.
  const bool records_split_ok = std::ferror(records.get()) == 0;
  values.reset();
  const ReassemblyResult rebuilt =
      firmware_to_binary(records.get(), image.get(), static_cast<int>(channels), buffers);
  const bool records_ok = close_ok(records) && records_split_ok;
  const bool image_ok = close_ok(image) && !rebuilt.write_failed;
  if (rebuilt.check_failed) result.failed = true;
  if (rebuilt.unknown_marker) return end_run(1);
  if (!rebuilt.header_found) {
    std::printf("No header record found\n");
    result.failed = true;
  }
  // A write that did not reach the disk is no success.
  const char* unwritten = !records_ok ? names[1].c_str()
                          : !split_ok   ? names[0].c_str()
                          : !image_ok   ? names[2].c_str()
                                        : nullptr;
  if (unwritten != nullptr) {
    std::printf("Cannot write to file %s\n", unwritten);
    return end_run(1);
  }
  return result;
}

int run_decoder(int argc, char** argv) {
  std::printf("Tavik Firmware Decoder version %s\n", "1.2");
  if (argc < 2) {
    std::printf("Usage: %s wav_file(s)\n", argc > 0 && argv[0] ? argv[0] : "tavik_fw_decode");
    return 255;
  }
  // Heap-held: the buffers outlive every file of the run.
  auto buffers = std::make_unique<DecoderBuffers>();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const FileResult r = decode_file(argv[i], *buffers);
    if (r.end_run) return r.exit_status;
    if (r.failed) status = 1;
  }
  return status;
}

}  // namespace tavik
