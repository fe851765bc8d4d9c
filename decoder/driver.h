// The decoder's run: each WAV file named is checked, read and demodulated, split into frames
// and reassembled into the three outputs beside it.
#pragma once

#include "decoder/decoder_buffers.h"

namespace tavik {

// The decoder's exit statuses.
enum DecoderExit : int {
  kDecoderOk = 0,
  kDecoderFailed = 1,        // something failed or a check did not pass
  kDecoderCannotOpen = 253,  // a file could not be opened for reading
  kDecoderNotFound = 254,    // a file does not exist
  kDecoderNoArgument = 255,  // no file was named
};

struct FileResult {
  bool end_run = false;          // later arguments are not processed
  int exit_status = kDecoderOk;  // the run's status when it ends here
  bool failed = false;           // something failed; the run ends with 1 if it goes on
};

// Decodes one WAV file. The buffers carry over from file to file.
[[nodiscard]] FileResult decode_file(const char* path, DecoderBuffers& buffers);

// The whole program; returns its exit status.
[[nodiscard]] int run_decoder(int argc, char** argv);

}  // namespace tavik
