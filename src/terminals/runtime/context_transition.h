// Context transitions: an account change, a restart or a quit reserves the
// terminals it will stop, the user confirms, and commit stops them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/transition_kind.h"

namespace corvanta {

struct RuntimeState;
class PrincipalLock;

/// Reserves a transition: reconciles stale records, collects the terminals
/// that would be stopped and closes access. Stops nothing.
Result<TransitionBegun> terminal_begin_transition(RuntimeState& runtime, TransitionKind kind);

/// Stops the reserved terminals; a second commit does nothing.
Status terminal_commit_transition(RuntimeState& runtime, std::string_view token);

/// Drops the reservation and restores access as it was.
Status terminal_cancel_transition(RuntimeState& runtime, std::string_view token);

/// Unbinds the principal after a committed context change.
Status terminal_finalize_transition(RuntimeState& runtime, std::string_view token);

/// Binds a scope (or none), stopping the old scope's terminals first; takes
/// the operation lock.
Status set_terminal_principal(RuntimeState& runtime, const PrincipalLock& principal,
                              const std::optional<std::string>& scope);

}  // namespace corvanta
