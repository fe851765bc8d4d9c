// tavik_fw_listen: recordings of a firmware transmission back to hex dump, record file and
// firmware image.
#include <cstdio>

#include "listen/program.h"

int main(int argc, char** argv) {
  const int status = tavik::listen::run_listen(argc, argv);
  std::fflush(stdout);
  return status;
}
