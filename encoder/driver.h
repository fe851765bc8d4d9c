// The encoder's run: options, then one WAV file per image file named.
#pragma once

#include "encoder/settings.h"

namespace tavik {

enum class FileOutcome {
  kWritten,      // the WAV file stands complete under its name
  kOutputFailed, // could not be created or fully written; the run goes on
  kEndRun,       // the input could not be read or encoded; the run ends
};

// Encodes one image file into a WAV file beside it and raises settings.block on success.
[[nodiscard]] FileOutcome encode_file(const char* path, EncoderSettings& settings);

// The whole program; returns the exit status: 0 all written (or -h), 1 a file failed,
// 2 a usage error.
[[nodiscard]] int run_encoder(int argc, char** argv);

}  // namespace tavik
