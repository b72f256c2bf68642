// The one record change a terminal event causes: an agent session that
// started gives the terminal its provider session ID to resume later.
#pragma once

#include <string>

#include "common/json.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// For a "session.started" event whose `session.id` is a string and whose
/// terminal still exists: adopts the ID when the terminal may resume it,
/// stamps updatedAt either way, saves and announces the record. A failed
/// save is left unreported.
void apply_session_started(TerminalRuntime& runtime, const std::string& terminal_id,
                           const Json& session);

}  // namespace corvanta
