// Commands that answer directly from the application's shared state.
#pragma once

#include "app/startup.h"
#include "shell/shell.h"

namespace corvanta {

/// app_identity and terminal_runtime_enabled.
void register_app_commands(shell::Shell& shell, const AppState& state);

}  // namespace corvanta
