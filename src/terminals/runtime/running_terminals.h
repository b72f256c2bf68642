// Which terminals may still have processes: the set that quitting, context
// changes and the user interface's running list care about.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// The IDs in the live-session table and of the sessions whose stop is
/// under way, copied under its lock.
std::set<std::string> live_terminal_ids(RuntimeState& runtime);

/// Live; or, not live, a process identity whose group still exists; or, not
/// live without an identity, a process ID or run nonce recorded; or, with
/// none of the three, status starting, running or unknown.
bool counts_as_running(const TerminalRecord& record, bool live);

/// The bound principal's records on this device that count as running,
/// oldest createdAt first. Fails only when terminals are disabled; without
/// access (no principal, a transition in progress) the list is empty.
Result<std::vector<TerminalRecord>> terminal_running(RuntimeState& runtime);

}  // namespace corvanta
