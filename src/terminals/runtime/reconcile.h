// Settling terminals that a previous run left "running" or "starting".
#pragma once

#include "common/result.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Marks every stale candidate stopped (its process group is gone) or
/// unknown (it may still live), optionally first waiting up to 7 seconds for
/// dying groups, then saves and announces the changed records.
Status reconcile_stale_terminals(RuntimeState& runtime, bool wait_for_groups);

}  // namespace corvanta
