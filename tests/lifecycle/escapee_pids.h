// The processes the escapees fixture started, held by pidfds so that a test
// only ever waits on or kills those very processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace corvanta::testing {

class EscapeePids {
 public:
  /// Waits for the fixture's PID files in `dir`; false at the deadline.
  bool read(const std::string& dir, std::chrono::milliseconds timeout);
  /// Waits until every one has ended (a zombie has); false at the deadline.
  bool wait_all_ended(std::chrono::milliseconds timeout) const;
  /// Whether every one still runs.
  bool all_running() const;
  /// The kinds still running, for a failure message.
  std::string running() const;
  /// SIGKILL to every one still running.
  ~EscapeePids();

 private:
  struct Escapee {
    std::string kind;
    pid_t pid = 0;
    UniqueFd pidfd;
  };
  std::vector<Escapee> escapees_;
};

/// The escapees fixture as a command for a terminal's shell, writing into `dir`.
std::string escapees_command(const std::string& dir);

}  // namespace corvanta::testing
