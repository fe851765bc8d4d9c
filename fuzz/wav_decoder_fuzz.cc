// Fuzz target: the whole decoder on the bytes of one WAV file, through decode_file as the
// program runs it: header checks, both demodulators, splitter, reassembly and the three
// outputs. One DecoderBuffers object lives across inputs, as it lives across files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "decoder/decoder_buffers.h"
#include "decoder/driver.h"
#include "fuzz/fuzz_support.h"

namespace {

// A private folder for the input file and the outputs beside it.
struct Workspace {
  std::string wav, outputs[3];
  std::unique_ptr<tavik::DecoderBuffers> buffers = std::make_unique<tavik::DecoderBuffers>();
};

Workspace make_workspace() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavik_wav_fuzz.XXXXXX";
  tavik::fuzz::check(::mkdtemp(dir.data()) != nullptr, "cannot create a scratch folder");
  Workspace w;
  w.wav = dir + "/in.wav";
  w.outputs[0] = dir + "/in.txt";
  w.outputs[1] = dir + "/in.fw";
  w.outputs[2] = dir + "/in.bin";
  return w;
}

bool write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavik::fuzz::silence_stdout();
  static Workspace w = make_workspace();
  tavik::fuzz::check(write_input(w.wav, data, size), "cannot write the input file");
  (void)tavik::decode_file(w.wav.c_str(), *w.buffers);
  ::unlink(w.wav.c_str());
  for (const std::string& output : w.outputs) ::unlink(output.c_str());
  return 0;
}
