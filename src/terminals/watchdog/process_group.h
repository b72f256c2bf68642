// Signalling a terminal's process group, only while its identity is proven.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

enum class GroupState { gone, live, orphaned };

/// kill(-group, 0) fails with ESRCH only when no member is left; any other
/// failure (no permission) counts as existing. A zombie member still counts
/// until its parent reaps it. IDs 0 and 1 never name a guarded group: false.
bool process_group_exists(std::uint32_t process_group_id);

/// gone without a group; live while the identity's own process matches;
/// orphaned when the group outlives that process.
GroupState guarded_group_state(const ProcessIdentity& identity);

/// gone: nothing to do. live: stop_process_group. orphaned: refuses with
/// "terminal process identity changed; refusing to signal a possibly reused
/// process group".
Status signal_guarded_group(const ProcessIdentity& identity);

/// SIGTERM, up to 5 s for the group to go, SIGKILL, up to 2 s more; polled
/// every 25 ms. Fails with "could not confirm the watched process group
/// stopped" when it survives, and with "could not signal the watched process
/// group: {error}" when a signal cannot be sent (IDs 0 and 1 are refused so
/// that kill never reaches the caller's own group or every process).
/// Blocks for up to 7 seconds.
Status stop_process_group(std::uint32_t process_group_id);

}  // namespace corvanta
