// Encoder driver: reads each image whole, has the context size and produce the signal, and
// writes the WAV file in one piece through a temporary file, so that a failed write never
// leaves a broken file or harms one already standing under the output name.
#include "encoder/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/encoder_context.h"
#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "signal/output_name.h"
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

// Writes all bytes to fd; false on any short or failed write.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class WriteResult { kOk, kCreateFailed, kWriteFailed };

// Writes the buffer to a new temporary file in the output's folder, then renames it onto
// the output name. Any failure removes the temporary file and leaves the name untouched.
WriteResult write_file_atomically(const std::string& out_name, const std::uint8_t* data,
                                  std::size_t size) {
  const std::size_t slash = out_name.rfind('/');
  std::string temp = slash == std::string::npos ? std::string() : out_name.substr(0, slash + 1);
  temp += ".tavik_fw_encode.XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return WriteResult::kCreateFailed;
  // mkstemp creates the file 0600; give it the mode a plain create would have.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  ok = write_all(fd, data, size) && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), out_name.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return WriteResult::kWriteFailed;
  }
  return WriteResult::kOk;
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

  // encoder_start has checked that header and samples fit the 32-bit WAV size fields.
  const std::size_t wav_bytes =
      kWavHeaderBytes + std::size_t{frame_count} * channel_count * kBytesPerSample;
  auto* wav = static_cast<std::uint8_t*>(std::malloc(wav_bytes));
  if (wav == nullptr) {
    std::printf(" Not enough memory for write file.\n");
    (void)encoder_end(context);
    std::free(read.data);
    return FileOutcome::kEndRun;
  }
  auto* samples = reinterpret_cast<std::int16_t*>(wav + kWavHeaderBytes);
  if (channel_count == kFsk) {
    (void)fsk_write_stream(context, samples, &frame_count);
  } else {
    // Past the end of the signal the getter leaves the pair alone: the last pair repeats.
    std::int16_t left = 0, right = 0;
    for (std::uint32_t i = 0; i < frame_count; ++i) {
      (void)qam_get_sample(context, &left, &right);
      samples[2 * i] = left;
      samples[2 * i + 1] = right;
    }
  }
  (void)encoder_end(context);
  std::free(read.data);

  write_wav_header(wav, channel_count, frame_count);
  const std::size_t file_bytes =
      kWavHeaderBytes + std::size_t{frame_count} * channel_count * kBytesPerSample;
  const WriteResult written = write_file_atomically(out_name, wav, file_bytes);
  std::free(wav);
  switch (written) {
    case WriteResult::kCreateFailed:
      std::printf(" File open error, %s \n", out_name.c_str());
      return FileOutcome::kOutputFailed;
    case WriteResult::kWriteFailed:
      std::printf(" File write error(perhaps disk space is not enough), %s \n",
                  out_name.c_str());
      return FileOutcome::kOutputFailed;
    case WriteResult::kOk:
      break;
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
