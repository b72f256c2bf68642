// Signalling a terminal's process group, only while its identity is proven.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "terminals/containment/terminal_members.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

enum class GroupState { gone, live, orphaned };

/// How long a stop gives a group: after SIGTERM, then after SIGKILL.
struct GroupStopTimeouts {
  std::chrono::milliseconds term_grace{5000};
  std::chrono::milliseconds kill_grace{2000};
};

/// kill(-group, 0) fails with ESRCH only when no member is left; any other
/// failure (no permission) counts as existing. When kill finds members, the
/// group exists while one of them is alive: a process is alive while any of
/// its threads (/proc/PID/task/*) has not ended, so a process whose main
/// thread called pthread_exit still counts, and one that has wholly ended but
/// waits to be reaped (a zombie) does not. IDs 0 and 1 never name a guarded
/// group: false.
bool process_group_exists(std::uint32_t process_group_id);

/// gone without a group; live while the identity's own process matches;
/// orphaned when the group outlives that process.
GroupState guarded_group_state(const ProcessIdentity& identity);

/// gone: nothing to do. live: stopped as stop_process_group does. orphaned:
/// refuses with "terminal process identity changed; refusing to signal a
/// possibly reused process group".
Status signal_guarded_group(const ProcessIdentity& identity, const GroupStopTimeouts& timeouts = {});

/// A live identity's stop also covers the rest of its terminal: the other
/// groups of the session it leads and every descendant (TerminalMembers
/// anchored at it). An identity with a terminal's cgroup has everything in
/// that cgroup stopped as well, whatever the group's state (SIGTERM to each,
/// then cgroup.kill), and the emptied cgroup removed.
///
/// signal_guarded_group for several groups at once: every group gets its
/// SIGTERM first, then all are awaited together, so that stopping many
/// takes one grace period rather than one each. One outcome per identity.
std::vector<Status> signal_guarded_groups(const std::vector<ProcessIdentity>& identities,
                                          const GroupStopTimeouts& timeouts = {});

/// SIGTERM, up to the term grace for the group to go, SIGKILL, up to the
/// kill grace more; polled every 25 ms. Fails with "could not confirm the
/// watched process group stopped" when it survives, and with "could not
/// signal the watched process group: {error}" when a signal cannot be sent
/// (IDs 0 and 1 are refused so that kill never reaches the caller's own
/// group or every process).
///
/// Signals go through a pidfd of the group's leader with the kernel's
/// process-group flag, which reaches only the original group even after its
/// leader ended and its ID was reused. Where the kernel lacks either, the
/// group is signalled with kill(-group) only while a process seen in it when
/// it was first signalled still runs in it; otherwise the stop fails with
/// the identity-changed message instead of signalling a possibly reused
/// group. The same check runs again right before SIGKILL.
Status stop_process_group(std::uint32_t process_group_id, const GroupStopTimeouts& timeouts = {});

/// stop_process_group, with the terminal's other proven processes stopped
/// along with the group (signalled at the same moments, awaited together).
Status stop_process_group(std::uint32_t process_group_id, TerminalMembers members,
                          const GroupStopTimeouts& timeouts = {});

}  // namespace corvanta
