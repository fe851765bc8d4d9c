// tavik_fw_listen's run: options, one recording after the other, the three outputs of each
// transmission heard and the report on standard output.
#pragma once

namespace tavik::listen {

enum ListenExit : int {
  kListenOk = 0,      // every transmission was rebuilt and every check passed
  kListenFailed = 1,  // something was not recovered, or nothing was heard
  kListenUsage = 2,   // usage error
};

// The whole program; returns its exit status.
[[nodiscard]] int run_listen(int argc, char** argv);

}  // namespace tavik::listen
