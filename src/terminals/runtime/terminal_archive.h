// Putting a terminal away: its agent stopped for good, its record kept.
#pragma once

#include <string_view>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Stops a live terminal (restoring it, "running" with lastError, when the
/// stop fails), refuses its agent's hook events and drops its waiting
/// questions, then saves and announces the record as "archived". The
/// provider session ID is kept only when established. Fails with the
/// gate's, ensure_previous_run_stopped's, the stop's or the save's message,
/// or "terminal not found".
Result<TerminalRecord> terminal_archive(RuntimeState& runtime, std::string_view terminal_id);

}  // namespace corvanta
