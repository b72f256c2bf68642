// The helper executable: the application's helper modes alone. It links
// none of the application's own libraries (TLS, archives, the web server),
// so a supervisor and its watchdog, started for every terminal launch, and
// every hook call start in a fraction of the application's loading time.
#include <cstdio>
#include <string>
#include <vector>

#include "helper_modes.h"

int main(int argc, char** argv) {
  corvanta::prepare_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = corvanta::run_helper_mode(args)) return *code;
  std::fprintf(stderr, "corvanta-helper runs only --terminal-supervisor, --terminal-watchdog "
                       "and --terminal-hook; start the application with corvanta\n");
  return 2;
}
