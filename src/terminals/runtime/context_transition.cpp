#include "terminals/runtime/context_transition.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/reconcile.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

const char* const kReservationNotFound = "terminal transition reservation was not found";

Status require_enabled(const TerminalRuntime& runtime) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  return {};
}

// Access after a cancelled or failed transition: as before, if a principal
// is still bound.
void restore_access(TerminalRuntime& runtime, bool restore) {
  runtime.access.access_open = restore && runtime.access.principal_scope.has_value();
}

void mark_stopped(TerminalRecord& record, StopReason reason, std::uint64_t now) {
  record.status = TerminalStatus::stopped;
  record.stop_reason = reason;
  record.updated_at = now;
  record.archived_at.reset();
  record.process_id.reset();
  record.process_identity.reset();
  record.run_nonce.reset();
  if (!record.provider_session_established) record.provider_session_id.reset();
}

using SessionTable = std::map<std::string, std::shared_ptr<LiveSession>>;

void put_back(TerminalRuntime& runtime, const SessionTable& sessions) {
  std::lock_guard lock(runtime.sessions_lock);
  for (const auto& [id, session] : sessions) runtime.sessions.emplace(id, session);
}

std::string join_titles(const std::vector<std::string>& titles) {
  std::string out;
  for (const auto& title : titles) {
    if (!out.empty()) out += ", ";
    out += title;
  }
  return out;
}

}  // namespace

std::optional<TransitionKind> parse_transition_kind(std::string_view text) {
  if (text == "context_change") return TransitionKind::context_change;
  if (text == "app_restart") return TransitionKind::app_restart;
  if (text == "app_quit") return TransitionKind::app_quit;
  return std::nullopt;
}

Json transition_begun_json(const TransitionBegun& begun) {
  Json out = Json::object();
  out["token"] = begun.token;
  out["terminals"] = Json::array();
  for (const auto& record : begun.terminals) out["terminals"].push_back(record_to_json(record));
  return out;
}

Result<TransitionBegun> terminal_begin_transition(TerminalRuntime& runtime, TransitionKind kind) {
  if (auto enabled = require_enabled(runtime); !enabled) return std::move(enabled).take_error();
  std::lock_guard operation(runtime.operation_lock);

  std::optional<bool> superseded_restore;
  {
    std::lock_guard lock(runtime.access_lock);
    if (runtime.access.reservation) {
      if (kind != TransitionKind::app_quit) {
        return fail("another terminal transition is awaiting confirmation");
      }
      superseded_restore = runtime.access.reservation->restore_access;
    }
  }
  if (auto reconciled = reconcile_stale_terminals(runtime, false); !reconciled) {
    return std::move(reconciled).take_error();
  }

  std::optional<std::string> scope;
  bool restore;
  {
    std::lock_guard lock(runtime.access_lock);
    if (superseded_restore) runtime.access.reservation.reset();
    scope = runtime.access.principal_scope;
    restore = superseded_restore.value_or(runtime.access.access_open);
  }

  const std::set<std::string> live = live_terminal_ids(runtime);
  TransitionBegun begun;
  {
    std::lock_guard lock(runtime.registry_lock);
    for (const auto& [id, record] : runtime.registry) {
      if (record.device_id != runtime.device_id) continue;
      if (!counts_as_running(record, live.count(id) > 0)) continue;
      if (kind == TransitionKind::context_change && (!scope || record.scope_id != *scope)) continue;
      begun.terminals.push_back(record);
    }
  }
  std::stable_sort(begun.terminals.begin(), begun.terminals.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });

  begun.token = new_uuid();
  std::lock_guard lock(runtime.access_lock);
  runtime.access.access_open = false;
  runtime.access.reservation = TransitionReservation{
      begun.token, scope, restore, false, kind != TransitionKind::context_change};
  return begun;
}

Status terminal_commit_transition(TerminalRuntime& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  std::lock_guard operation(runtime.operation_lock);
  TransitionReservation reservation;
  {
    std::lock_guard lock(runtime.access_lock);
    auto& held = runtime.access.reservation;
    if (!held || held->token != token) return fail(kReservationNotFound);
    if (held->committed) return {};
    reservation = *held;
  }
  Status cleaned;
  if (reservation.whole_device) {
    cleaned = scope_cleanup(runtime, std::nullopt, StopReason::stopped_by_app_quit);
  } else if (reservation.scope) {
    cleaned = scope_cleanup(runtime, reservation.scope, StopReason::stopped_by_context_change);
  }
  std::lock_guard lock(runtime.access_lock);
  if (!cleaned) {
    runtime.access.reservation.reset();
    restore_access(runtime, reservation.restore_access);
    return cleaned;
  }
  if (runtime.access.reservation) runtime.access.reservation->committed = true;
  return {};
}

Status terminal_cancel_transition(TerminalRuntime& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  std::lock_guard operation(runtime.operation_lock);
  std::lock_guard lock(runtime.access_lock);
  auto& held = runtime.access.reservation;
  if (!held || held->token != token) return fail(kReservationNotFound);
  bool restore = held->restore_access;
  held.reset();
  restore_access(runtime, restore);
  return {};
}

Status terminal_finalize_transition(TerminalRuntime& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  std::lock_guard operation(runtime.operation_lock);
  std::lock_guard lock(runtime.access_lock);
  auto& held = runtime.access.reservation;
  if (!held || held->token != token) return fail(kReservationNotFound);
  if (held->whole_device) return fail("only a context transition can be finalized in-process");
  if (!held->committed) return fail("terminal transition must be committed before it is finalized");
  runtime.access.principal_scope.reset();
  runtime.access.access_open = false;
  held.reset();
  return {};
}

