#include "terminals/watchdog/process_group.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <thread>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "terminals/containment/process_table.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/containment/terminal_members.h"

namespace corvanta {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// How often a wait walks /proc for members forked since the last look.
constexpr auto kMemberRefreshPeriod = std::chrono::milliseconds(1000);
// pidfd_send_signal: deliver to the pidfd's process group (Linux 6.9).
constexpr unsigned kSignalProcessGroup = 1U << 2;

const char* const kIdentityChanged =
    "terminal process identity changed; refusing to signal a possibly reused process group";

// kill(-0) names the caller's own group and kill(-1) every process the caller
// may signal; neither may ever be reached from a stored group ID.
bool signallable_group(std::uint32_t process_group_id) {
  return process_group_id > 1 && process_group_id <= static_cast<std::uint32_t>(INT_MAX);
}

// Zombies still answer kill(-g, 0), but they have already ended; where the
// init process reaps orphans late (containers), counting them would make a
// stopped group look alive for seconds.
bool running_in_group(pid_t pid, pid_t wanted) {
  auto entry = read_process_entry(pid);
  return entry && entry->running && entry->group == wanted;
}

// Running members of the group, at most `limit` of them (0: all).
std::vector<pid_t> running_members(std::uint32_t process_group_id, std::size_t limit) {
  const auto wanted = static_cast<pid_t>(process_group_id);
  std::vector<pid_t> members;
  // The leader usually lives as long as its group; checking it first spares
  // the watchdogs, which ask several times a second, a walk over all of /proc.
  if (running_in_group(wanted, wanted)) {
    members.push_back(static_cast<pid_t>(process_group_id));
    if (limit == 1) return members;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (limit == 0 || members.size() < limit) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid != wanted && running_in_group(pid, wanted)) members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// A handle on one process that cannot come to name another one.
struct Proof {
  pid_t pid;
  UniqueFd pidfd;  // invalid where the kernel has no pidfds
};

UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The group's own ID as recorded by the kernel, for a process that exists
// (running or a zombie); nullopt once it is gone.
std::optional<pid_t> group_of_any(pid_t pid) {
  auto entry = read_process_entry(pid);
  if (!entry) return std::nullopt;
  return entry->group;
}

// One group being stopped. Where the kernel allows, a pidfd of the group's
// leader names the group itself: the kernel keeps the leader's ID object
// alive for the pidfd, and a group that a reused ID would name is another
// object, so a signal through it only ever reaches the original group, even
// after the leader ended. Otherwise the processes seen in the group when it
// was first signalled prove, later, that the group is still the same one.
struct GroupStop {
  std::uint32_t group = 0;
  UniqueFd leader;
  bool leader_flag_missing = false;  // the kernel lacks the process-group flag
  std::vector<Proof> proofs;
  // The rest of the terminal: its session's other groups and the processes
  // that left it, proven from a live identity (empty otherwise).
  TerminalMembers members;
  // The terminal's control group, where it has one: all in it are members.
  std::string cgroup;
  int cgroup_signalled = 0;
  std::optional<Status> outcome;
};

// Whether anything of the stop is left, the group or another member.
bool stop_left(GroupStop& stop) {
  return process_group_exists(stop.group) || stop.members.any_running() ||
         (!stop.cgroup.empty() && cgroup_populated(stop.cgroup));
}

// Looks for new members at most every `refresh_period` (0: now).
void signal_members(GroupStop& stop, int signal,
                    std::chrono::milliseconds refresh_period = std::chrono::milliseconds(0)) {
  stop.members.refresh(refresh_period);
  stop.members.signal_all(signal);
  if (stop.cgroup.empty()) return;
  // cgroup.kill also reaches what forks while it runs; a SIGTERM goes once.
  if (signal == SIGKILL) {
    kill_cgroup(stop.cgroup);
  } else if (stop.cgroup_signalled != signal) {
    signal_cgroup(stop.cgroup, signal);
  }
  stop.cgroup_signalled = signal;
}

// A pidfd of the leader, when the process with the group's ID still leads it.
void open_leader(GroupStop& stop) {
  if (stop.leader.valid()) return;
  const pid_t leader = static_cast<pid_t>(stop.group);
  UniqueFd pidfd = open_pidfd(leader);
  // Checked after the pidfd was opened: if it still leads the group now, the
  // pidfd names that leader.
  if (pidfd.valid() && group_of_any(leader) == static_cast<pid_t>(stop.group)) {
    stop.leader = std::move(pidfd);
  }
}

void add_member_proofs(GroupStop& stop) {
  for (pid_t pid : running_members(stop.group, 0)) {
    bool known = false;
    for (const auto& proof : stop.proofs) known = known || proof.pid == pid;
    if (!known) stop.proofs.push_back(Proof{pid, open_pidfd(pid)});
  }
}

Status signal_failure() {
  return fail("could not signal the watched process group: " + last_os_error());
}

// Without a usable leader pidfd: kill(-g) while a process seen in the group
// when it was first signalled still runs in it (the group was never empty
// since, so its ID cannot have been reused). Fails with the identity-changed
// message when none does while the group exists.
Status signal_through_members(GroupStop& stop, int signal) {
  const auto wanted = static_cast<pid_t>(stop.group);
  for (const auto& proof : stop.proofs) {
    if (!running_in_group(proof.pid, wanted)) continue;
    if (proof.pidfd.valid() &&
        ::syscall(SYS_pidfd_send_signal, proof.pidfd.get(), 0, nullptr, 0) != 0) {
      continue;  // not the process that was seen
    }
    if (::kill(-static_cast<pid_t>(stop.group), signal) != 0 && errno != ESRCH) {
      return signal_failure();
    }
    return {};
  }
  if (!process_group_exists(stop.group)) return {};
  return fail(kIdentityChanged);
}

Status signal_proven_group(GroupStop& stop, int signal) {
  if (stop.leader.valid() && !stop.leader_flag_missing) {
    if (::syscall(SYS_pidfd_send_signal, stop.leader.get(), signal, nullptr,
                  kSignalProcessGroup) == 0) {
      return {};
    }
    if (errno == ESRCH) return {};  // no member of the original group is left
    if (errno != EINVAL) return signal_failure();
    stop.leader_flag_missing = true;
  }
  return signal_through_members(stop, signal);
}

// Waits until every group without an outcome is gone or `limit` passed;
// members found meanwhile get `signal` too.
void wait_for_groups(std::vector<GroupStop>& stops, int signal, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any_left = false;
    for (auto& stop : stops) {
      if (stop.outcome) continue;
      signal_members(stop, signal, kMemberRefreshPeriod);
      if (stop_left(stop)) any_left = true;
    }
    if (!any_left || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// SIGTERM to every group, one wait for all, SIGKILL to the survivors, one
// more wait. Groups that already have an outcome are left alone.
void stop_groups(std::vector<GroupStop>& stops, const GroupStopTimeouts& timeouts) {
  for (auto& stop : stops) {
    if (stop.outcome) continue;
    signal_members(stop, SIGTERM);
    if (!process_group_exists(stop.group)) continue;
    open_leader(stop);
    add_member_proofs(stop);
    if (auto sent = signal_proven_group(stop, SIGTERM); !sent) stop.outcome = std::move(sent);
  }
  wait_for_groups(stops, SIGTERM, timeouts.term_grace);
  bool killed = false;
  for (auto& stop : stops) {
    if (stop.outcome) continue;
    if (!stop_left(stop)) {
      stop.outcome = Status{};
      continue;
    }
    signal_members(stop, SIGKILL);
    killed = true;
    if (!process_group_exists(stop.group)) continue;
    // Right before SIGKILL: the group must still be the one that was
    // signalled, or its ID may meanwhile name somebody else's group.
    if (auto sent = signal_proven_group(stop, SIGKILL); !sent) stop.outcome = std::move(sent);
  }
  if (killed) wait_for_groups(stops, SIGKILL, timeouts.kill_grace);
  for (auto& stop : stops) {
    if (!stop.cgroup.empty() && !cgroup_populated(stop.cgroup)) remove_cgroup(stop.cgroup);
    if (stop.outcome) continue;
    if (stop_left(stop)) {
      stop.outcome = fail("could not confirm the watched process group stopped");
    } else {
      stop.outcome = Status{};
    }
  }
}

}  // namespace

bool process_group_exists(std::uint32_t process_group_id) {
  if (!signallable_group(process_group_id)) return false;
  if (::kill(-static_cast<pid_t>(process_group_id), 0) != 0) return errno != ESRCH;
  return !running_members(process_group_id, 1).empty();
}

GroupState guarded_group_state(const ProcessIdentity& identity) {
  if (!process_group_exists(identity.process_group_id)) return GroupState::gone;
  return identity_is_live(identity) ? GroupState::live : GroupState::orphaned;
}

std::vector<Status> signal_guarded_groups(const std::vector<ProcessIdentity>& identities,
                                          const GroupStopTimeouts& timeouts) {
  std::vector<GroupStop> stops(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const ProcessIdentity& identity = identities[i];
    GroupStop& stop = stops[i];
    stop.group = identity.process_group_id;
    if (!signallable_group(stop.group)) {
      stop.outcome = fail("could not signal the watched process group: " + os_error_text(EINVAL));
      continue;
    }
    // The pidfd is opened before the identity is checked: if the check
    // passes, the pidfd names that very process, whatever happens after.
    Proof leader{static_cast<pid_t>(identity.process_id),
                 open_pidfd(static_cast<pid_t>(identity.process_id))};
    UniqueFd anchor = open_process_fd(leader.pid);
    if (identity.cgroup && is_terminal_cgroup(*identity.cgroup)) stop.cgroup = *identity.cgroup;
    switch (guarded_group_state(identity)) {
      case GroupState::gone:
        // What is left in the terminal's cgroup is still stopped.
        if (stop.cgroup.empty() || !cgroup_populated(stop.cgroup)) stop.outcome = Status{};
        break;
      case GroupState::orphaned:
        stop.outcome = fail(kIdentityChanged);
        break;
      case GroupState::live:
        (void)stop.members.add_anchor(leader.pid, std::move(anchor));
        if (leader.pid == static_cast<pid_t>(stop.group)) {
          stop.leader = std::move(leader.pidfd);
        } else {
          stop.proofs.push_back(std::move(leader));
        }
        break;
    }
  }
  stop_groups(stops, timeouts);
  std::vector<Status> outcomes;
  outcomes.reserve(stops.size());
  for (auto& stop : stops) outcomes.push_back(std::move(*stop.outcome));
  return outcomes;
}

Status signal_guarded_group(const ProcessIdentity& identity, const GroupStopTimeouts& timeouts) {
  return std::move(signal_guarded_groups({identity}, timeouts).front());
}

Status stop_process_group(std::uint32_t process_group_id, const GroupStopTimeouts& timeouts) {
  return stop_process_group(process_group_id, TerminalMembers(), timeouts);
}

Status stop_process_group(std::uint32_t process_group_id, TerminalMembers members,
                          const GroupStopTimeouts& timeouts) {
  if (!signallable_group(process_group_id)) {
    return fail("could not signal the watched process group: " + os_error_text(EINVAL));
  }
  std::vector<GroupStop> stops(1);
  stops[0].group = process_group_id;
  stops[0].members = std::move(members);
  stop_groups(stops, timeouts);
  return std::move(*stops[0].outcome);
}

}  // namespace corvanta
