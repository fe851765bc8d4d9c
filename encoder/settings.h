// The encoder's run settings and its command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tavik {

// Set by the options before the first file; read each time a header is built.
struct EncoderSettings {
  std::optional<std::string> device_name;   // -n
  std::uint32_t device_id = 0;              // -d; 0: none given
  std::optional<std::string> version_text;  // -v
  std::int32_t block = 0;                   // -b; block number of the next file
};

enum class OptionsOutcome {
  kFiles,       // file names start at first_file
  kHelp,        // -h: usage printed
  kUsageError,  // unknown option, missing argument or no file name: usage printed
};

struct ParsedOptions {
  OptionsOutcome outcome = OptionsOutcome::kFiles;
  int first_file = 0;  // index into argv of the first file name
};

// Prints the usage text to err with the invocation name.
void print_encoder_usage(std::FILE* err, const char* program);

// Reads the options ("v:n:d:b:h", parsing stops at the first non-option) into settings.
// Prints the usage text (and the parser's complaints) to standard error where the run ends.
[[nodiscard]] ParsedOptions parse_encoder_options(int argc, char** argv,
                                                  EncoderSettings& settings);

}  // namespace tavik
