// Listener driver: each transmission of each recording in turn is listened to, its output
// names are checked, and its value stream goes through the decoder's split and reassembly. What
// those print is held back in a temporary file, so the line of what was heard, which names
// the model from the header record, comes before it, and -q can drop it all on success.
#include "listen/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "decoder/rebuild.h"
#include "encoder/encoder_context.h"
#include "listen/audio_input.h"
#include "listen/listener.h"
#include "signal/output_name.h"
#include "signal/temp_output.h"

namespace tavik::listen {

namespace {

constexpr std::string_view kProgram = "tavik_fw_listen";

struct Options {
  const char* base = nullptr;  // -o
  bool force = false;          // -f
  bool quiet = false;          // -q
};

void print_usage(const char* argv0) {
  std::fprintf(stderr, "Usage: %s [-o BASE] [-f] [-q] recording...\n", argv0);
}

// Standard output sent to a temporary file until it is handed back.
class HeldOutput {
 public:
  HeldOutput() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) return;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      restore();
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  ~HeldOutput() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Standard output goes to the terminal or file again; what was held stays to be read.
  void restore() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      (void)::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // The device id of the first header line held; empty when there is none.
  std::optional<std::uint32_t> device_id() {
    if (file_ == nullptr) return std::nullopt;
    std::rewind(file_);
    char line[256];
    while (std::fgets(line, sizeof line, file_) != nullptr) {
      unsigned id = 0;
      if (std::sscanf(line, "Device 0x%x ", &id) == 1) return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
  }
  // Copies what was held to standard output.
  void print() {
    if (file_ == nullptr) return;
    std::rewind(file_);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) std::fwrite(chunk, 1, n, stdout);
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

std::string model_of(std::optional<std::uint32_t> id) {
  if (id) {
    for (const DeviceEntry& d : kDeviceTable) {
      if (d.device_id == *id) return std::string(d.name);
    }
  }
  return "unknown model";
}

double seconds(std::int64_t frame) { return static_cast<double>(frame) / kLineRate; }

// The line of what was heard.
void print_heard(const Heard& h, int channel_count, const std::string& model) {
  const char* where = h.kind == LineKind::kQam
                          ? (h.swapped ? "channels swapped" : "channels in order")
                      : channel_count == 1 ? "mono"
                      : h.channel == 0     ? "left channel"
                                           : "right channel";
  std::printf(
      "Heard %s %s from %.2f s to %.2f s, level %.1f dBFS, SNR %.1f dB, clock %+.1f ppm, "
      "polarity %s, %s\n",
      h.kind == LineKind::kQam ? "QAM" : "FSK", model.c_str(), seconds(h.first_frame),
      seconds(h.last_frame), h.level_dbfs, h.snr_db, h.clock_ppm,
      h.inverted ? "inverted" : "normal", where);
}

// False, after saying which, when an output already stands under one of the names.
bool outputs_free(const OutputNames& names) {
  for (const std::string& name : names.names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
      std::printf("Output %s exists; use -f to replace it\n", name.c_str());
      return false;
    }
  }
  return true;
}

// Rebuilds one transmission and writes its outputs; false when anything failed.
bool publish(Listened& listened, const AudioInput& input, const OutputNames& names,
             const Options& options, DecoderBuffers& buffers) {
  if (!options.force && !outputs_free(names)) return false;
  if (input.fd() >= 0 && output_is_input(input.fd(), names)) return false;
  if (!listened.read_error.empty())
    std::printf("Cannot read to the end: %s\n", listened.read_error.c_str());
  const Heard heard = listened.heard;
  const std::span<const std::uint8_t> values = listened.values();
  // Kept apart: the receiver is freed once its values are split.
  const std::vector<RepairedBlock> repaired(listened.repaired().begin(), listened.repaired().end());
  // The splitter counts in 32 bits: a longer stream is cut there.
  const auto count = static_cast<std::int32_t>(
      std::min<std::size_t>(values.size(), std::numeric_limits<std::int32_t>::max()));
  HeldOutput held;
  const RebuildResult rebuilt = split_and_rebuild(
      names, kProgram, static_cast<int>(heard.kind == LineKind::kQam ? 2 : 1), values.data(), count,
      [&listened] { listened.release(); }, buffers);
  held.restore();
  const bool failed = rebuilt.failed || !listened.read_error.empty();
  if (options.quiet && !failed) return true;
  print_heard(heard, input.channel_count(), model_of(held.device_id()));
  held.print();
  // After the decoder's lines, which stay as a clean signal's: the decoder took these blocks
  // for good.
  for (const RepairedBlock& r : repaired)
    std::printf("Repaired block 0x%x: %d bits\n",
                static_cast<unsigned>(static_cast<int>(r.sequence)), r.bits);
  return !failed;
}

// The outputs of a run: after the recording, its first transmission as rec.*, the next ones
// as rec-2.*, rec-3.*...; after -o BASE, numbered across the run.
class Namer {
 public:
  explicit Namer(const char* base) : base_(base) {}
  OutputNames next(const std::string& path, int index_in_recording) {
    if (base_ == nullptr) {
      if (index_in_recording == 1) return OutputNames(path);
      return OutputNames::after_base(output_name(path, "") + '-' +
                                     std::to_string(index_in_recording));
    }
    ++numbered_;
    std::string base = base_;
    if (numbered_ > 1) base += '-' + std::to_string(numbered_);
    return OutputNames::after_base(base);
  }