Status scope_cleanup(TerminalRuntime& runtime, const std::optional<std::string>& scope,
                     StopReason reason) {
  // 1. The terminals of the scope on this device, and their live sessions.
  std::vector<TerminalRecord> records;
  {
    std::lock_guard lock(runtime.registry_lock);
    for (const auto& [id, record] : runtime.registry) {
      if (record.device_id == runtime.device_id && (!scope || record.scope_id == *scope)) {
        records.push_back(record);
      }
    }
  }
  SessionTable taken;
  {
    std::lock_guard lock(runtime.sessions_lock);
    for (const auto& record : records) {
      auto it = runtime.sessions.find(record.id);
      if (it == runtime.sessions.end()) continue;
      taken.emplace(it->first, it->second);
      runtime.sessions.erase(it);
    }
  }

  // 2. Records whose processes can't be accounted for block everything.
  std::vector<const TerminalRecord*> stale;
  std::vector<std::string> recovery_titles;
  for (const auto& record : records) {
    if (taken.count(record.id) || !counts_as_running(record, false)) continue;
    if (!record.process_identity ||
        guarded_group_state(*record.process_identity) == GroupState::orphaned) {
      recovery_titles.push_back(record.title);
    } else {
      stale.push_back(&record);
    }
  }
  if (!recovery_titles.empty()) {
    put_back(runtime, taken);
    return fail(
        "cannot change terminal context until these recovery records are inspected and "
        "discarded: " + join_titles(recovery_titles));
  }

  // 3. Processes left over from an earlier run, proven to be ours.
  if (!stale.empty()) {
    std::map<std::string, std::optional<std::string>> outcomes;  // ID to signal failure
    std::size_t failures = 0;
    for (const TerminalRecord* record : stale) {
      auto signalled = signal_guarded_group(*record->process_identity);
      outcomes[record->id] = signalled ? std::nullopt : std::optional(signalled.error());
      if (!signalled) ++failures;
    }
    {
      std::lock_guard lock(runtime.registry_lock);
      const std::uint64_t now = now_millis();
      for (const auto& [id, failure] : outcomes) {
        auto it = runtime.registry.find(id);
        if (it == runtime.registry.end()) continue;
        if (failure) {
          it->second.status = TerminalStatus::unknown;
          it->second.updated_at = now;
          it->second.last_error = *failure;
        } else {
          mark_stopped(it->second, reason, now);
          it->second.last_error.reset();
        }
      }
    }
    if (auto saved = save_history(runtime); !saved) {
      put_back(runtime, taken);
      return saved;
    }
    if (failures > 0) {
      put_back(runtime, taken);
      return fail("could not confirm " + std::to_string(failures) +
                  " stale terminal process tree(s) stopped");
    }
  }

  // 4. This run's sessions.
  std::map<std::string, Result<bool>> stops;
  for (const auto& [id, session] : taken) stops.emplace(id, stop_live_session(runtime, *session));

  // 5. Tokens, questions and records of what stopped.
  std::size_t failed_stops = 0;
  std::set<std::string> stopped_ids;
  for (const auto& [id, stopped] : stops) {
    if (!stopped) {
      ++failed_stops;
      continue;
    }
    stopped_ids.insert(id);
    {
      std::lock_guard lock(runtime.event_tokens_lock);
      runtime.event_tokens.erase(id);
    }
    if (runtime.forget_questions) runtime.forget_questions(id);
  }
  if (!taken.empty()) {
    std::vector<TerminalRecord> changed;
    {
      std::lock_guard lock(runtime.registry_lock);
      const std::uint64_t now = now_millis();
      for (const auto& [id, stopped] : stops) {
        auto it = runtime.registry.find(id);
        if (it == runtime.registry.end()) continue;
        TerminalRecord& record = it->second;
        if (stopped) {
          mark_stopped(record, reason, now);
          record.last_error =
              *stopped ? std::nullopt
                       : std::optional<std::string>(
                             "terminal stopped, but its final output did not finish draining");
        } else {
          record.status = TerminalStatus::running;
          record.updated_at = now;
          record.last_error = stopped.error();
        }
        changed.push_back(record);
      }
    }
    {
      std::lock_guard lock(runtime.sessions_lock);
      for (const auto& [id, stopped] : stops) {
        if (!stopped) runtime.sessions.emplace(id, taken[id]);
      }
    }
    for (const auto& record : changed) announce_record(runtime, record);
  }
  if (auto saved = save_history(runtime); !saved) return saved;

  // 6. The provider-event tables forget what belonged to the stopped scope.
  if (failed_stops == 0 && runtime.prune_provider_events) {
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record.id);
    runtime.prune_provider_events(scope, ids);
  }

  // 7.
  if (failed_stops > 0) {
    return fail("could not confirm " + std::to_string(failed_stops) +
                " terminal process tree(s) stopped");
  }
  return {};
}

Status set_terminal_principal(TerminalRuntime& runtime, const std::optional<std::string>& scope) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  std::lock_guard operation(runtime.operation_lock);
  std::optional<std::string> bound;
  {
    std::lock_guard lock(runtime.access_lock);
    if (runtime.access.reservation) {
      return fail("a confirmed terminal transition is already in progress");
    }
    bound = runtime.access.principal_scope;
    if (!bound && !scope) {
      runtime.access.access_open = false;
      return {};
    }
    if (bound && scope && *bound == *scope && runtime.access.access_open) return {};
    runtime.access.access_open = false;
  }
  if (bound) {
    if (auto cleaned = scope_cleanup(runtime, bound, StopReason::stopped_by_context_change);
        !cleaned) {
      return cleaned;
    }
  }
  std::lock_guard lock(runtime.access_lock);
  runtime.access.principal_scope = scope;
  runtime.access.access_open = scope.has_value();
  return {};
}

}  // namespace corvanta
