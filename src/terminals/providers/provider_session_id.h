// The syntax of a saved provider session identifier.
#pragma once

#include <string_view>

#include "terminals/providers/provider.h"

namespace corvanta {

/// 1 to 200 bytes, not starting with "-", and: a UUID for claude-code; for
/// codex and cursor an ASCII letter or digit followed by letters, digits and
/// "-", ".", "/", ":", "_". Never valid for kimi-code and shell.
bool valid_provider_session_id(TerminalProvider provider, std::string_view id);

}  // namespace corvanta
