// terminals.json: loading and validating it at start-up, saving it atomically,
// and the update pattern every record change follows.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/loaded_history.h"
#include "terminals/runtime/runtime_private.h"

namespace corvanta {

struct RuntimeState;

/// Writes the whole state (records sorted by createdAt, outputs by terminal
/// ID, live scrollback included) through terminals.json.tmp, then deletes
/// the journals of every terminal with a record, except those holding
/// output written after the snapshot (the next save takes them).
Status save_history(RuntimeState& runtime);

/// The same, unless another save is under way: then nothing is done and the
/// result is false.
Result<bool> save_history_unless_busy(RuntimeState& runtime);

/// Changes one record: locks the registry, applies `change`, stamps
/// updatedAt, saves, then emits "corvanta-terminal-changed" and tells the
/// observer. Fails with "terminal not found" or the save's message.
Result<TerminalRecord> update_record(RuntimeState& runtime, const std::string& terminal_id,
                                     const std::function<void(TerminalRecord&)>& change);

/// Inserts (or replaces) a record with updatedAt stamped, then saves and
/// announces it as above.
Result<TerminalRecord> insert_record(RuntimeState& runtime, TerminalRecord record);

/// Emits "corvanta-terminal-changed" with the record and tells the observer.
void announce_record(RuntimeState& runtime, const TerminalRecord& record);

}  // namespace corvanta
