// Starting an existing terminal again: resuming its agent session where the
// CLI can, or beginning a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Returns a live terminal unchanged. Otherwise, once its previous run is
/// provably gone, probes exact resume, resumes an established claude-code,
/// codex or cursor session when the probe succeeds (a fresh Claude Code
/// session ID otherwise), and launches; a plug-in setup terminal runs its
/// reviewed command again and never resumes. Fails with "legacy generic
/// shell records cannot be reopened in Terminal Pelloran v1", the gate's,
/// ensure_previous_run_stopped's, the catalog's or the launch's message.
Result<TerminalRecord> terminal_reopen(RuntimeState& runtime, std::string_view terminal_id,
                                       std::optional<std::uint16_t> rows,
                                       std::optional<std::uint16_t> cols);

/// Launches a fresh provider session in a stopped terminal. Fails with
/// "this terminal does not support starting a provider session" (shell and
/// setup terminals), "stop this terminal before starting a new provider
/// session" (live), the gate's, ensure_previous_run_stopped's or the
/// launch's message.
Result<TerminalRecord> terminal_start_new(RuntimeState& runtime, std::string_view terminal_id,
                                          std::optional<std::uint16_t> rows,
                                          std::optional<std::uint16_t> cols);

}  // namespace corvanta
