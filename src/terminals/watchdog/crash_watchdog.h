// The terminal crash watchdog: stops a supervisor's process group as soon as
// the supervisor disappears without saying goodbye.
#pragma once

#include <string_view>

namespace corvanta {

/// The --terminal-watchdog mode. Prints nothing; the caller exits 0.
void run_watchdog(std::string_view address, std::string_view identity_base64,
                  std::string_view token);

}  // namespace corvanta
