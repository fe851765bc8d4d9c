// tavik_fw_decode: WAV files back to hex dump, record file and firmware image.
#include <cstdio>

#include "decoder/driver.h"

int main(int argc, char** argv) {
  const int status = tavik::run_decoder(argc, argv);
  std::fflush(stdout);
  return status;
}
