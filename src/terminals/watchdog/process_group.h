// Signalling a terminal's process group, only while its identity is proven.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

enum class GroupState { gone, live, orphaned };

/// kill(-group, 0) fails with ESRCH only when no member is left; any other
/// failure (no permission) counts as existing.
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
/// stopped" when it survives.
Status stop_process_group(std::uint32_t process_group_id);

}  // namespace corvanta
