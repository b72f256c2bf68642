// The sign-in command of the user interface.
#pragma once

#include <memory>

#include "account/oauth_loopback.h"
#include "shell/shell.h"

namespace corvanta {

/// Registers oauth_loopback_start (no arguments; the listener's port) on a
/// worker thread, and points `state`'s events at the shell. Before the shell
/// is destroyed, call `state->set_emitter({})`.
void register_oauth_commands(shell::Shell& shell, std::shared_ptr<LoopbackState> state);

}  // namespace corvanta
