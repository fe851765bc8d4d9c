// The two built programs run the way the fault and property tests run them, and the WAV file
// the real encoder writes for an image. A target that includes this is registered with
// RUNS tavik_fw_encode tavik_fw_decode, which defines the two program paths.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tavik::test {

inline const std::string kEncoderBanner = "Tavik Firmware Encoder version 1.2\n";
inline const std::string kDecoderBanner = "Tavik Firmware Decoder version 1.2\n";

// Runs tavik_fw_encode with args after its invocation name, in folder cwd.
inline RunResult run_encoder(const std::vector<std::string>& args,
                             const std::filesystem::path& cwd) {
  std::vector<std::string> argv = {"tavik_fw_encode"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(TAVIK_FW_ENCODE_PATH, argv, cwd);
}

// Runs tavik_fw_decode with args after its invocation name, in folder cwd.
inline RunResult run_decoder(const std::vector<std::string>& args,
                             const std::filesystem::path& cwd) {
  std::vector<std::string> argv = {"tavik_fw_decode"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(TAVIK_FW_DECODE_PATH, argv, cwd);
}

// The WAV file that tavik_fw_encode -n device, with options, writes for image, made in a
// scratch folder.
inline Bytes encoded_wav(const Bytes& image, const std::string& device,
                         const std::vector<std::string>& options = {}) {
  const TempDir scratch;
  write_file(scratch / "fw.bin", image);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-n", device, "fw.bin"});
  const RunResult r = run_encoder(args, scratch.path());
  if (r.exit_status != 0) throw std::runtime_error("cannot encode for " + device + ": " + r.out);
  return read_file(scratch / "fw.wav");
}

// The "Channels" line the decoder prints for wav, from its header.
inline std::string channels_line(const Bytes& wav) {
  const WavHeaderFields f = wav_header_of(wav);
  return "Channels " + std::to_string(f.channel_count) + ", width 16 frames " +
         std::to_string(f.data_size / f.block_align) + ", rate " + std::to_string(f.sample_rate) +
         "\n";
}

// What the decoder prints and writes for one WAV file, decoded in a folder of its own.
struct Decoded {
  RunResult run;
  Bytes bin;
};
inline Decoded decode_wav(const Bytes& wav) {
  const TempDir dir;
  write_file(dir / "fw.wav", wav);
  Decoded d{run_decoder({"fw.wav"}, dir.path()), {}};
  d.bin = read_file(dir / "fw.bin");
  return d;
}

// The lines of text, each with its line end.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

}  // namespace tavik::test
