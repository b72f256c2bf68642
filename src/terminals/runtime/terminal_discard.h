// The explicit recovery for a stale record whose end could not be proven.
#pragma once

#include <string_view>

#include "common/result.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Removes an "unknown" record, its waiting questions and its stored output,
/// and saves; nothing is announced. Fails with "only an unknown stale
/// terminal can be discarded", "the original terminal process identity is
/// still live; wait for its watchdog before discarding", the gate's or the
/// save's message.
Status terminal_discard_unknown(RuntimeState& runtime, std::string_view terminal_id);

}  // namespace corvanta
