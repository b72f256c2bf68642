// A supervisor's hold on everything it started, however it left the
// supervisor's group or session.
//
// Threads: called by the process's one main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "common/result.h"

namespace corvanta {

/// Makes this process a child subreaper: an orphan among its descendants (a
/// double fork's daemon, a setsid escapee whose parent ended) is handed to
/// it instead of to init, so it stays provably its own.
Status become_subreaper();

/// Ends every process proven this process's own (its descendants, and its
/// session's processes when it leads one), as end_members does; `spared`
/// are left alone, and with `outside_session` so is everything still in
/// this process's session. This process is never signalled.
Status end_own_processes(const std::vector<pid_t>& spared, bool outside_session,
                         std::chrono::milliseconds term_grace,
                         std::chrono::milliseconds kill_grace);

}  // namespace corvanta
