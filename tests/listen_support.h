// Helpers for tavik_fw_listen's tests: the encoder's WAV file of an image as float samples,
// recordings of them written through libsndfile, resampled through libsoxr, and the program
// run on them. A target that includes this is registered with
// RUNS tavik_fw_encode tavik_fw_decode tavik_fw_listen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik::test {

// A recording as float samples, interleaved when stereo.
struct Audio {
  int channel_count = 1;
  int rate = 44100;
  std::vector<float> samples;
};

// The samples of a canonical 16-bit WAV file, scaled as libsndfile reads them.
Audio audio_of_wav(const Bytes& wav);

// Writes audio to path in a libsndfile format (SF_FORMAT_...); with title, a LIST chunk
// holds it. A compression level from 0 (best) to 1 replaces libsndfile's default, at a
// constant bitrate for MP3. Throws when libsndfile refuses.
void write_audio(const std::filesystem::path& path, const Audio& audio, int format,
                 const char* title = nullptr, double compression = -1);

// The audio at another rate, through libsoxr at high quality: linear phase, or minimum phase
// as many converters filter.
Audio resampled(const Audio& audio, int rate, bool minimum_phase = false);

// The audio as a recorder whose clock runs ppm fast takes it: that many more frames per
// second, at the same nominal rate. Through libsoxr.
Audio clock_off(const Audio& audio, double ppm);

// Where each frame of a clean FSK line starts, in frames: a 0 bit (a 20-sample cycle) after
// 20 idle bytes or more, of 8 1 bits (10-sample cycles) each. The image must hold no 20 bytes
// 0xFF in a row.
std::vector<std::int64_t> fsk_frame_starts(const Audio& a);

// Runs tavik_fw_listen with args after its invocation name, in folder cwd.
inline RunResult run_listener(const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const RunOptions& options = {}) {
  std::vector<std::string> argv = {"tavik_fw_listen"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(TAVIK_FW_LISTEN_PATH, argv, cwd, options);
}

// What the decoder writes and prints for a clean WAV file, decoded in a folder of its own.
struct CleanDecode {
  std::string lines_from_header;  // its standard output after the Channels line
  Bytes txt, fw, bin;
};
inline CleanDecode clean_decode(const Bytes& wav) {
  const TempDir dir;
  write_file(dir / "fw.wav", wav);
  const RunResult r = run_decoder({"fw.wav"}, dir.path());
  CleanDecode d;
  const std::vector<std::string> lines = lines_of(r.out);
  for (std::size_t i = 2; i < lines.size(); ++i) d.lines_from_header += lines[i];
  d.txt = read_file(dir / "fw.txt");
  d.fw = read_file(dir / "fw.fw");
  d.bin = read_file(dir / "fw.bin");
  return d;
}

// The start of the line that ends each transmission the listener wrote to base.bin, base.fw
// and base.txt, up to its verdict.
inline std::string summary_start(const std::string& base) {
  return "Wrote " + base + ".bin, " + base + ".fw, " + base + ".txt: ";
}
// That line for a transmission that came back whole.
inline std::string recovered_line(const std::string& base) {
  return summary_start(base) + "recovered\n";
}

}  // namespace tavik::test
