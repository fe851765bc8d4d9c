// Encoder driver: reads each image whole, has the context size and produce the signal, and
// writes the WAV file through a temporary file, so that a failed write or a signal never
// leaves a broken file or harms one already standing under the output name.
#include "encoder/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "encoder/encoder_context.h"
#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "signal/fd_io.h"
#include "signal/fsk_bits.h"
#include "signal/output_name.h"
#include "signal/page_buffer.h"
#include "signal/temp_output.h"
#include "signal/wav_format.h"

namespace tavik {

static_assert(std::endian::native == std::endian::little,
              "samples are stored in the WAV buffer in host order");

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, CloseFile>;

struct EndEncoder {
  void operator()(EncoderContext* context) const { (void)encoder_end(context); }
};
using ContextOwner = std::unique_ptr<EncoderContext, EndEncoder>;

struct Image {
  std::unique_ptr<std::uint8_t[]> data;  // size bytes
  std::uint32_t size = 0;
  // Which file was read, to know it again under another name.
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads the whole file with one read; prints the failure messages itself.
bool read_image(const char* path, Image& out) {
  const InputFile in(std::fopen(path, "rb"));
  if (in == nullptr) {
    std::printf(" File open error, %s \n", path);
    std::printf("No such file %s\n", path);
    return false;
  }
  auto read_error = [&] {
    std::printf(" File read error, %s \n", path);
    std::printf("No such file %s\n", path);
    return false;
  };
  // A folder opens but cannot be read: report it as the read error it is.
  struct stat st {};
  if (fstat(fileno(in.get()), &st) != 0 || S_ISDIR(st.st_mode)) return read_error();
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return read_error();
  const long end = std::ftell(in.get());
  if (end < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) return read_error();
  // The image size is a 32-bit quantity; a larger file cannot be held.
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  std::unique_ptr<std::uint8_t[]> buffer(
      size == 0 || size > 0xFFFFFFFFu ? nullptr : new (std::nothrow) std::uint8_t[size]);
  if (buffer == nullptr) {
    std::printf(" Not enough memory for read file.\n");
    std::printf("No such file %s\n", path);
    return false;
  }
  if (std::fread(buffer.get(), 1, size, in.get()) != size) return read_error();
  out.data = std::move(buffer);
  out.size = static_cast<std::uint32_t>(size);
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return true;
}

// True when name names the file the image was read from, also through a hard or a symbolic
// link: replacing it would destroy the input.
bool names_image_file(const std::string& name, const Image& image) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && st.st_dev == image.device && st.st_ino == image.inode;
}

// Appends to the temporary output with positioned writes and remembers whether all of them
// reached the file.
class OutputWriter {
 public:
  explicit OutputWriter(int fd) : fd_(fd) {}

  void write(const std::uint8_t* data, std::size_t size) {
    ok_ = ok_ && write_all_at(fd_, data, size, offset_);
    offset_ += static_cast<off_t>(size);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_;
  off_t offset_ = 0;
  bool ok_ = true;
};

// Stereo frames produced and written at a time: small enough to stay in the cache between
// the getter and the write.
constexpr std::uint32_t kQamChunkFrames = 64 * 1024;
constexpr std::uint32_t kQamChunkBytes = kQamChunkFrames * 2 * kBytesPerSample;
static_assert(kWavHeaderBytes % (2 * kBytesPerSample) == 0, "the header is whole frames long");

// Writes the header and the whole QAM signal, frame_count frames, a chunk at a time. The
// first chunk carries the header and that many frames fewer, so that every write starts on
// a page of the file.
void write_qam_signal(EncoderContext* context, const std::uint8_t* header,
                      std::uint32_t frame_count, std::uint8_t* chunk, OutputWriter& out) {
  std::memcpy(chunk, header, kWavHeaderBytes);
  std::uint32_t skip = kWavHeaderBytes;  // bytes of the chunk before its frames
  // Past the end of the signal the getter leaves the pair alone: the last pair repeats.
  std::int16_t last[2] = {0, 0};
  for (std::uint32_t done = 0;;) {
    const std::uint32_t room = (kQamChunkBytes - skip) / (2 * kBytesPerSample);
    const std::uint32_t n = std::min(room, frame_count - done);
    auto* frames = reinterpret_cast<std::int16_t*>(chunk + skip);
    std::uint32_t delivered = 0;
    (void)qam_get_samples(context, frames, n, &delivered);
    if (delivered > 0) {
      last[0] = frames[2 * (delivered - 1)];
      last[1] = frames[2 * (delivered - 1) + 1];
    }
    for (std::uint32_t i = delivered; i < n; ++i) {
      frames[2 * i] = last[0];
      frames[2 * i + 1] = last[1];
    }
    out.write(chunk, skip + std::size_t{n} * 2 * kBytesPerSample);
    done += n;
    if (done == frame_count) break;
    skip = 0;
  }
}

// FSK line bytes turned into samples and written at a time: their waveforms, at most
// 640 KiB, stay in the cache between making and writing.
constexpr std::uint32_t kFskChunkBytes = 2048;

// Samples of the whole FSK signal of the line bytes.
std::uint32_t fsk_samples_of(const std::uint8_t* line, std::uint32_t length) {
  std::uint32_t samples = 0;
  for (std::uint32_t i = 0; i < length; ++i)
    samples += static_cast<std::uint32_t>(fsk_byte_samples(line[i]));
  return samples;
}

// Writes the waveforms of the line bytes, kFskChunkBytes of them at a time, into chunk.
void write_fsk_signal(const std::uint8_t* line, std::uint32_t length, std::int16_t* chunk,
                      OutputWriter& out) {
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = std::min(kFskChunkBytes, length - done);
    std::int16_t* cursor = chunk;
    std::int32_t written = 0;
    for (std::uint32_t i = 0; i < n; ++i) MurlTavik_FSK_Byte(line[done + i], &cursor, &written);
    out.write(reinterpret_cast<const std::uint8_t*>(chunk),
              static_cast<std::size_t>(written) * kBytesPerSample);
    done += n;
  }
}

}  // namespace

