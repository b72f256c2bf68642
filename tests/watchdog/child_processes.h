// Children for the watchdog tests. Every child of the test process, and
// every orphan it inherits, is reaped on one background thread: a zombie
// still counts as a member of its process group, so groups only vanish once
// someone reaps them, as the application and the supervisor do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::testing {

/// Starts the reaper (spawn_child_process does so too); for tests that start
/// children by other means.
void start_child_reaper();

enum class ChildGroup { same, new_group, new_session };

/// Starts `argv` (argv[0] a path) with stdin on /dev/null and stdout and
/// stderr on `output_path`, no other descriptors, and the test's environment.
pid_t spawn_child_process(const std::vector<std::string>& argv, ChildGroup group,
                          const std::string& output_path = "/dev/null");

/// The raw wait status once the reaper has collected `pid`; nullopt at the
/// deadline.
std::optional<int> wait_for_exit_status(pid_t pid,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// True when `pid` no longer runs (gone, or a zombie not yet reaped).
bool process_is_dead(pid_t pid);

/// Waits until this process has no children left at all (orphans it
/// inherited included), so a test never leaves a helper behind; false at the
/// deadline.
bool wait_for_no_children(std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// SIGKILL to a test-owned child and wait for it to be reaped.
void kill_child(pid_t pid);

/// The first line of a file a child wrote, as a PID; nullopt until written.
std::optional<pid_t> read_pid_file(const std::string& path);

}  // namespace corvanta::testing
