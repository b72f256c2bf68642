/*
 * Carries an account change, a restart or a quit as a reservation held in `runtime.access`. Begin
 * closes access and returns a token, and commit, cancel and finalize act only when that token
 * matches the held one. A context change goes begin, commit, finalize; cancel drops the
 * reservation instead. A restart or quit ends with commit, since finalize refuses it.
 * `set_terminal_principal` binds a scope outside this path and is refused while a reservation
 * stands. Each operation takes the operation lock first and the access lock only for short
 * stretches inside it.
 */
#include "terminals/runtime/context_transition.h"

#include <algorithm>
#include <set>

#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/reconcile.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/scope_cleanup.h"

namespace corvanta {
namespace {

const char* const kReservationNotFound = "terminal transition reservation was not found";

// Runs before the operation lock is taken, so a disabled runtime refuses at once instead of
// waiting for another operation.
Status require_enabled(const RuntimeState& runtime) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  return {};
}

// Access after a cancelled or failed transition: as before, if a principal
// is still bound.
void restore_access(AccessState& access, bool restore) {
  access.access_open = restore && access.principal_scope.has_value();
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

Result<TransitionBegun> terminal_begin_transition(RuntimeState& runtime, TransitionKind kind) {
  if (auto enabled = require_enabled(runtime); !enabled) return std::move(enabled).take_error();
  OperationLock operation(runtime);

  // Set only when a quit replaces a waiting reservation. That earlier begin has already closed
  // access, so reading `access_open` now would give false. Example: access was open, a context
  // change reserved it with restore true, then a quit arrives; it inherits true, and cancelling
  // the quit reopens access.
  std::optional<bool> superseded_restore;
  {
    auto access = runtime.access.lock();
    if (access->reservation) {
      if (kind != TransitionKind::app_quit) {
        return fail("another terminal transition is awaiting confirmation");
      }
      superseded_restore = access->reservation->restore_access;
    }
  }
  // A failure here returns before the older reservation is reset below, so its token stays valid.
  if (auto reconciled = reconcile_stale_terminals(runtime, false); !reconciled) {
    return std::move(reconciled).take_error();
  }

  std::optional<std::string> scope;
  bool restore;
  {
    auto access = runtime.access.lock();
    if (superseded_restore) access->reservation.reset();
    scope = access->principal_scope;
    restore = superseded_restore.value_or(access->access_open);
  }

  const std::set<std::string> live = live_terminal_ids(runtime);
  TransitionBegun begun;
  {
    auto registry = runtime.registry.lock();
    for (const auto& [id, record] : *registry) {
      if (record.device_id != runtime.device_id) continue;
      if (!counts_as_running(record, live.count(id) > 0)) continue;
      // A context change without a bound scope collects nothing. A restart or quit skips this test
      // and takes the running terminals of every scope on this device.
      if (kind == TransitionKind::context_change && (!scope || record.scope_id != *scope)) continue;
      begun.terminals.push_back(record);
    }
  }
  // Oldest first; records with equal creation times keep the order the registry gave them.
  std::stable_sort(begun.terminals.begin(), begun.terminals.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });

  begun.token = new_uuid();
  auto access = runtime.access.lock();
  access->access_open = false;
  // The scope is stored here because commit stops the terminals of the reserved scope, not of
  // whatever is bound later. The last two values are `committed`, false for now, and
  // `whole_device`, true for a restart or quit.
  access->reservation = TransitionReservation{
      begun.token, scope, restore, false, kind != TransitionKind::context_change};
  return begun;
}

Status terminal_commit_transition(RuntimeState& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  OperationLock operation(runtime);
  TransitionReservation reservation;
  {
    auto access = runtime.access.lock();
    auto& held = access->reservation;
    if (!held || held->token != token) return fail(kReservationNotFound);
    if (held->committed) return {};
    // Copied because the access lock is released during the cleanup, which needs these values.
    reservation = *held;
  }
  // Starts as success, so a context change reserved without a scope commits with nothing to stop.
  Status cleaned;
  if (reservation.whole_device) {
    cleaned = scope_cleanup(runtime, operation, std::nullopt, StopReason::stopped_by_app_quit);
  } else if (reservation.scope) {
    cleaned = scope_cleanup(runtime, operation, reservation.scope, StopReason::stopped_by_context_change);
  }
  auto access = runtime.access.lock();
  // A failed cleanup ends the reservation: the token no longer works, and another attempt has to
  // begin again.
  if (!cleaned) {
    access->reservation.reset();
    restore_access(*access, reservation.restore_access);
    return cleaned;
  }
  // The reservation stays after success, which keeps access closed and lets finalize see that the
  // commit happened.
  if (access->reservation) access->reservation->committed = true;
  return {};
}

Status terminal_cancel_transition(RuntimeState& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  OperationLock operation(runtime);
  auto access = runtime.access.lock();
  auto& held = access->reservation;
  if (!held || held->token != token) return fail(kReservationNotFound);
  // Read before `reset()` destroys the reservation that holds it.
  bool restore = held->restore_access;
  held.reset();
  restore_access(*access, restore);
  return {};
}

Status terminal_finalize_transition(RuntimeState& runtime, std::string_view token) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  OperationLock operation(runtime);
  auto access = runtime.access.lock();
  auto& held = access->reservation;
  if (!held || held->token != token) return fail(kReservationNotFound);
  if (held->whole_device) return fail("only a context transition can be finalized in-process");
  if (!held->committed) return fail("terminal transition must be committed before it is finalized");
  // With no principal bound, access stays closed until `set_terminal_principal` binds the next
  // scope.
  access->principal_scope.reset();
  access->access_open = false;
  held.reset();
  return {};
}

Status set_terminal_principal(RuntimeState& runtime, const PrincipalLock&,
                              const std::optional<std::string>& scope) {
  if (auto enabled = require_enabled(runtime); !enabled) return enabled;
  OperationLock operation(runtime);
  std::optional<std::string> bound;
  {
    auto access = runtime.access.lock();
    if (access->reservation) {
      return fail("a confirmed terminal transition is already in progress");
    }
    bound = access->principal_scope;
    if (!bound && !scope) {
      access->access_open = false;
      return {};
    }
    // Binding the same scope again while access is open leaves its terminals running. With access
    // closed, the same scope still goes through the cleanup below.
    if (bound && scope && *bound == *scope && access->access_open) return {};
    // Closed before the cleanup, so that access checks fail while the old terminals stop. If the
    // cleanup fails, access stays closed with the old scope still bound, and a later call tries
    // the cleanup again.
    access->access_open = false;
  }
  if (bound) {
    if (auto cleaned =
            scope_cleanup(runtime, operation, bound, StopReason::stopped_by_context_change);
        !cleaned) {
      return cleaned;
    }
  }
  auto access = runtime.access.lock();
  access->principal_scope = scope;
  access->access_open = scope.has_value();
  return {};
}

}  // namespace corvanta
