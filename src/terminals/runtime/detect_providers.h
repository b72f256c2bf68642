// Detection of the agent CLIs behind the terminal access gate.
#pragma once

#include <vector>

#include "common/result.h"
#include "terminals/providers/provider_info.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Checks that terminals are enabled and access is open (holding the
/// operation lock only for that check), then detects claude-code, codex,
/// cursor and kimi-code on a fresh desktop PATH. Fails with the disabled,
/// paused-access or no-principal message, or "terminal provider detection
/// worker failed".
Result<std::vector<ProviderInfo>> detect_providers(RuntimeState& runtime);

}  // namespace corvanta
