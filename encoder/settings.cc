// Option parsing for the encoder.
#include "encoder/settings.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdlib>

namespace tavik {

void print_encoder_usage(std::FILE* err, const char* program) {
  std::fprintf(err,
               "\n%s [-v#n#d#b#h] bin_file(s)\n\t-v\tfirmware version\n\t-n\ttavik name "
               "(instead of id; ex: trell)\n\t-d\tdevice id\n\t-b\tstart block (default 1)\n\n",
               program);
}

ParsedOptions parse_encoder_options(int argc, char** argv, EncoderSettings& settings) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tavik_fw_encode";
  ParsedOptions parsed;
  // A leading "+" stops glibc from permuting: every argument from the first non-option on
  // is a file name, even one that begins with "-".
  optind = 0;  // 0 makes glibc reset its state, so the parser can run more than once
  int c;
  while ((c = getopt(argc, argv, "+v:n:d:b:h")) != -1) {
    switch (c) {
      case 'v':
        settings.version_text = optarg;
        break;
      case 'n':
        settings.device_name = optarg;
        break;
      case 'd':
        settings.device_id = static_cast<std::uint32_t>(std::strtoul(optarg, nullptr, 16));
        break;
      case 'b':
        settings.block = static_cast<std::int32_t>(std::strtol(optarg, nullptr, 10));
        break;
      case 'h':
        print_encoder_usage(stderr, program);
        parsed.outcome = OptionsOutcome::kHelp;
        return parsed;
      default:
        std::fprintf(stderr, "getopt returned impossible value: %d ('%c')", c, c);
        print_encoder_usage(stderr, program);
        parsed.outcome = OptionsOutcome::kUsageError;
        return parsed;
    }
  }
  if (optind >= argc) {
    print_encoder_usage(stderr, program);
    parsed.outcome = OptionsOutcome::kUsageError;
    return parsed;
  }
  parsed.first_file = optind;
  return parsed;
}

}  // namespace tavik
