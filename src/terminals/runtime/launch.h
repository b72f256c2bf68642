// Starting a terminal: a pseudo-terminal, the supervisor in it, the
// handshake, and the live session that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Live sessions at once.
inline constexpr std::size_t kLiveSessionLimit = 24;

/// A reviewed plug-in setup command: run by a login shell, or typed into
/// the started agent.
struct SetupCommand {
  std::string command;
  bool typed = false;
};

struct LaunchOptions {
  std::optional<std::uint16_t> rows;  // default 32
  std::optional<std::uint16_t> cols;  // default 120
  bool resume = false;
  std::optional<SetupCommand> setup;
};

/// Launches `record`; the caller holds the operation lock throughout. The
/// record always ends up in the registry: running, or failed or unknown with
/// lastError set. Returns the running record or the failure message.
Result<TerminalRecord> launch_terminal(RuntimeState& runtime, const OperationLock& operation,
                                       TerminalRecord record, const LaunchOptions& options);

}  // namespace corvanta