 private:
  const char* base_;
  int numbered_ = 0;
};

// Listens to one recording and writes the outputs of each transmission in it, one at a time;
// false when anything failed.
bool listen_file(const std::string& path, const Options& options, Namer& namer,
                 DecoderBuffers& buffers) {
  std::string error;
  const std::unique_ptr<AudioInput> input = AudioInput::open(path, error);
  if (!input) {
    std::printf("%s\n", error.c_str());
    return false;
  }
  Listener listener(*input);
  bool ok = true;
  int transmissions = 0;
  for (;;) {
    Listened listened = listener.next();
    if (listened.found != Found::kTransmission) {
      if (!listened.read_error.empty()) {
        std::printf("Cannot read to the end: %s\n", listened.read_error.c_str());
        ok = false;
      }
      if (listened.found == Found::kMonoQam) {
        std::printf("A QAM signal needs both channels, and %s is mono\n",
                    path == "-" ? "standard input" : path.c_str());
        ok = false;
      } else if (transmissions == 0) {
        std::printf("No transmission found\n");
        ok = false;
      }
      return ok;
    }
    ++transmissions;
    const OutputNames names = namer.next(path, transmissions);
    if (!publish(listened, *input, names, options, buffers)) ok = false;
  }
}

}  // namespace

int run_listen(int argc, char** argv) {
  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "tavik_fw_listen";
  Options options;
  optind = 0;  // a fresh scan, also when called more than once
  int opt = 0;
  while ((opt = ::getopt(argc, argv, "+o:fq")) != -1) {
    switch (opt) {
      case 'o':
        options.base = optarg;
        break;
      case 'f':
        options.force = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      default:
        print_usage(argv0);
        return kListenUsage;
    }
  }
  if (optind >= argc) {
    print_usage(argv0);
    return kListenUsage;
  }
  for (int i = optind; i < argc; ++i) {
    if (options.base == nullptr && std::strcmp(argv[i], "-") == 0) {
      std::fprintf(stderr, "%s: standard input needs -o BASE to name the outputs\n", argv0);
      print_usage(argv0);
      return kListenUsage;
    }
  }
  install_cleanup_handlers();
  auto buffers = std::make_unique<DecoderBuffers>();
  int status = kListenOk;
  Namer namer(options.base);
  for (int i = optind; i < argc; ++i) {
    if (!listen_file(argv[i], options, namer, *buffers)) status = kListenFailed;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace tavik::listen
