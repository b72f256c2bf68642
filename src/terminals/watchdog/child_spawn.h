// Starting the helper processes' own children: the crash watchdog and the
// agent program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace corvanta {

struct ChildSpawn {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> argv;   // argv[0] included
  bool new_process_group = false;  // otherwise the caller's group
  bool null_stdio = false;         // otherwise the caller's standard streams
};

/// Starts the child with the caller's environment and working directory,
/// every signal at its default action and none blocked (so a helper's own
/// ignored signals do not leak into it), and no descriptor but 0, 1 and 2.
/// Fails with the operating-system error text (also for a program that could
/// not be executed).
Result<pid_t> spawn_child(const ChildSpawn& request);

}  // namespace corvanta
