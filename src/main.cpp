// Process entry: one executable, four modes chosen by the first argument.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/application.h"
#include "common/diagnostics.h"
#include "terminals/hook_bridge/hook_bridge.h"
#include "terminals/watchdog/crash_watchdog.h"
#include "terminals/watchdog/supervisor.h"

namespace {

// A helper started with a closed standard stream must not have its first
// socket or file land on descriptor 0, 1 or 2.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_streams();
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--terminal-hook") {
    corvanta::run_hook_bridge({args.begin() + 1, args.end()});
    return 0;
  }
  if (!args.empty() && args[0] == "--terminal-watchdog") {
    if (args.size() == 4) corvanta::run_watchdog(args[1], args[2], args[3]);
    return 0;
  }
  if (!args.empty() && args[0] == "--terminal-supervisor") {
    if (args.size() != 4) return 1;
    auto status = corvanta::run_supervisor(args[1], args[2], args[3]);
    if (!status) {
      corvanta::diag::supervisor(status.error());
      return 1;
    }
    return *status;
  }
  return corvanta::run_application(args);
}
