#include "terminals/runtime/reconcile.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

struct StaleCandidate {
  std::string id;
  std::optional<ProcessIdentity> identity;
};

bool is_stale_candidate(const TerminalRecord& record) {
  switch (record.status) {
    case TerminalStatus::starting:
    case TerminalStatus::running:
    case TerminalStatus::unknown:
      return true;
    case TerminalStatus::failed:
      return record.process_identity || record.process_id || record.run_nonce;
    default:
      return false;
  }
}

void wait_for_dying_groups(const std::vector<StaleCandidate>& candidates) {
  // The watchdog's own allowance: 5 s for TERM plus 2 s for KILL.
  auto deadline = std::chrono::steady_clock::now() + 7s;
  for (;;) {
    bool any_left = false;
    for (const auto& c : candidates) {
      if (c.identity && process_group_exists(c.identity->process_group_id)) any_left = true;
    }
    if (!any_left || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(25ms);
  }
}

// Whatever of a stale terminal is left in its cgroup (everything in it is
// the terminal's, however it escaped its session) is killed and the cgroups
// removed, all at once: the previous run may have ended without anyone
// left to do it.
void end_stale_cgroups(const std::vector<StaleCandidate>& candidates) {
  std::vector<std::string> cgroups;
  for (const auto& c : candidates) {
    if (c.identity && c.identity->cgroup && is_terminal_cgroup(*c.identity->cgroup)) {
      cgroups.push_back(*c.identity->cgroup);
      kill_cgroup(cgroups.back());
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (const auto& cgroup : cgroups) {
    auto left = deadline - std::chrono::steady_clock::now();
    (void)end_terminal_cgroup(cgroup,
                              std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                       std::chrono::milliseconds(0)));
  }
}

void mark_unknown(TerminalRecord& record, const char* reason) {
  record.status = TerminalStatus::unknown;
  record.stop_reason.reset();
  record.last_error = reason;
}

void mark_stopped_after_crash(TerminalRecord& record) {
  record.status = TerminalStatus::stopped;
  record.stop_reason = StopReason::stopped_after_app_crash;
  record.process_id.reset();
  record.run_nonce.reset();
  record.archived_at.reset();
  record.last_error.reset();
}

}  // namespace

Status reconcile_stale_terminals(RuntimeState& runtime, bool wait_for_groups) {
  // A terminal whose stop is under way is settled by that stop.
  std::set<std::string> live = live_terminal_ids(runtime);
  std::vector<StaleCandidate> candidates;
  {
    auto registry = runtime.registry.lock();
    for (const auto& [id, record] : *registry) {
      if (!live.count(id) && is_stale_candidate(record)) {
        candidates.push_back({id, record.process_identity});
      }
    }
  }
  if (candidates.empty()) return {};
  end_stale_cgroups(candidates);
  if (wait_for_groups) wait_for_dying_groups(candidates);

  // Group states are read before the registry lock: they take /proc reads.
  std::vector<std::optional<GroupState>> states;
  for (const auto& c : candidates) {
    states.push_back(c.identity ? std::optional(guarded_group_state(*c.identity)) : std::nullopt);
  }

  // The background recovery runs without the operation lock, and its wait
  // lasts seconds: a terminal launched again meanwhile is live or carries a
  // new identity, and must not be settled from what was seen before.
  live = live_terminal_ids(runtime);

  std::vector<TerminalRecord> changed;
  {
    auto registry = runtime.registry.lock();
    const std::uint64_t now = now_millis();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto it = registry->find(candidates[i].id);
      if (it == registry->end()) continue;
      TerminalRecord& record = it->second;
      if (live.count(record.id) || !is_stale_candidate(record) ||
          record.process_identity != candidates[i].identity) {
        continue;
      }
      if (!candidates[i].identity) {
        if (record.launch_guard_version == 0) {
          mark_unknown(record,
                       "This legacy stale terminal has no immutable process identity. Corvanta "
                       "will not guess or signal a PID that may belong to another process; "
                       "inspect it, then use Discard & start new.");
        } else {
          mark_stopped_after_crash(record);
        }
      } else if (*states[i] == GroupState::live) {
        mark_unknown(record,
                     "The exact terminal process from the previous app run is still stopping. "
                     "Reopen, context changes, and discard stay blocked until its crash watchdog "
                     "finishes.");
      } else if (*states[i] == GroupState::orphaned) {
        mark_unknown(record,
                     "The previous terminal process group still exists, but its immutable leader "
                     "no longer matches. Corvanta will not signal a possibly reused group; "
                     "inspect it before discarding this recovery record.");
      } else {
        mark_stopped_after_crash(record);
        end_run(record, TerminalStatus::stopped, now);
      }
      record.updated_at = now;
      changed.push_back(record);
    }
  }
  auto saved = save_history(runtime);
  if (!saved) return saved;
  for (const auto& record : changed) announce_record(runtime, record);
  return {};
}

}  // namespace corvanta
