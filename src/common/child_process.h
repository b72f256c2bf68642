// Starting child processes, all with the same hygiene, and waiting for them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvanta {

struct ChildSpawn {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> argv;   // argv[0] included
  // "NAME=value" entries; the caller's environment when absent.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                 // the caller's working directory when empty
  bool new_process_group = false;  // otherwise the caller's group
  bool null_stdio = false;         // otherwise the caller's standard streams
  // Where standard output and error go instead (descriptors of the caller;
  // standard input is then /dev/null); -1 leaves them as above.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A pseudo-terminal's other side: the child leads a new session whose
  // controlling terminal it is, with all three standard streams on it.
  std::string terminal_path;
};

/// Starts the child with every signal at its default action and none
/// blocked (so the caller's ignored or blocked signals never leak into it)
/// and no descriptor but 0, 1 and 2. Fails with the operating system's
/// error text, also for a program that could not be executed or a working
/// directory that could not be entered.
Result<pid_t> spawn_child(const ChildSpawn& request);

/// Waits until the child has ended and collects it, retrying on EINTR. Its
/// wait status; nullopt when it was not this process's child to wait for.
std::optional<int> reap_child(pid_t pid);

/// SIGKILL to the child, then reap_child.
void kill_and_reap(pid_t pid);

}  // namespace corvanta
