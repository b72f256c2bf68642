// The opening of every terminal operation: terminals enabled, the operation
// lock held, a principal bound with access open, and ownership of records.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/gate_ticket.h"
#include "terminals/runtime/runtime_private.h"

namespace corvanta {

struct RuntimeState;

/// Fails when terminals are disabled (before any lock), then takes the
/// operation lock and checks access.
Result<GateTicket> terminal_gate(RuntimeState& runtime);

/// Under the access lock: "terminal access is paused during the account
/// transition" while access is closed, "no authenticated terminal principal
/// is bound" without a scope, else the scope.
Result<std::string> check_terminal_access(RuntimeState& runtime);

/// A copy of the record when it belongs to `scope` on this device; any other
/// record is "terminal not found". A terminal whose stop is under way fails
/// with "this terminal is stopping; try again once it has stopped".
Result<TerminalRecord> find_owned_terminal(RuntimeState& runtime, std::string_view scope,
                                           std::string_view terminal_id);

}  // namespace corvanta
