// The check before a terminal is started again, archived or otherwise moved
// on: its previous process must be provably gone.
#pragma once

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Passes for a live terminal. Otherwise fails for an "unknown" record with
/// "Corvanta cannot prove how this stale terminal stopped; use the explicit
/// discard-and-start-new recovery", and for a recorded process identity
/// whose group still exists with "the previous terminal process tree is
/// still stopping; retry after its crash watchdog finishes".
Status ensure_previous_run_stopped(RuntimeState& runtime, const TerminalRecord& record);

/// True when the terminal has an entry in the live-session table.
bool is_live(RuntimeState& runtime, const std::string& terminal_id);

}  // namespace corvanta