FileOutcome encode_file(const char* path, EncoderSettings& settings) {
  Image image;
  if (!read_image(path, image)) return FileOutcome::kEndRun;
  std::printf("ok.\n");
  const std::string out_name = output_name(path, ".wav");

  const FirmwareImage firmware{image.data.get(), image.size};
  EncoderContext* started = nullptr;
  std::uint32_t frame_count = 0, channel_count = 0;
  const EncoderStatus status =
      encoder_start(&started, &firmware, &frame_count, &channel_count, settings);
  if (status != Ok) {
    std::printf(" Start error, %d \n", static_cast<int>(status));
    return FileOutcome::kEndRun;
  }
  const ContextOwner context(started);

  // encoder_start has checked that header and samples fit the 32-bit WAV size fields. Both
  // signals are made and written a chunk at a time: the QAM signal's length is known now,
  // the FSK signal's once its line bytes, a small fraction of its size, have been laid out.
  const bool fsk = channel_count == kFskChannels;
  const std::uint32_t line_capacity = fsk ? fsk_line_byte_bound(frame_count) : 0;
  const std::unique_ptr<std::uint8_t[]> line(
      fsk ? new (std::nothrow) std::uint8_t[std::max(line_capacity, 1u)] : nullptr);
  const std::size_t buffer_bytes =
      fsk ? std::size_t{kFskChunkBytes} * kFskMaxByteSamples * kBytesPerSample
          : std::size_t{kQamChunkBytes};
  PageBuffer buffer(buffer_bytes);
  if (buffer.data() == nullptr || (fsk && line == nullptr)) {
    std::printf(" Not enough memory for write file.\n");
    return FileOutcome::kEndRun;
  }
  std::uint32_t line_length = 0;
  if (fsk) {
    (void)fsk_line_bytes(context.get(), line.get(), line_capacity, &line_length);
    frame_count = fsk_samples_of(line.get(), line_length);
  }
  if (names_image_file(out_name, image)) {
    std::printf(" Output is the input file, %s \n", out_name.c_str());
    return FileOutcome::kOutputFailed;
  }
  TempOutput out;
  if (!out.create(out_name, "tavik_fw_encode")) {
    std::printf(" File open error, %s \n", out_name.c_str());
    return FileOutcome::kOutputFailed;
  }
  // Reserving the blocks at once makes the writes cheaper than one reservation per page.
  // Where the file system cannot, the writes reserve them as usual and report any lack.
  const std::uint64_t file_bytes =
      kWavHeaderBytes + std::uint64_t{frame_count} * channel_count * kBytesPerSample;
  (void)fallocate(out.fd(), 0, 0, static_cast<off_t>(file_bytes));
  OutputWriter writer(out.fd());
  std::uint8_t header[kWavHeaderBytes];
  write_wav_header(header, channel_count, frame_count);
  if (fsk) {
    writer.write(header, sizeof header);
    write_fsk_signal(line.get(), line_length, reinterpret_cast<std::int16_t*>(buffer.data()),
                     writer);
  } else {
    write_qam_signal(context.get(), header, frame_count, buffer.data(), writer);
  }
  if (!writer.ok() || !out.commit()) {
    std::printf(" File write error(perhaps disk space is not enough), %s \n", out_name.c_str());
    return FileOutcome::kOutputFailed;
  }
  std::printf("File %s (block %d) written.\n", out_name.c_str(), settings.block);
  settings.block = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.block) + 1);
  return FileOutcome::kWritten;
}

int run_encoder(int argc, char** argv) {
  install_cleanup_handlers();
  std::printf("Tavik Firmware Encoder version %s\n", "1.2");
  EncoderSettings settings;
  const ParsedOptions parsed = parse_encoder_options(argc, argv, settings);
  if (parsed.outcome == OptionsOutcome::kHelp) return kExitOk;
  if (parsed.outcome == OptionsOutcome::kUsageError) return kExitUsage;
  int status = kExitOk;
  for (int i = parsed.first_file; i < argc; ++i) {
    switch (encode_file(argv[i], settings)) {
      case FileOutcome::kWritten:
        break;
      case FileOutcome::kOutputFailed:
        status = kExitFailed;
        break;
      case FileOutcome::kEndRun:
        return kExitFailed;
    }
  }
  return status;
}

}  // namespace tavik
