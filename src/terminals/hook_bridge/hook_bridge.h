// The --terminal-hook mode: one agent hook call becomes one terminal event.
#pragma once

#include <string>
#include <vector>

namespace corvanta {

/// Runs the hook bridge with the arguments after the mode. Failures are
/// reported on standard error only when CORVANTA_TERMINAL_EVENTS_DEBUG is
/// "1"; the process always exits 0.
void run_hook_bridge(const std::vector<std::string>& args);

}  // namespace corvanta
