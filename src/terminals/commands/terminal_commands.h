// The terminal commands of the user interface, registered on the shell.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// Registers every terminal_ command built so far (except
/// terminal_runtime_enabled, which answers directly). Each runs on the
/// blocking worker pool and decodes its arguments before any work.
void register_terminal_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime);

}  // namespace corvanta
