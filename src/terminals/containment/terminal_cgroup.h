// A control group (cgroup v2) per terminal: every process started in the
// terminal stays in it, whatever it does to its session or parentage, so the
// group can be ended as a whole with cgroup.kill.
//
// Paths are the kernel's, relative to the cgroup2 mount ("/a/b" as
// /proc/PID/cgroup shows them); the mount is looked up in
// /proc/self/mountinfo at each use.
//
// Threads: any; no state is kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// The prefix of every terminal's cgroup name: a cgroup is only ever killed
/// by path when its name carries it.
inline constexpr std::string_view kTerminalCgroupPrefix = "corvanta-terminal-";

/// The cgroup2 mount point; nullopt without one.
std::optional<std::string> cgroup2_mount();

/// The cgroup of `pid` (0: this process) on the cgroup2 hierarchy; nullopt
/// when it cannot be read.
std::optional<std::string> cgroup_of(pid_t pid);

/// Creates the cgroup `{this process's cgroup}/corvanta-terminal-{name}`
/// and returns its path. Fails when there is no cgroup2 mount or the
/// directory cannot be made (no delegated, writable subtree).
Result<std::string> create_terminal_cgroup(std::string_view name);

/// Moves `pid` (0: this process) into the cgroup.
Status join_cgroup(const std::string& cgroup, pid_t pid);

/// Whether `cgroup` is a terminal's cgroup by name (see the prefix).
bool is_terminal_cgroup(const std::string& cgroup);

/// `signal` to every process in a terminal's cgroup, each through a pidfd
/// opened before its cgroup was read again.
void signal_cgroup(const std::string& cgroup, int signal);

/// SIGKILL to every process in a terminal's cgroup at once (cgroup.kill;
/// where that file is missing, freezes the group, kills its processes one
/// by one and thaws it). Nothing for a cgroup that is not a terminal's.
void kill_cgroup(const std::string& cgroup);

/// Removes a terminal's cgroup once it is empty; errors are ignored.
void remove_cgroup(const std::string& cgroup);

/// Kills every process in a terminal's cgroup (kill_cgroup), waits up to
/// `wait` for it to empty and removes it. Succeeds for a
/// cgroup that no longer exists; refuses a cgroup that is not a terminal's.
/// Fails with "could not confirm the watched process group stopped" when
/// processes stay.
Status end_terminal_cgroup(const std::string& cgroup, std::chrono::milliseconds wait);

/// Whether any process is left in the cgroup (false once it is gone).
bool cgroup_populated(const std::string& cgroup);

}  // namespace corvanta
