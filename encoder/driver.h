// The encoder's run: options, then one WAV file per image file named.
#pragma once

#include "encoder/settings.h"

namespace tavik {

enum class FileOutcome {
  kWritten,       // the WAV file stands complete under its name
  kOutputFailed,  // names the input, or could not be created or fully written; the run goes on
  kEndRun,        // the input could not be read or encoded; the run ends
};

// Encodes one image file into a WAV file beside it and raises settings.block on success.
[[nodiscard]] FileOutcome encode_file(const char* path, EncoderSettings& settings);

// The program's exit statuses.
enum ExitStatus : int {
  kExitOk = 0,      // every image written, or -h
  kExitFailed = 1,  // an image could not be read, encoded or written
  kExitUsage = 2,   // an unknown option, a missing option argument or no image named
};

// The whole program; returns its ExitStatus. SIGINT, SIGTERM and SIGHUP remove the output
// being written and end the program by that signal.
[[nodiscard]] int run_encoder(int argc, char** argv);

}  // namespace tavik
