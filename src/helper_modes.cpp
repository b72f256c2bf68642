/*
 * Prepares the process, then picks a helper mode from the first argument; nullopt tells the caller
 * that no helper mode was asked for.
 */
#include "helper_modes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/diagnostics.h"
#include "terminals/hook_bridge/hook_bridge.h"
#include "terminals/watchdog/crash_watchdog.h"
#include "terminals/watchdog/supervisor.h"

namespace corvanta {

void prepare_process() {
  // A helper started with a closed standard stream must not have its first
  // socket or file land on descriptor 0, 1 or 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, normally fd itself, as lower ones are already
      // filled; otherwise it is copied into place.
      int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  // Writing to a closed pipe or socket now fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

std::optional<int> run_helper_mode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--terminal-hook") {
    run_hook_bridge({args.begin() + 1, args.end()});
    return 0;
  }
  if (args[0] == "--terminal-watchdog") {
    // A wrong argument count still exits with 0, unlike the supervisor's 1.
    if (args.size() == 4) run_watchdog(args[1], args[2], args[3]);
    return 0;
  }
  if (args[0] == "--terminal-supervisor") {
    if (args.size() != 4) return 1;
    auto status = run_supervisor(args[1], args[2], args[3]);
    if (!status) {
      diag::supervisor(status.error());
      return 1;
    }
    return *status;
  }
  return std::nullopt;
}

}  // namespace corvanta
