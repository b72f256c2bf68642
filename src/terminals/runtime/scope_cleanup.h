// Stopping and settling the terminals of one scope (or of every scope) when
// the account changes, the application restarts or it quits.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Stops and settles this device's terminals of `scope` (of every scope when
/// absent) with `reason`. Records that cannot be accounted for block it;
/// groups left by an earlier run are stopped first, then this run's
/// sessions, all of each kind together. The operation lock is let go while
/// groups are awaited, with the terminals marked as stopping, and held again
/// before anything is settled; when this returns every stopped record has
/// been saved.
Status scope_cleanup(RuntimeState& runtime, OperationLock& operation,
                     const std::optional<std::string>& scope, StopReason reason);

}  // namespace corvanta
