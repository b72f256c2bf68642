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

namespace corvanta {

struct RuntimeState;
class PrincipalLock;

enum class TransitionKind { context_change, app_restart, app_quit };

/// "context_change", "app_restart", "app_quit"; nullopt for anything else.
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

struct TransitionBegun {
  std::string token;
  std::vector<TerminalRecord> terminals;  // oldest createdAt first
};

/// {"token","terminals"}.
Json transition_begun_json(const TransitionBegun& begun);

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
