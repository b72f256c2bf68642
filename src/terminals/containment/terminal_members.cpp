/*
 * Tracks a set of processes proven to belong together and ends them. add_anchor starts the set;
 * refresh reads the process table and passes candidates to try_add, which accepts children of
 * members and processes in sessions the set owns. Each member keeps a pidfd and a start time, so a
 * reused ID is not mistaken for it. end_members drives refresh, signal_all and any_running in a
 * loop, with SIGTERM first and SIGKILL after that.
 */
#include "terminals/containment/terminal_members.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "terminals/containment/process_table.h"

namespace corvanta {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Reading the whole table is costly, so it happens about once in forty polls; the polls between
// look at known members only.
constexpr auto kRefreshPeriod = std::chrono::milliseconds(1000);

// A process stays unreaped, and its IDs reserved, while this succeeds; a
// zombie still answers.
bool unreaped(const UniqueFd& pidfd) {
  // Signal 0 delivers nothing and only checks that the target can still be signalled.
  return pidfd.valid() && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

}  // namespace

UniqueFd open_process_fd(pid_t pid) {
  // Refuses init and the values 0 and below, so these never get a usable descriptor here.
  if (pid <= 1) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool TerminalMembers::add_anchor(pid_t pid, UniqueFd pidfd) {
  if (!pidfd.valid() || contains(pid)) return false;
  auto entry = read_process_entry(pid);
  // The order matters: the entry is read first, and the pidfd is checked afterwards. If the
  // process is still unreaped then, its ID was not reused while the entry was read.
  if (!entry || !unreaped(pidfd)) return false;
  // A process whose session equals its own ID leads that session, so later processes found in it
  // can be claimed as well.
  if (entry->session == entry->pid) owned_sessions_.insert(entry->session);
  members_.push_back(Member{pid, entry->start_ticks, std::move(pidfd), false});
  return true;
}

void TerminalMembers::spare(pid_t pid) {
  for (auto& member : members_) {
    if (member.pid == pid) member.spared = true;
  }
  // Remembered even when no member matches, so that a process found by a later refresh joins
  // already spared.
  spared_later_.insert(pid);
}

void TerminalMembers::spare_session(pid_t session) {
  spared_sessions_.insert(session);
  for (auto& member : members_) {
    auto entry = read_process_entry(member.pid);
    if (entry && entry->start_ticks == member.start_ticks && entry->session == session) {
      member.spared = true;
    }
  }
}

bool TerminalMembers::contains(pid_t pid) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Member& m) { return m.pid == pid; });
}

// Adds a candidate only if its link to the witness, by parent or by session, still holds after its
// pidfd was opened. A false result leaves the set unchanged, and a later refresh may try again.
bool TerminalMembers::try_add(pid_t pid, std::uint64_t start_ticks, const Member& witness,
                              bool by_parent, pid_t session) {
  UniqueFd pidfd = open_process_fd(pid);
  if (!pidfd.valid()) return false;
  // Read again after the pidfd was opened: what holds now holds for the
  // process the pidfd names.
  auto again = read_process_entry(pid);
  if (!again || again->start_ticks != start_ticks) return false;
  if (by_parent) {
    if (again->parent != witness.pid) return false;
  } else {
    if (again->session != session) return false;
    // The witness was in the session before and is still in it now (a
    // session cannot be entered again), so the session never emptied.
    auto seen = read_process_entry(witness.pid);
    if (!seen || seen->start_ticks != witness.start_ticks || seen->session != session) return false;
  }
  // Checked after the reads above: a witness that is still unreaped held its ID throughout, so the
  // parent or session match was not with a later process of the same ID.
  if (!unreaped(witness.pidfd)) return false;
  if (again->session == again->pid) owned_sessions_.insert(again->session);
  const bool spared = spared_later_.count(pid) > 0 || spared_sessions_.count(again->session) > 0;
  // Growing the vector may move its elements and leave witness dangling, so it must not be used
  // from here on.
  members_.push_back(Member{pid, start_ticks, std::move(pidfd), spared});
  return true;
}

void TerminalMembers::refresh(std::chrono::milliseconds at_most_every) {
  if (members_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // A period of zero forces a reading, however recent the last one was.
  if (at_most_every.count() > 0 && now - last_refresh_ < at_most_every) return;
  last_refresh_ = now;
  // Repeats until a reading adds nobody. With anchor 100, its child 200 and grandchild 300, the
  // first pass adds 200, the second finds 300 through it, and the third adds nothing and ends the
  // loop.
  for (bool grew = true; grew;) {
    grew = false;
    const std::vector<ProcessEntry> table = read_process_table();
    // The members as this reading shows them, by ID.
    std::map<pid_t, std::size_t> present;
    // Maps each owned session to one member seen in it, kept as an index because try_add may move
    // the elements.
    std::map<pid_t, std::size_t> session_witness;
    for (const auto& entry : table) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].pid != entry.pid || members_[i].start_ticks != entry.start_ticks) continue;
        present[entry.pid] = i;
        if (owned_sessions_.count(entry.session)) session_witness.emplace(entry.session, i);
      }
    }
    for (const auto& entry : table) {
      if (present.count(entry.pid) || contains(entry.pid)) continue;
      bool added = false;
      if (auto parent = present.find(entry.parent); parent != present.end()) {
        added = try_add(entry.pid, entry.start_ticks, members_[parent->second], true, 0);
      } else if (auto witness = session_witness.find(entry.session);
                 witness != session_witness.end()) {
        added =
            try_add(entry.pid, entry.start_ticks, members_[witness->second], false, entry.session);
      }
      grew = grew || added;
    }
  }
}

void TerminalMembers::signal_all(int signal) {
  for (auto& member : members_) {
    // Sends a signal once per member although the caller polls repeatedly; a change from SIGTERM
    // to SIGKILL differs from the stored value and is sent.
    if (member.spared || member.signalled == signal) continue;
    member.signalled = signal;
    // ESRCH: already reaped; nothing else can fail for a pidfd we hold.
    (void)::syscall(SYS_pidfd_send_signal, member.pidfd.get(), signal, nullptr, 0);
  }
}

bool TerminalMembers::any_running() const {
  for (const auto& member : members_) {
    // Spared members do not count, or waiting for the set to end would last until the time limit.
    if (member.spared || !unreaped(member.pidfd)) continue;
    auto entry = read_process_entry(member.pid);
    if (entry && entry->start_ticks == member.start_ticks && entry->running) return true;
  }
  return false;
}

namespace {

// Waits up to `limit` for every set to end, signalling newly found members
// with `signal` as it goes. True when all ended.
bool wait_for_members(const std::vector<TerminalMembers*>& sets, int signal,
                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any_left = false;
    // Once one set has members left, the running check is skipped for the others, but each set is
    // still refreshed and signalled.
    for (TerminalMembers* set : sets) {
      set->refresh(kRefreshPeriod);
      set->signal_all(signal);
      any_left = any_left || set->any_running();
    }
    if (!any_left) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

Status end_members(const std::vector<TerminalMembers*>& sets, std::chrono::milliseconds term_grace,
                   std::chrono::milliseconds kill_grace) {
  // The two limits add up: with 2 s and 3 s, a stubborn process can hold the call for about 5 s
  // before it fails.
  if (wait_for_members(sets, SIGTERM, term_grace)) return {};
  if (wait_for_members(sets, SIGKILL, kill_grace)) return {};
  return fail("could not confirm the watched process group stopped");
}

}  // namespace corvanta
