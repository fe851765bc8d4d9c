// Encoder driver: reads each image whole, has the context size and produce the signal, and
// writes the WAV file through a temporary file, so that a failed write never leaves a broken
// file or harms one already standing under the output name.
#include "encoder/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/encoder_context.h"
#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "signal/fsk_bits.h"
#include "signal/fd_io.h"
#include "signal/output_name.h"
#include "signal/page_buffer.h"
#include "signal/wav_format.h"

namespace tavik {

static_assert(std::endian::native == std::endian::little,
              "samples are stored in the WAV buffer in host order");

namespace {

struct ReadResult {
  std::uint8_t* data = nullptr;  // malloc'ed, size bytes
  std::uint32_t size = 0;
};

// Reads the whole file with one read; prints the failure messages itself.
bool read_image(const char* path, ReadResult& out) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    std::printf(" File open error, %s \n", path);
    std::printf("No such file %s\n", path);
    return false;
  }
  auto read_error = [&](std::uint8_t* buffer) {
    std::printf(" File read error, %s \n", path);
    std::printf("No such file %s\n", path);
    std::fclose(in);
    std::free(buffer);
    return false;
  };
  // A folder opens but cannot be read: report it as the read error it is.
  struct stat st{};
  if (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode)) return read_error(nullptr);
  if (std::fseek(in, 0, SEEK_END) != 0) return read_error(nullptr);
  const long end = std::ftell(in);
  if (end < 0 || std::fseek(in, 0, SEEK_SET) != 0) return read_error(nullptr);
  // The image size is a 32-bit quantity; a larger file cannot be held.
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  std::uint8_t* buffer =
      size == 0 || size > 0xFFFFFFFFu ? nullptr : static_cast<std::uint8_t*>(std::malloc(size));
  if (buffer == nullptr) {
    std::fclose(in);
    std::printf(" Not enough memory for read file.\n");
    std::printf("No such file %s\n", path);
    return false;
  }
  if (std::fread(buffer, 1, size, in) != size) return read_error(buffer);
  std::fclose(in);
  out.data = buffer;
  out.size = static_cast<std::uint32_t>(size);
  return true;
}

// A new temporary file in the output's folder that takes the output name only once it is
// complete: any failure removes it and leaves the name untouched.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // False when the temporary file cannot be created. size is the length the file will have.
  bool create(const std::string& out_name, std::uint64_t size) {
    const std::size_t slash = out_name.rfind('/');
    temp_ = slash == std::string::npos ? std::string() : out_name.substr(0, slash + 1);
    temp_ += ".tavik_fw_encode.XXXXXX";
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    out_name_ = out_name;
    // mkstemp creates the file 0600; give it the mode a plain create would have.
    const mode_t mask = umask(0);
    umask(mask);
    ok_ = fchmod(fd_, 0666 & ~mask) == 0;
    // Reserving the blocks at once makes the writes cheaper than one reservation per page.
    // Where the file system cannot, the writes reserve them as usual and report any lack.
    (void)fallocate(fd_, 0, 0, static_cast<off_t>(size));
    return true;
  }

  // Appends the bytes.
  void write(const std::uint8_t* data, std::size_t size) {
    ok_ = ok_ && write_all_at(fd_, data, size, offset_);
    offset_ += static_cast<off_t>(size);
  }

  // Closes the file and renames it onto the output name; false when anything failed.
  bool commit() {
    ok_ = ::close(fd_) == 0 && ok_;
    fd_ = -1;
    ok_ = ok_ && std::rename(temp_.c_str(), out_name_.c_str()) == 0;
    if (ok_) temp_.clear();
    return ok_;
  }

 private:
  std::string temp_;
  std::string out_name_;
  int fd_ = -1;
  off_t offset_ = 0;
  bool ok_ = false;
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
                      std::uint32_t frame_count, std::uint8_t* chunk, OutputFile& out) {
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
                      OutputFile& out) {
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
  ReadResult read;
  if (!read_image(path, read)) return FileOutcome::kEndRun;
  std::printf("ok.\n");
  const std::string out_name = output_name(path, ".wav");

  FirmwareImage image{read.data, read.size};
  EncoderContext* context = nullptr;
  std::uint32_t frame_count = 0, channel_count = 0;
  const EncoderStatus status =
      encoder_start(&context, &image, &frame_count, &channel_count, settings);
  if (status != Ok) {
    std::printf(" Start error, %d \n", static_cast<int>(status));
    std::free(read.data);
    return FileOutcome::kEndRun;
  }

  // encoder_start has checked that header and samples fit the 32-bit WAV size fields. Both
  // signals are made and written a chunk at a time: the QAM signal's length is known now,
  // the FSK signal's once its line bytes, a small fraction of its size, have been laid out.
  const bool fsk = channel_count == kFsk;
  const std::uint32_t line_capacity = fsk ? fsk_line_byte_bound(frame_count) : 0;
  auto* line = fsk ? static_cast<std::uint8_t*>(std::malloc(std::max(line_capacity, 1u))) : nullptr;
  const std::size_t buffer_bytes =
      fsk ? std::size_t{kFskChunkBytes} * kFskMaxByteSamples * kBytesPerSample
          : std::size_t{kQamChunkBytes};
  PageBuffer buffer(buffer_bytes);
  if (buffer.data() == nullptr || (fsk && line == nullptr)) {
    std::printf(" Not enough memory for write file.\n");
    std::free(line);
    (void)encoder_end(context);
    std::free(read.data);
    return FileOutcome::kEndRun;
  }
  std::uint32_t line_length = 0;
  if (fsk) {
    (void)fsk_line_bytes(context, line, line_capacity, &line_length);
    frame_count = fsk_samples_of(line, line_length);
  }
  OutputFile out;
  const bool created = out.create(
      out_name, kWavHeaderBytes + std::uint64_t{frame_count} * channel_count * kBytesPerSample);
  if (created) {
    std::uint8_t header[kWavHeaderBytes];
    write_wav_header(header, channel_count, frame_count);
    if (fsk) {
      out.write(header, sizeof header);
      write_fsk_signal(line, line_length, reinterpret_cast<std::int16_t*>(buffer.data()), out);
    } else {
      write_qam_signal(context, header, frame_count, buffer.data(), out);
    }
  }
  std::free(line);
  (void)encoder_end(context);
  std::free(read.data);

  if (!created) {
    std::printf(" File open error, %s \n", out_name.c_str());
    return FileOutcome::kOutputFailed;
  }
  if (!out.commit()) {
    std::printf(" File write error(perhaps disk space is not enough), %s \n", out_name.c_str());
    return FileOutcome::kOutputFailed;
  }
  std::printf("File %s (block %d) written.\n", out_name.c_str(), settings.block);
  settings.block = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.block) + 1);
  return FileOutcome::kWritten;
}

int run_encoder(int argc, char** argv) {
  std::printf("Tavik Firmware Encoder version %s\n", "1.2");
  EncoderSettings settings;
  const ParsedOptions parsed = parse_encoder_options(argc, argv, settings);
  if (parsed.outcome == OptionsOutcome::kHelp) return 0;
  if (parsed.outcome == OptionsOutcome::kUsageError) return 2;
  int status = 0;
  for (int i = parsed.first_file; i < argc; ++i) {
    switch (encode_file(argv[i], settings)) {
      case FileOutcome::kWritten:
        break;
      case FileOutcome::kOutputFailed:
        status = 1;
        break;
      case FileOutcome::kEndRun:
        return 1;
    }
  }
  return status;
}

}  // namespace tavik
