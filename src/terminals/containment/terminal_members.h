// The processes of one terminal, each proven to be the terminal's before it
// is signalled: its process group and the other groups of its session (job
// control), processes that left the session (setsid) and orphans of a
// double fork that a subreaper adopted.
//
// A member is held by a pidfd opened before it was proven, so a signal
// through it reaches that very process even once its ID is reused. A process
// is proven a member, while a witness member is not yet reaped (so the IDs
// the proof rests on cannot have been reused), when
//  - its parent is that member, or
//  - its session was created by a member (a member led it) and that member,
//    or any member still in the session, witnesses it: a process can only
//    enter a session by being forked inside it.
// The first member, the anchor, is proven by the caller. Sharing the user,
// a name or a terminal proves nothing.
//
// Threads: owned by one thread; not shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvanta {

/// A pidfd of `pid`; invalid where the process is gone or the kernel has no
/// pidfds (nothing is then ever proven through it).
UniqueFd open_process_fd(pid_t pid);

class TerminalMembers {
 public:
  TerminalMembers() = default;
  TerminalMembers(TerminalMembers&&) = default;
  TerminalMembers& operator=(TerminalMembers&&) = default;

  /// Adds the anchor: `pidfd` must have been opened (open_process_fd) before
  /// the caller proved that `pid` is the terminal's. False when it is
  /// already gone.
  bool add_anchor(pid_t pid, UniqueFd pidfd);

  /// Never signalled nor waited for (the caller itself, a watchdog that
  /// must outlive the stop), though still a witness.
  void spare(pid_t pid);

  /// Spares every member found in `session`, now and later.
  void spare_session(pid_t session);

  /// Adds every process that is proven a member now. A walk over all of
  /// /proc: within `at_most_every` of the last one, it is skipped (waits
  /// that poll often pass a period, so that many stops at once stay cheap).
  void refresh(std::chrono::milliseconds at_most_every = std::chrono::milliseconds(0));

  /// `signal` to every member not spared that has not had it yet.
  void signal_all(int signal);

  /// Whether a member that is not spared still runs (zombies have ended).
  bool any_running() const;

  bool empty() const { return members_.empty(); }
  /// Whether `pid` is a member (spared ones included).
  bool contains(pid_t pid) const;

 private:
  struct Member {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    UniqueFd pidfd;
    bool spared = false;
    int signalled = 0;  // the last signal sent, so each goes once
  };

  bool try_add(pid_t pid, std::uint64_t start_ticks, const Member& witness, bool by_parent,
               pid_t session);

  std::vector<Member> members_;
  std::set<pid_t> owned_sessions_;  // sessions a member created
  std::set<pid_t> spared_later_;    // spared before they were found
  std::set<pid_t> spared_sessions_;
  std::chrono::steady_clock::time_point last_refresh_{};
};

/// Ends every set together: SIGTERM to all members, up to `term_grace` for
/// them to go, SIGKILL to those left, up to `kill_grace` more. Each wait
/// looks again for new members (a child forked meanwhile) and signals them
/// as the others were. Fails with "could not confirm the watched process
/// group stopped" when a member survives.
Status end_members(const std::vector<TerminalMembers*>& sets, std::chrono::milliseconds term_grace,
                   std::chrono::milliseconds kill_grace);

}  // namespace corvanta
