// The decoder's run: each WAV file named is checked, read, demodulated, split into frames
// and reassembled into the three outputs beside it.
#pragma once

#include <cstdint>

#include "decoder/decoder_buffers.h"

namespace tavik {

struct FileResult {
  bool end_run = false;  // later arguments are not processed
  int exit_status = 0;   // the run's status when it ends here
  bool failed = false;   // something failed; the run ends with 1 if it goes on
};

// Decodes one WAV file. The buffers carry over from file to file.
[[nodiscard]] FileResult decode_file(const char* path, DecoderBuffers& buffers);

// The whole program; returns the exit status (255 no argument, 254 a file not found, 253 a
// file that cannot be opened, 1 anything else that failed, 0 all decoded and checked).
[[nodiscard]] int run_decoder(int argc, char** argv);

}  // namespace tavik
