// Ending live sessions. A stop marks its terminals as stopping, lets the
// operation lock go while it signals their groups and waits, and takes the
// lock again to settle them; no other operation touches a stopping terminal
// meanwhile, and everything else keeps answering.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Whether a stopped session's output drained, or why it did not stop.
using StopOutcome = Result<bool>;

/// Moves the live sessions of `ids` from the live-session table to the
/// stopping table and returns them (terminals without a session are left
/// out). The caller ends each with `end_stops`.
std::vector<std::shared_ptr<LiveSession>> begin_stops(RuntimeState& runtime,
                                                      const OperationLock& operation,
                                                      const std::vector<std::string>& ids);

/// Marks terminals without a session of this run (records of an earlier run
/// whose groups are being stopped) as stopping.
void begin_record_stops(RuntimeState& runtime, const OperationLock& operation,
                        const std::set<std::string>& ids);

/// Takes `ids` off the stopping table; `back_to_live` sessions return to the
/// live-session table. Wakes everyone waiting for a stop.
void end_stops(RuntimeState& runtime, const std::vector<std::string>& ids,
               const std::vector<std::shared_ptr<LiveSession>>& back_to_live = {});

/// Waits, with the operation lock let go, until no terminal that `affected`
/// selects is being stopped by another operation. `affected` runs under the
/// live-session lock and must take no lock of its own.
void wait_for_other_stops(RuntimeState& runtime, OperationLock& operation,
                          const std::function<bool(const std::string& id)>& affected);

/// Stops sessions that are on the stopping table, all together: every
/// guarded group gets its signal first, then all are awaited at once; each
/// supervisor that stopped is released, its output given time to drain, its
/// terminal closed and its output stored. The operation lock is let go for
/// the duration and held again on return. One outcome per session, in order.
std::vector<StopOutcome> stop_sessions(RuntimeState& runtime, OperationLock& operation,
                                       const std::vector<std::shared_ptr<LiveSession>>& sessions);

/// `stop_sessions` for one session without letting any lock go; for the
/// launch's own clean-up, which holds the terminal anyway.
StopOutcome stop_live_session(RuntimeState& runtime, LiveSession& session);

/// Puts the session's output and sequence into the output store.
void store_session_output(RuntimeState& runtime, LiveSession& session);

/// The end of a session's run for everything outside the record: its event
/// token is removed, so its agent's hook events are refused from now on, and
/// its waiting provider questions are dropped.
void retire_session(RuntimeState& runtime, const std::string& terminal_id);

}  // namespace corvanta
