/*
 * Works out which terminals may still have processes. The bound scope's records on this device are
 * copied out of the registry, and each copy is then judged by its session, its process group or,
 * lacking both, what the record says. The operation lock is held throughout, while the table locks
 * are taken one after another.
 */
#include "terminals/runtime/running_terminals.h"

#include <algorithm>

#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {

std::set<std::string> live_terminal_ids(RuntimeState& runtime) {
  std::set<std::string> live;
  // One lock covers both tables, so a session moving from live to stopping is not missed between
  // the two loops.
  auto sessions = runtime.sessions.lock();
  for (const auto& [id, session] : sessions->live) live.insert(id);
  for (const auto& [id, session] : sessions->stopping) live.insert(id);
  return live;
}

bool counts_as_running(const TerminalRecord& record, bool live) {
  if (live) return true;
  // A recorded identity decides alone: once its group is gone, even a record with status running
  // yields false.
  if (record.process_identity) return process_group_exists(record.process_identity->process_group_id);
  if (record.process_id || record.run_nonce) return true;
  return record.status == TerminalStatus::starting || record.status == TerminalStatus::running ||
         record.status == TerminalStatus::unknown;
}

Result<std::vector<TerminalRecord>> terminal_running(RuntimeState& runtime) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  OperationLock operation(runtime);
  auto scope = check_terminal_access(runtime);
  if (!scope) return std::vector<TerminalRecord>{};

  const auto live = live_terminal_ids(runtime);
  std::vector<TerminalRecord> owned;
  {
    auto registry = runtime.registry.lock();
    for (const auto& [id, record] : *registry) {
      if (record.scope_id == *scope && record.device_id == runtime.device_id) {
        owned.push_back(record);
      }
    }
  }
  // Probing process groups happens outside the registry lock.
  std::vector<TerminalRecord> running;
  for (auto& record : owned) {
    if (counts_as_running(record, live.count(record.id) > 0)) running.push_back(std::move(record));
  }
  // Records with equal created_at keep the registry's ID order.
  std::stable_sort(running.begin(), running.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return running;
}

}  // namespace corvanta
