// Which agent CLIs are installed, can resume exactly, and can reach the app.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminals/providers/provider_info.h"

namespace corvanta {

/// The providers that detection reports, in order: claude-code, codex,
/// cursor, kimi-code (shell is never listed).
const std::vector<TerminalProvider>& detected_providers();

/// Looks each provider up on `search_path` and probes the installed ones,
/// each on its own thread, so the whole takes about as long as the slowest
/// probe. `own_executable_resolvable` says whether agents can run the app as
/// their hook command. Fails with "terminal provider detection worker failed"
/// when a worker can't be started or fails. The caller does the gate checks.
Result<std::vector<ProviderInfo>> detect_provider_infos(std::string_view search_path,
                                                        bool own_executable_resolvable);

/// True when the path of this process's executable can be read (/proc/self/exe).
bool own_executable_resolvable();

}  // namespace corvanta
