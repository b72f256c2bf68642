// Whether an installed agent CLI can resume a session by its identifier.
#pragma once

#include <string_view>

#include "terminals/providers/provider.h"

namespace corvanta {

/// Runs the provider's help ("claude --help", "codex resume --help",
/// "cursor-agent --help") with PATH set to `search_path`, standard input on
/// /dev/null, and looks for the resume option in what it printed. False for
/// kimi-code and shell (nothing runs), and when the CLI is missing, can't be
/// started, exits unsuccessfully or is still running 2 seconds after the
/// start (then it is killed and reaped). Never an error.
bool probe_exact_resume(TerminalProvider provider, std::string_view search_path);

}  // namespace corvanta
