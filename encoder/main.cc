// tavik_fw_encode: firmware images to WAV files.
#include <cstdio>

#include "encoder/driver.h"

int main(int argc, char** argv) {
  const int status = tavik::run_encoder(argc, argv);
  std::fflush(stdout);
  return status;
}
